// The database: every read and write of recorded history.
//
// All history lives in one SQLite file. One Store per process owns the only connection to it and is
// shared by every thread: the capture thread stores fights, the resolver threads write names and map
// positions, the window reads and edits. The volume is small (a handful of rows per fight), so one
// connection behind one re-entrant lock serves them all: every statement sequence of an operation
// (a query and the reading of its rows, or a write and its commit) runs under the lock, results are
// copied into plain records before it is released, and nothing is left in an open transaction between
// operations. No operation calls out of the store while holding the lock.
//
// Another process (a console command, a second recorder) may have the same file open: the database
// runs in write-ahead-log mode, waits up to 5 s for another writer, and every write transaction takes
// the write lock when it begins. add_fight takes it before its duplicate check, so two recorders of
// the same traffic can never both store one fight.
//
// Identity of a fight is its content: the same source, the same fingerprint (FightRecord) and end
// times at most DUPLICATE_WINDOW_S apart are one fight, stored once.
//
// Failures: SQLite's errors reach the caller unchanged as SqliteError (the store retries only a busy
// database, and only when asked to); invalid arguments raise std::invalid_argument with a fixed message. Things that are not
// found come back absent (or as zeros), not as errors.
//
// Usage:
//     storage::Store store(paths::default_db_path());
//     if (auto id = store.add_fight(record)) { ... } else { /* already stored */ }
//     for (const auto& row : store.list_fights(store.current_session_id(), 40)) { ... }
//
// The operations are split over store_*.cpp by concern: schema and meta, sessions, fights, roles,
// the name cache, the ledger, packs, totals, the timeline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallywick/recognition/models.h"
#include "tallywick/storage/records.h"
#include "tallywick/storage/sqlite.h"
#include "tallywick/storage/undo.h"

namespace tallywick::storage::roles {
struct FlowCounts;  // roles.h
}

