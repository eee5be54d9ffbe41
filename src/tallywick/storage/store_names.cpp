// Names learned after the fights they belong to: written onto the unnamed rows, and what the user
// recorded under "#<id>" moved to the name.
#include <algorithm>
#include <set>

#include "tallywick/common/log.h"
#include "tallywick/storage/store.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

// The same terms as the fighter_unnamed index, so that SQLite can use it.
constexpr const char* UNNAMED = "x.is_player = 1 AND (x.name IS NULL OR x.name = '')";
// The rows of UNNAMED through their partial index: left to itself, SQLite takes the index of names for
// "name IS NULL" and walks every monster's row of the history.
constexpr const char* UNNAMED_ROWS = "fighter x INDEXED BY fighter_unnamed";

// This exact spelling (42 gives "#42") is the key adopt_name looks for in the deal, fight_pack and
// character_role tables, and the name unnamed_players hands out. Changing it would leave rows
// already stored under the old form unmatched.
std::string identity_of(std::int64_t fighter_id) {
    return "#" + std::to_string(fighter_id);
}

// The kind of two deals of one client and session taken together.
DealKind merged_kind(DealKind a, DealKind b) {
    // Two different kinds always give both, also when one of them is both already.
    return a == b ? a : DealKind::both;
}

// Null and empty count as no note. Two differing notes are joined with the kept one first, "a" and
// "b" giving "a / b"; equal ones are not doubled. The comparison is of whole texts, so "a / b"
// merged with "b" becomes "a / b / b".
std::optional<std::string> merged_note(const std::optional<std::string>& kept, const std::optional<std::string>& other) {
    const bool has_kept = kept && !kept->empty();
    const bool has_other = other && !other->empty();
    if (!has_other || (has_kept && *kept == *other)) return kept;
    if (!has_kept) return other;
    return *kept + " / " + *other;
}

// Works session by session: a deal whose session has none under the new name is renamed, otherwise
// the two are folded into the row of the new name. It opens no transaction itself and relies on
// the one adopt_name holds, so that a failure between the steps does not leave a half-done move.
void move_deals(sqlite::Connection& db, const std::string& from, const std::string& to) {
    struct Deal {
        std::int64_t session_id;
        DealKind kind;
        std::int64_t fee;
        std::optional<double> settled_at;
        std::optional<std::string> note;
    };
    auto read = db.prepare("SELECT session_id, kind, fee_kamas, settled_at, note FROM deal WHERE client_name = ?");
    // Reads a client's deals into memory, keyed by session, so no read is in progress while the
    // loop below changes the same table. One statement serves both clients, hence the reset before
    // it is bound again.
    const auto deals_of = [&read](const std::string& client) {
        std::map<std::int64_t, Deal> out;
        read.bind(1, client);
        while (read.step()) {
            Deal deal{read.int64(0), detail::stored_deal_kind(read.text(1)), read.int64(2), std::nullopt, read.opt_text(4)};
            if (!read.is_null(3)) deal.settled_at = read.real(3);
            out.emplace(deal.session_id, std::move(deal));
        }
        read.reset();
        return out;
    };
    const auto moving = deals_of(from);
    if (moving.empty()) return;
    const auto staying = deals_of(to);
    auto rename = db.prepare("UPDATE deal SET client_name = ? WHERE session_id = ? AND client_name = ?");
    auto merge = db.prepare("UPDATE deal SET kind = ?, fee_kamas = ?, settled_at = ?, note = ? WHERE session_id = ? AND client_name = ?");
    auto drop = db.prepare("DELETE FROM deal WHERE session_id = ? AND client_name = ?");
    for (const auto& [session, deal] : moving) {
        const auto other = staying.find(session);
        if (other == staying.end()) {
            rename.bind_all(to, session, from).run();
            rename.reset();
            continue;
        }
        const Deal& kept = other->second;
        std::optional<double> settled;
        // The merged deal is settled only if both halves were, and then at the later time: 100 and
        // 250 give 250, while 100 and null give null, since part of the fee is still open.
        if (kept.settled_at && deal.settled_at) settled = std::max(*kept.settled_at, *deal.settled_at);
        std::int64_t fee = kept.fee;
        detail::add_capped(fee, deal.fee);
        merge.bind_all(to_string(merged_kind(kept.kind, deal.kind)), fee, settled, merged_note(kept.note, deal.note), session, to).run();
        merge.reset();
        // The old row goes only after its fee, kind and note have been folded into the row of the
        // new name.
        drop.bind_all(session, from).run();
        drop.reset();
    }
}

