// What the accounts and the role inference remember between calls, and how they learn what changed
// since.
//
// The window asks for the ledger, the totals and the pending debts after every fight and for the pack
// alerts every 2 s, and the role inference reads every player appearance after every stored fight.
// Computed from scratch, each reads the whole history (hundreds of milliseconds at a few hundred sessions), while one fight
// changes one session, one fight and a handful of names. So temporary triggers (on this connection
// only, never written to the file) note every session whose fights, fighters, loot or deals a write
// touched, every fight whose row or fighters changed, every fighter name whose fights changed, and any
// change of the item cache; each cache takes its notes and recomputes only what they name. A write by
// another connection cannot be seen by the triggers: it shows in SQLite's data_version, and the caches
// then start over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "tallywick/storage/records.h"
#include "tallywick/storage/roles.h"
#include "tallywick/storage/sqlite.h"
#include "tallywick/storage/store.h"
#include "tallywick/storage/store_summaries.h"

namespace tallywick::storage {

namespace changes {
// SQLite's counter of commits by other connections.
std::int64_t data_version(sqlite::Connection& db);
}  // namespace changes

namespace detail {

// One identity's player fighter rows and loot in a ledger's scope.
struct IdentityRows {
    bool named = false;
    std::optional<std::int64_t> level;  // highest seen
    std::int64_t kamas = 0;
    std::int64_t rows = 0;
    std::map<std::int64_t, std::int64_t> loot;  // item id -> quantity
};

struct DealRow {
    std::string client;
    DealKind kind = DealKind::drops;
    std::int64_t fee = 0;
    std::optional<double> settled_at;
    std::optional<std::string> note;
};

// What a ledger is built from: the rows of its scope, before roles, exclusions and names.
struct ScopeRows {
    std::unordered_map<std::string, IdentityRows> identities;
    std::vector<DealRow> deals;  // oldest session first
};

// What a totals pivot is built from: its scope's sums, before item names.
struct TotalsRows {
    std::map<std::string, PlayerTotals> players;  // by identity
    std::map<std::int64_t, ItemTotals> items;     // by item id, without names
    std::int64_t fights = 0;
};

// One player name's appearances in a scope, as the packs screen lists its clients.
struct PlayerSeen {
    std::optional<std::int64_t> level;  // highest seen
    std::int64_t fights = 0;            // distinct fights
    std::optional<double> last_fight_at;
};
using SeenRows = std::map<std::string, PlayerSeen>;  // by name

// A session's fights, the seconds spent fighting them, and their loot lines.
struct SessionFigures {
    std::int64_t fights = 0;
    std::int64_t seconds = 0;
    std::int64_t loot_lines = 0;
};

// The key of the fights that belong to no session, among session ids (which start at 1).
inline constexpr std::int64_t NO_SESSION = 0;

// Past this many sessions touched since the last call, one pass over the whole history is cheaper
// than reading them one by one.
inline constexpr std::size_t SESSIONS_READ_ONE_BY_ONE = 32;

// The fights a view reads: a condition on the fight (alias f) with at most one parameter.
struct Scope {
    std::string where;
    std::optional<std::int64_t> session_id;  // the parameter
    bool one_session = false;                // a single session's fights: chooses the loot join