namespace tallywick::storage {

// Written to meta "schema_version" at every open; informational, nothing reads it back.
inline constexpr std::string_view SCHEMA_VERSION = "3";
// How close the end times of two fights of the same source and content must be to make them one.
inline constexpr double DUPLICATE_WINDOW_S = 0.5;
// Ids bound into one IN (...) list, well below SQLite's limit on parameters.
inline constexpr std::size_t IDS_PER_QUERY = 400;
// How long a write waits for another process's write lock before failing with SQLITE_BUSY.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// The restriction a fight query puts on its fights (table alias "f") for an optional session: none
// for an absent session (every fight, those detached from any session included), else the fights of
// that session. The SQL text is fixed; the session id is bound.
struct SessionFilter {
    std::string sql;  // "1" or "f.session_id = ?"
    std::optional<std::int64_t> session_id;
    // Binds the id (when there is one) at `index`; returns the next free parameter index.
    int bind(sqlite::Statement& statement, int index) const;
};

class Store {
  public:
    // Opens the database at `path` and brings its schema up to date. ":memory:" is a private in-memory
    // database; for any other path the parent folder is created when missing; an empty path raises
    // std::invalid_argument. The caller supplies the path: the default location belongs to the
    // application shell (paths::default_db_path()), which sits above this layer.
    // With a `busy_retry`, a transaction that finds another process's write lock still held after the
    // busy wait is tried again as a whole, with growing pauses, for that long (logged once); without
    // one it fails with SQLITE_BUSY.
    explicit Store(std::filesystem::path path, std::chrono::milliseconds busy_retry = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Copies the database to a dated file beside it (backup.h), keeping the newest BACKUPS_KEPT
    // copies; the copy's path. Absent for an in-memory database, which has no file to copy. The
    // opening of an existing file whose schema must change makes one by itself, before the change.
    std::optional<std::filesystem::path> backup();
    // Closes the connection. Any later operation throws std::logic_error.
    void close();

    // --- meta (store_schema.cpp)
    std::optional<std::string> get_meta(const std::string& key);
    void set_meta(const std::string& key, const std::string& value);

    // --- sessions (store_sessions.cpp)
    // Closes every open session at the same instant and opens a new one; an absent or empty name gives
    // the local time as "%Y-%m-%d %H:%M".
    std::int64_t start_session(const std::optional<std::string>& name = std::nullopt);
    // Closes one session (overwriting an earlier end), or every open one without an id.
    void stop_session(std::optional<std::int64_t> session_id = std::nullopt);
    void rename_session(std::int64_t session_id, const std::string& name);
    SessionContents session_contents(std::int64_t session_id);
    // Deletes the session with its fights (and their fighters and loot) and its deals; roles, item
    // exclusions and packs stay. Returns what it held.
    SessionContents delete_session(std::int64_t session_id);
    // The open session started last.
    std::optional<std::int64_t> current_session_id();
    // The open session, starting one when none is open.
    std::int64_t ensure_session();
    // Newest first.
    std::vector<SessionRow> list_sessions();

    // --- fights (store_fights.cpp)
    // Stores the fight in the given session, else in the open one (started on demand). Absent when the
    // fight is already stored: nothing of it is written then.
    std::optional<std::int64_t> add_fight(const recognition::FightRecord& record,
                                          std::optional<std::int64_t> session_id = std::nullopt);
    void set_fight_map(std::int64_t fight_id, std::int64_t map_id);
    // Attaches the map only when the fight has none yet (null or 0); whether it did.
    bool set_missing_fight_map(std::int64_t fight_id, std::int64_t map_id);
    // The id of a stored copy of the record (same source and content, end times within
    // DUPLICATE_WINDOW_S), the one add_fight would refuse it for; absent when there is none.
    std::optional<std::int64_t> stored_copy(const recognition::FightRecord& record);
    // Removes the extra copies of fights stored more than once; ascending ids of the fights removed (or,
    // in a dry run, that would be removed).
    std::vector<std::int64_t> remove_duplicate_fights(bool dry_run = false);
    // Newest first.
    std::vector<FightRow> list_fights(std::optional<std::int64_t> session_id = std::nullopt,
                                      std::int64_t limit = 50, std::int64_t offset = 0);
    std::optional<FightDetail> fight_detail(std::int64_t fight_id);
    Summary summary();

    // Runs `read` (which may call any operation) and returns true when no other thread is inside the
    // store; returns false at once, without running it, when one is. A write waiting out another
    // process's write lock holds the store for up to BUSY_TIMEOUT_MS, which a reader polled from a
    // window's thread must not sit through.
    template <class F>
    bool read_if_free(F&& read) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        std::forward<F>(read)();
        return true;
    }

    // Several writes committed together, for a replay: one disk flush for many fights instead of two
    // apiece. The store's lock and the database's write lock are held from the first write until
    // commit(); each fight inside stays one savepoint, so a batch holds whole fights only. Commit often
    // (a replay does at least once a second): another recorder waits for the write lock up to
    // BUSY_TIMEOUT_MS. Destroyed without commit(), the writes since the last commit are rolled back.
    class WriteBatch {
    public:
        explicit WriteBatch(Store& store);
        ~WriteBatch();
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;
        // Makes everything written so far durable; the batch is over.
        void commit();

    private:
        std::unique_lock<std::recursive_mutex> lock_;
        std::unique_ptr<sqlite::Transaction> tx_;
    };

    // --- maintenance of stored fights (store_fights.cpp), for the dump and rebuild commands
    // The raw payload of one fight, or of the fight that ended last; absent when there is none.
    std::optional<RawFight> raw_fight(std::optional<std::int64_t> fight_id = std::nullopt);
    // Every fight, in id order, as re-decoding needs it.
    std::vector<StoredFight> stored_fights();
    // Deletes these fights (with their fighters and loot) in one commit; returns how many existed.
    std::int64_t delete_fights(const std::vector<std::int64_t>& fight_ids);
    // Replaces a stored fight by its re-decoded record in one transaction, keeping the old row's session
    // (none included). The new id; absent when there is no such fight (nothing is written) or when the
    // record is a copy of another stored fight (the old row is removed and the other copy stays). On an
    // error nothing changes.
    std::optional<std::int64_t> replace_fight(std::int64_t fight_id, const recognition::FightRecord& record);