// Leaves at most the new name holding a role. Nothing happens if the "#<id>" name has none.
void move_role(sqlite::Connection& db, const std::string& from, const std::string& to) {
    auto read = db.prepare("SELECT role, source, updated_at FROM character_role WHERE name = ?");
    read.bind(1, from);
    if (!read.step()) return;
    // The row is copied out before the reset, because the same statement is then bound to the
    // other name.
    const RoleRecord moving{from, detail::stored_role(read.text(0)), detail::stored_role_source(read.text(1)), read.real(2)};
    read.reset();
    read.bind(1, to);
    std::optional<RoleRecord> staying;
    if (read.step()) {
        staying = RoleRecord{to, detail::stored_role(read.text(0)), detail::stored_role_source(read.text(1)), read.real(2)};
    }
    read.reset();
    // A name without a role takes the moving one whatever its source. Against an existing role
    // only a manual one can win: over any that is not manual, or over an older manual one. With
    // both manual, 200 replaces 150, but equal times keep the role already there.
    bool take = !staying;
    if (staying && moving.source == RoleSource::manual) {
        take = staying->source != RoleSource::manual || moving.updated_at > staying->updated_at;
    }
    if (take) {
        db.prepare("INSERT INTO character_role (name, role, source, updated_at) VALUES (?, ?, ?, ?)"
                   " ON CONFLICT (name) DO UPDATE SET role = excluded.role, source = excluded.source,"
                   " updated_at = excluded.updated_at")
            .bind_all(to, to_string(moving.role), to_string(moving.source), moving.updated_at)
            .run();
    }
    // Removed even when its role lost, so nothing stays behind under the old name.
    db.prepare("DELETE FROM character_role WHERE name = ?").bind(1, from).run();
}

}  // namespace

// Returns the ids of the fights whose rows were named, in ascending order, or nothing if no row of
// this source was waiting for a name. The rows and the user's records change in one transaction.
std::vector<std::int64_t> Store::adopt_name(const std::string& source_client, std::int64_t fighter_id,
                                            const std::string& name) {
    // An empty name would leave the rows matching UNNAMED, so they would count as unnamed still.
    if (name.empty()) return {};
    std::lock_guard lock(mutex_);
    auto& conn = db();
    sqlite::Transaction tx(conn);
    std::vector<std::int64_t> fights;
    {
        // The fights have to be collected before the update: once named, the rows no longer match
        // UNNAMED and could not be found again.
        auto select = conn.prepare(std::string("SELECT DISTINCT x.fight_id FROM fighter x JOIN fight f ON f.id = x.fight_id"
                                               " WHERE x.fighter_id = ? AND ") +
                                   UNNAMED + " AND f.source_client = ? ORDER BY x.fight_id");
        select.bind_all(fighter_id, source_client);
        while (select.step()) fights.push_back(select.int64(0));
    }
    // With no row to name, the records under "#<id>" are left where they are too.
    if (fights.empty()) return {};
    // The alias x is needed because UNNAMED refers to its columns through it.
    conn.prepare(std::string("UPDATE fighter AS x SET name = ? WHERE x.fighter_id = ? AND ") + UNNAMED +
                 " AND x.fight_id IN (SELECT id FROM fight WHERE source_client = ?)")
        .bind_all(name, fighter_id, source_client)
        .run();
    bool still_unnamed = false;
    {
        // Runs after the update and without a source filter, so any row it finds belongs to a
        // different source.
        auto left = conn.prepare(std::string("SELECT 1 FROM fighter x WHERE x.fighter_id = ? AND ") + UNNAMED + " LIMIT 1");
        left.bind(1, fighter_id);
        still_unnamed = left.step();
    }
    // While another source still bills "#<id>", what the user recorded under it stays with those rows.
    if (!still_unnamed) {
        const std::string from = identity_of(fighter_id);
        move_deals(conn, from, name);
        // Packs need no merging: a client may have many movements, and the balance is folded from
        // all of them, so the moved ones simply join those of the name.
        conn.prepare("UPDATE fight_pack SET client_name = ? WHERE client_name = ?").bind_all(name, from).run();
        move_role(conn, from, name);
    }
    tx.commit();
    log::of<"store">()->info("Named fighter {} '{}' in {} stored fights", fighter_id, name, fights.size());
    return fights;
}