    // Every fight, or one session's.
    static Scope of(std::optional<std::int64_t> session_id) {
        if (!session_id) return {"1", std::nullopt, false};
        return {"f.session_id = ?", session_id, true};
    }
    // One session's fights, or those of none for NO_SESSION.
    static Scope session(std::int64_t key) {
        if (key == NO_SESSION) return {"f.session_id IS NULL", std::nullopt, true};
        return of(key);
    }
    void bind(sqlite::Statement& statement) const {
        if (session_id) statement.bind(1, *session_id);
    }
};

// Fills `out` with every session's rows (out[session]) from the summaries the file keeps
// (store_summaries.h): the fresh ones as stored, the others read from the fights and written back,
// unless another process wrote meanwhile or the database refuses the write (then they are only kept in
// memory). Inside a transaction of the caller's, every session is read from the fights and nothing is
// written.
template <class Rows, class Read>
void load_sessions(sqlite::Connection& db, summary::Kind kind, const Read& read, std::map<std::int64_t, Rows>& out) {
    out.clear();
    if (db.in_transaction()) {
        read(true, Scope::of(std::nullopt), out);
        return;
    }
    sqlite::Transaction snapshot(db, sqlite::Transaction::Mode::deferred);
    const summary::Stored stored = summary::read(db, kind);
    std::vector<std::int64_t> missing;
    for (const std::int64_t key : stored.sessions) {
        const auto it = stored.fresh.find(key);
        Rows rows{};
        bool present = false;
        if (it == stored.fresh.end() || !summary::decode(it->second, rows, present)) {
            missing.push_back(key);
        } else if (present) {
            out.emplace(key, std::move(rows));
        }
    }
    if (missing.size() > SESSIONS_READ_ONE_BY_ONE) {
        out.clear();
        read(true, Scope::of(std::nullopt), out);
        missing = stored.sessions;
    } else {
        for (const std::int64_t key : missing) {
            std::map<std::int64_t, Rows> one;
            read(false, Scope::session(key), one);
            if (auto it = one.find(0); it != one.end()) out[key] = std::move(it->second);
        }
    }
    std::map<std::int64_t, std::vector<std::uint8_t>> written;
    for (const std::int64_t key : missing) {
        const auto it = out.find(key);
        written[key] = summary::encode(it == out.end() ? nullptr : &it->second);
    }
    std::vector<std::int64_t> gone;
    const std::set<std::int64_t> with_fights(stored.sessions.begin(), stored.sessions.end());
    for (const std::int64_t key : stored.kept)
        if (!with_fights.count(key)) gone.push_back(key);
    if (written.empty() && gone.empty()) return;
    try {
        summary::write(db, kind, written, gone);
        snapshot.commit();
    } catch (const SqliteError&) {
        // Busy, stale, read-only or full: what was read stays right for this call; the next reader
        // reads those sessions from the fights again.
    }
}

// Brings per-session rows up to date with the sessions noted stale, or reads them all again when
// they cannot be trusted (never read, another connection wrote, too many sessions touched): from the
// summaries the file keeps, and from the fights for the sessions whose summary is stale.
// `read(per_session, scope, out)` fills out[0] for one scope, or out[session] for every session.
// Returns the sessions read again, or nothing when every session was.
template <class Cache, class Read>
std::optional<std::vector<std::int64_t>> sync_sessions(Cache& cache, sqlite::Connection& db, summary::Kind kind,
                                                       const Read& read) {
    const std::int64_t data_version = changes::data_version(db);
    if (!cache.valid || cache.data_version != data_version || cache.stale.size() > SESSIONS_READ_ONE_BY_ONE) {
        cache.valid = false;
        cache.by_session.clear();
        load_sessions(db, kind, read, cache.by_session);
        cache.stale.clear();
        cache.data_version = data_version;
        cache.valid = true;
        return std::nullopt;
    }
    std::vector<std::int64_t> done;
    // A failure part way leaves the sessions not yet read noted stale.
    while (!cache.stale.empty()) {
        const std::int64_t key = *cache.stale.begin();
        std::remove_reference_t<decltype(cache.by_session)> one;
        read(false, Scope::session(key), one);
        if (auto it = one.find(0); it != one.end()) {
            cache.by_session[key] = std::move(it->second);
        } else {
            cache.by_session.erase(key);
        }
        cache.stale.erase(cache.stale.begin());
        done.push_back(key);
    }
    return done;
}

}  // namespace detail

struct Store::AccountCaches {
    // Per session (detail::NO_SESSION for the fights of none), the rows its ledger or its totals are
    // built from, as the file holds them. The all-sessions views add these up rather than reading the
    // whole history after every fight. `stale` are the sessions a write touched since.
    template <class Rows>
    struct PerSession {
        bool valid = false;
        std::int64_t data_version = 0;
        std::set<std::int64_t> stale;
        std::map<std::int64_t, Rows> by_session;
    };
    PerSession<detail::ScopeRows> ledger_rows;
    PerSession<detail::TotalsRows> totals_rows;
    PerSession<detail::SeenRows> seen_rows;               // the packs' clients
    PerSession<detail::SessionFigures> session_figures;   // the session list

    // pending: the clients still owing, per session, built from ledger_rows with these judgements.
    struct Pending {
        bool valid = false;
        bool items_changed = false;       // names in the clients below are out of date
        std::set<std::int64_t> stale;     // sessions whose ledger rows were read again since
        std::set<std::string> self;
        std::set<std::int64_t> excluded;
        std::map<std::int64_t, std::vector<ClientRecord>> owing;  // by session id
    } pending;

    // The named player rows of every fight, for the role inference after each stored fight.
    struct Appearances {
        bool valid = false;
        std::int64_t data_version = 0;
        struct Fight {
            std::string flow_label;
            roles::FightPlayers players;
        };
        std::map<std::int64_t, Fight> fights;  // by fight id
        // The fights above counted per flow label: a new fight is added; a fight changed or removed
        // has them counted again.
        std::map<std::string, roles::FlowCounts> flows;
    } appearances;

    // Wins counted against packs: name -> (since, count).
    struct Wins {
        std::int64_t data_version = -1;
        std::map<std::string, std::pair<double, std::int64_t>> counts;
    } wins;
};

namespace changes {

// Creates the temporary tables and triggers on `db` (idempotent).
void watch(sqlite::Connection& db);

// SQLite's counter of commits by other connections.
std::int64_t data_version(sqlite::Connection& db);

// The sessions touched since the last call (detail::NO_SESSION for fights of none), and whether the
// item cache changed; forgets them.
struct SessionChanges {
    std::vector<std::int64_t> sessions;
    bool items = false;
};
SessionChanges take_sessions(sqlite::Connection& db);

// The fights whose row or fighter rows changed since the last call; forgets them.
std::vector<std::int64_t> take_fights(sqlite::Connection& db);

// The fighter names whose fights changed since the last call; forgets them.
std::vector<std::string> take_names(sqlite::Connection& db);

}  // namespace changes
}  // namespace tallywick::storage