    // --- finding any fight (store_search.cpp)
    // Every fight of the session (or of every session, and of none, when absent) that the words match,
    // newest first, with the number of fights in that scope. The words are separated by blanks and
    // match in any order, ignoring case and accents; each must match the start of a word of something
    // of the fight: one of its characters' names, the label of an item it looted (French or English
    // name from the item cache), or its map (the cached sub-area name, "carte de combat" for an arena).
    // A word written as a position ("[3,-5]" or "3,-5") matches the maps at that position. Words with
    // neither a letter nor a digit are ignored; without any word nothing is found.
    //
    // The words are looked up among the few distinct terms (names, item and map labels), gathered
    // again only when the file changed; the fights then come from the indexes on names, items and
    // maps, so a search never reads every fight.
    // With a `limit`, only the newest that many are read and listed; `matched` still counts them all.
    FightSearch search_fights(std::string_view words, std::optional<std::int64_t> session_id = std::nullopt,
                              std::optional<std::size_t> limit = std::nullopt);

    // --- character roles (store_roles.cpp; the inference is in roles.h)
    // Every stored role, by name.
    std::map<std::string, RoleRecord> character_roles();
    // Every named player fighter row with its fight's id and flow label, in no particular order.
    std::vector<Appearance> player_appearances();
    // The same, counted per flow (roles::count_flows of the above), kept up to date as fights are
    // stored rather than recounted.
    std::map<std::string, roles::FlowCounts> flow_counts();
    // Records who someone is. An inferred write never replaces a manual answer. A role given as text
    // goes through parse_role first, which refuses any other text than "self" or "client".
    void set_character_role(const std::string& name, Role role, RoleSource source = RoleSource::manual);
    // The same writes, each with its own check, in one commit: the inference after every stored fight
    // writes every name it knows, and a commit apiece is a disk flush apiece. A database error keeps the
    // rows written before it.
    void set_character_roles(const std::vector<std::pair<std::string, Role>>& roles, RoleSource source);

    // --- names learned after the fights (store_names.cpp)
    // A player's fighter id is the character's own id, so a name the traffic gives that id later (the
    // game was running before the recorder, and its first messages naming everyone were missed) is
    // the name of that id's unnamed rows. Writes it onto every player row of that id and source
    // without a name (a name is never overwritten; fingerprints and raw bytes stay as stored), and
    // moves what the user recorded under "#<id>" to the name, in the same transaction, once no row of
    // that id is left without a name:
    //   - deals, per session: a deal the name already has absorbs the other (fees added, settled only
    //     when both were, at the later time; the kind kept when both agree, else "both"; notes joined
    //     by " / " when they differ);
    //   - pack movements are renamed (their order is their time, which stays);
    //   - the role: the name's own is kept unless it was only inferred, or both were given by hand and
    //     the "#<id>" one is the more recent.
    // Returns the fights whose rows were named, ascending; empty when there were none.
    std::vector<std::int64_t> adopt_name(const std::string& source_client, std::int64_t fighter_id,
                                         const std::string& name);
    // The same for every fighter id that has rows with a name and rows without one from one source
    // (the name of its latest named fight): what a database recorded before names were taken in later
    // holds. Returns the fights named, ascending.
    std::vector<std::int64_t> adopt_known_names();
    // The fighter ids of one source that have player rows without a name.
    std::vector<std::int64_t> unnamed_fighter_ids(const std::string& source_client);
    // Every player identity without a name, by fighter id: what the ledger bills as "#<id>".
    std::vector<UnnamedPlayer> unnamed_players();