// First collects every name that can be learned from the same source, then applies them one by one
// through adopt_name, each in its own transaction. A failure part way therefore keeps the names
// already committed.
std::vector<std::int64_t> Store::adopt_known_names() {
    struct Learned {
        std::string source;
        std::int64_t fighter_id;
        std::string name;
    };
    std::vector<Learned> learned;
    {
        std::lock_guard lock(mutex_);
        // For each id and source with unnamed rows, the name of its latest named fight.
        auto select = db().prepare(std::string(
            "SELECT u.source_client, u.fighter_id,"
            " (SELECT n.name FROM fighter n JOIN fight nf ON nf.id = n.fight_id"
            "  WHERE n.fighter_id = u.fighter_id AND n.is_player = 1 AND n.name IS NOT NULL AND n.name <> ''"
            "  AND nf.source_client = u.source_client ORDER BY nf.ended_at DESC, n.id DESC LIMIT 1)"
            " FROM (SELECT DISTINCT f.source_client, x.fighter_id FROM " + std::string(UNNAMED_ROWS) + " JOIN fight f ON f.id = x.fight_id"
            "  WHERE ") + UNNAMED + ") u");
        while (select.step()) {
            // Null means this source has never named the fighter, so there is nothing to adopt
            // yet.
            if (select.is_null(2)) continue;
            learned.push_back({select.text(0), select.int64(1), select.text(2)});
        }
    }
    // One fight can hold several newly named fighters; the set returns its id once, and in
    // ascending order.
    std::set<std::int64_t> fights;
    for (const auto& one : learned) {
        for (const std::int64_t id : adopt_name(one.source, one.fighter_id, one.name)) fights.insert(id);
    }
    return {fights.begin(), fights.end()};
}

// Players only, each id once however many fights it appears in.
std::vector<std::int64_t> Store::unnamed_fighter_ids(const std::string& source_client) {
    std::lock_guard lock(mutex_);
    auto select = db().prepare(std::string("SELECT DISTINCT x.fighter_id FROM ") + UNNAMED_ROWS + " JOIN fight f ON f.id = x.fight_id WHERE " +
                               UNNAMED + " AND f.source_client = ? ORDER BY x.fighter_id");
    select.bind(1, source_client);
    std::vector<std::int64_t> ids;
    while (select.step()) ids.push_back(select.int64(0));
    return ids;
}

// Sources are not told apart here: an id unnamed in two of them gives one entry, with the fights
// of both counted together. The level is the highest known, or empty if none was recorded.
std::vector<UnnamedPlayer> Store::unnamed_players() {
    std::lock_guard lock(mutex_);
    auto select = db().prepare(std::string("SELECT x.fighter_id, COUNT(DISTINCT x.fight_id), MAX(x.level) FROM ") + UNNAMED_ROWS + " WHERE " +
                               UNNAMED + " GROUP BY x.fighter_id ORDER BY x.fighter_id");
    std::vector<UnnamedPlayer> players;
    while (select.step()) {
        players.push_back({identity_of(select.int64(0)), select.int64(0), select.int64(1), select.opt_int64(2)});
    }
    return players;
}

}  // namespace tallywick::storage