    // --- item and map name cache (store_cache.cpp)
    // The cached entries among these ids (ids not cached are missing from the result).
    std::map<std::int64_t, ItemInfo> get_items(const std::vector<std::int64_t>& item_ids);
    // Stores each item in one commit, replacing every column of an earlier entry, nulls included.
    void upsert_items(const std::vector<ItemInfo>& items);
    std::map<std::int64_t, MapInfo> get_maps(const std::vector<std::int64_t>& map_ids);
    void upsert_maps(const std::vector<MapInfo>& maps);
    // Every looted item id without a cached entry, once each, in no particular order.
    std::vector<std::int64_t> missing_item_gids();

    // --- deals, the ledger and pending debts (store_ledger.cpp)
    // Item ids that stay with the client in every session instead of being owed.
    std::set<std::int64_t> item_exclusions();
    // Excluding an item already excluded keeps its first time.
    void set_item_excluded(std::int64_t item_gid, bool excluded = true);
    // Creates the deal with its defaults when missing, then writes only the fields given (an empty note
    // or a 0 fee is given). The shown-only kind `mixed` raises std::invalid_argument("unknown deal kind
    // 'mixed'") and writes nothing; a kind given as text goes through parse_deal_kind first.
    void set_deal(std::int64_t session_id, const std::string& client_name, std::optional<DealKind> kind = std::nullopt,
                  std::optional<std::int64_t> fee_kamas = std::nullopt,
                  const std::optional<std::string>& note = std::nullopt);
    // Settling stamps now (again, when already settled); unsettling clears the time.
    void set_settled(std::int64_t session_id, const std::string& client_name, bool settled = true);
    // What each client owes for one session, or for all sessions (fights detached from any session
    // included). Nobody is a client while no "self" is stored.
    LedgerRecord ledger(std::optional<std::int64_t> session_id = std::nullopt);
    // Every client who still owes items or a fee, per session with fights: oldest session first, then
    // in each session's ledger order. Without item lines, `items` and `kept` are left empty (the
    // counts are kept).
    std::vector<PendingRecord> pending(bool item_lines = true);

    // --- fight packs (store_packs.cpp)
    // Records a purchase of wins (at `time`, else now); returns its id. Fewer than one fight raises
    // std::invalid_argument("a pack must be worth at least one fight").
    std::int64_t add_pack(const std::string& client_name, std::int64_t fights_paid, std::int64_t kamas_paid = 0,
                          const std::optional<std::string>& note = std::nullopt,
                          std::optional<double> time = std::nullopt);
    // Draws a line under the client's purchases so far; returns the movement's id.
    std::int64_t reset_pack(const std::string& client_name, std::optional<double> time = std::nullopt);
    void delete_pack(std::int64_t movement_id);
    // One client's movements by time; without a client, everyone's by client, then time.
    std::vector<PackMovement> pack_movements(const std::optional<std::string>& client_name = std::nullopt);
    // Every known client (fighters and pack holders, "self" names aside) with their pack.
    PacksRecord packs();
    // Who has run out or is on their last paid fight. Meant for a timer: one small query while nobody
    // has a pack.
    PackAlerts pack_alerts();

    // --- taking back a one-click action (store_undo.cpp, undo.h)
    // Runs `action` between two readings of the scopes' rows, all in one transaction (the action's own
    // becomes a part of it): what it changed. The action's exceptions pass through, nothing written.
    Change record_change(std::vector<RowScope> scope, const std::function<void()>& action);
    // Writes the change's rows back as they were before it (`undo`) or as it left them, in one
    // transaction. Throws ChangedSince, writing nothing, when any row of its scopes is no longer as the
    // other side of the change has it.
    void put_back(const Change& change, bool undo);

    // --- the item-by-fighter pivot (store_totals.cpp)
    // Every fighter counts, roles and deals aside.
    TotalsRecord totals(std::optional<std::int64_t> session_id = std::nullopt);

    // --- the evening over time, the sessions side by side (store_timeline.cpp)
    // One session's fights grouped by the quarter hour they ended in, oldest first; quarter hours
    // without a fight are left out.
    std::vector<QuarterHour> quarter_hours(std::int64_t session_id);
    // Every session that has fights with what they brought (the sums totals() gives for it), by
    // session id; fights of no session are left out. Read from the per-session sums the all-sessions
    // totals keep, so it costs what one fight changed since the last call.
    std::vector<SessionTally> session_tallies();

  private:
    friend struct StoreTestPeer;  // the tests reach the pack rules below directly

    // A client's movements (oldest first) folded into what is in force.
    static PackState _pack_state(const std::vector<PackMovement>& movements);
    // Distinct fights won by exactly this player name that ended at or after `since`.
    std::int64_t _wins_since(const std::string& client_name, double since);
    static PackStatus _pack_status(bool tracked, std::int64_t remaining);

    sqlite::Connection& db();
    void _switch_to_wal();
    void _migrate();
    // The migration's steps, inside the caller's transaction; `quiet` for a trial run that is undone.
    void _migrate_steps(bool quiet);
    std::optional<std::int64_t> _duplicate_of(const recognition::FightRecord& record);
    // The duplicate check and the insertion, as one transaction (a savepoint inside a caller's).
    std::optional<std::int64_t> _insert_fight(const recognition::FightRecord& record,
                                              std::optional<std::int64_t> session_id);
    static SessionFilter _session_filter(std::optional<std::int64_t> session_id);
    // Fills map_label, map_x and map_y from the cache; takes the lock on its own.
    void _attach_maps(std::span<FightHeader*> fights);
    // Forgets the remembered win counts of every name a write touched since (store_packs.cpp); under
    // the lock, before _cached_wins.
    void _refresh_wins_cache();
    // _wins_since, remembered until a write touches the name.
    std::int64_t _cached_wins(const std::string& client_name, double since);
    // Brings the remembered appearances and their counts up to date; under the lock.
    void _refresh_appearances();

    // Gathers the terms a search looks words up in (store_search.cpp) into this connection's own
    // temporary index, unless nothing was written to the file since they were last gathered; under the
    // lock, inside the search's read transaction.
    void _refresh_search_terms();
    // When the terms were last gathered: the file's data version (other connections' commits) and this
    // connection's count of changes (its own).
    std::int64_t search_data_version_ = -1;
    std::int64_t search_changes_ = -1;

    // What the pending debts and the pack alerts remember between calls (store_caches.h).
    struct AccountCaches;
    // Hands the sessions a write touched since to every per-session cache; under the lock.
    void _take_session_notes();
    // The per-session rows of the ledger and of the totals brought up to date; under the lock.
    void _sync_ledger_rows();
    void _sync_totals_rows();
    // Each session's fight and loot counts brought up to date; under the lock.
    void _sync_session_figures();

    std::filesystem::path path_;
    std::recursive_mutex mutex_;
    // A statement prepared once per connection and kept, reset, for the next call; under the lock.
    // For the writes of every stored fight, whose preparation (with the triggers it carries) costs
    // more than running them.
    sqlite::Statement& _kept_statement(const char* sql);

    std::unique_ptr<sqlite::Connection> db_;
    // Declared after the connection, so destroyed before it.
    std::map<std::string, sqlite::Statement, std::less<>> kept_statements_;
    std::unique_ptr<AccountCaches> caches_;
};

// Consecutive slices of at most `size` elements, in order (size must be positive).
template <class T>
std::vector<std::span<const T>> _chunks(std::span<const T> values, std::size_t size) {
    if (size == 0) throw std::invalid_argument("chunk size must be positive");
    std::vector<std::span<const T>> out;
    for (std::size_t start = 0; start < values.size(); start += size) {
        out.push_back(values.subspan(start, std::min(size, values.size() - start)));
    }
    return out;
}

}  // namespace tallywick::storage
