// Storing fights exactly once, reading them back, repairing copies, and the maintenance operations
// of the dump and rebuild commands.
#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "tallywick/common/log.h"
#include "tallywick/storage/plausible.h"
#include "tallywick/storage/store.h"
#include "tallywick/storage/store_caches.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

using recognition::FightRecord;

// The fight columns every listing reads, in the order read_header() expects them (table alias "f").
constexpr const char* FIGHT_COLUMNS =
    "f.id, f.session_id, f.source_client, f.flow_label, f.fight_uid, f.fingerprint, f.started_at, f.ended_at,"
    " f.duration_s, f.map_id, f.fight_type, f.contain_boss, f.reward_rate, f.monsters_json,"
    " f.raw_payload IS NOT NULL";
constexpr int FIGHT_COLUMN_COUNT = 15;

// "[12, 34]", "[]" when empty.
std::string monsters_json(const std::vector<std::int64_t>& monsters) {
    std::string out = "[";
    for (std::size_t i = 0; i < monsters.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(monsters[i]);
    }
    return out + "]";
}

// The stored monster ids. Text that is not a JSON list of integers (a file edited by hand, or written
// by another program) shows as no monsters rather than making the whole listing fail; it is reported
// once per run, not once per row read.
std::vector<std::int64_t> parse_monsters(const std::optional<std::string>& text) {
    if (!text || text->empty()) return {};
    const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    std::vector<std::int64_t> out;
    bool valid = doc.is_array();
    if (valid) {
        for (const auto& v : doc) {
            if (!v.is_number_integer()) {
                valid = false;
                break;
            }
            out.push_back(v.get<std::int64_t>());
        }
    }
    if (valid) return out;
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        log::of<"store">()->warn("A stored fight's monster list is not valid JSON; it is shown without monsters");
    }
    return {};
}

// A stored fight row as a record (the monsters parsed, the payload reduced to whether it exists); the
// map fields are filled later from the cache.
void read_header(const sqlite::Statement& row, FightHeader& out) {
    out.id = row.int64(0);
    out.session_id = row.opt_int64(1);
    out.source_client = row.text(2);
    out.flow_label = row.opt_text(3);
    out.fight_uid = row.int64(4);
    out.fingerprint = row.text(5);
    out.started_at = row.opt_real(6);
    out.ended_at = row.real(7);
    out.duration_s = row.int64(8);
    out.map_id = row.opt_int64(9);
    out.fight_type = row.opt_text(10);
    out.contain_boss = row.int64(11) != 0;
    out.reward_rate = row.int64(12);
    out.monsters = parse_monsters(row.opt_text(13));
    out.has_raw = row.int64(14) != 0;
}

// The amounts of a record beyond what the game can hand out (plausible.h), as "field value (who)" parts
// joined by "; ", empty when every amount is plausible.
std::string implausible_amounts(const FightRecord& record) {
    std::string out;
    auto note = [&out](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
    for (const auto& fighter : record.fighters) {
        const std::string who = fighter.name && !fighter.name->empty() ? "'" + *fighter.name + "'"
                                                                         : "#" + std::to_string(fighter.fighter_id);
        if (!detail::is_plausible(fighter.kamas, MAX_PLAUSIBLE_KAMAS))
            note("kamas " + std::to_string(fighter.kamas) + " of " + who);
        if (!detail::is_plausible(fighter.xp, MAX_PLAUSIBLE_XP)) note("xp " + std::to_string(fighter.xp) + " of " + who);
        for (const auto& line : fighter.loot) {
            if (!detail::is_plausible(line.quantity, MAX_PLAUSIBLE_QUANTITY))
                note("quantity " + std::to_string(line.quantity) + " of item " + std::to_string(line.item_gid) +
                     " looted by " + who);
        }
    }
    return out;
}

bool is_uniqueness_violation(const SqliteError& error) {
    return error.extended_code() == SQLITE_CONSTRAINT_UNIQUE ||
           error.extended_code() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace

SessionFilter Store::_session_filter(std::optional<std::int64_t> session_id) {
    if (!session_id) return {"1", std::nullopt};
    return {"f.session_id = ?", session_id};
}

int SessionFilter::bind(sqlite::Statement& statement, int index) const {
    if (!session_id) return index;
    statement.bind(index, *session_id);
    return index + 1;
}

std::optional<std::int64_t> Store::add_fight(const FightRecord& record,
                                             std::optional<std::int64_t> session_id) {
    // Resolved before the fight's own transaction: starting a session is a write of its own.
    if (!session_id) session_id = ensure_session();
    return _insert_fight(record, session_id);
}

std::optional<std::int64_t> Store::_duplicate_of(const FightRecord& record) {
    std::lock_guard lock(mutex_);
    auto select = db().prepare(
        "SELECT id FROM fight WHERE source_client = ? AND fingerprint = ?"
        " AND ended_at BETWEEN ? AND ? LIMIT 1");
    select.bind_all(record.source_client, record.fingerprint(), record.ended_at - DUPLICATE_WINDOW_S,
                    record.ended_at + DUPLICATE_WINDOW_S);
    if (!select.step()) return std::nullopt;
    return select.int64(0);
}

std::optional<std::int64_t> Store::_insert_fight(const FightRecord& record,
                                                 std::optional<std::int64_t> session_id) {
    const std::string fingerprint = record.fingerprint();
    const std::string monsters = monsters_json(record.monsters);
    const std::string implausible = implausible_amounts(record);
    std::lock_guard lock(mutex_);
    auto& conn = db();
    // Immediate: the write lock is held from before the duplicate check until the commit, so another
    // process recording the same traffic waits here and then finds this fight.
    sqlite::Transaction tx(conn);
    if (_duplicate_of(record)) return std::nullopt;
    try {
        _kept_statement(
            "INSERT INTO fight (session_id, source_client, flow_label, fight_uid, fingerprint,"
            " started_at, ended_at, duration_s, map_id, fight_type, contain_boss, reward_rate,"
            " monsters_json, raw_payload)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(session_id, record.source_client, record.flow_label, record.fight_uid, fingerprint,
                      record.started_at, record.ended_at, record.duration_s, record.map_id, record.fight_type,
                      record.contain_boss, record.reward_rate, monsters, record.raw)
            .run();
        const std::int64_t fight_id = conn.last_insert_rowid();
        auto& insert_fighter = _kept_statement(
            "INSERT INTO fighter (fight_id, fighter_id, name, level, breed_id, team, outcome, xp, kamas,"
            " is_player)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        auto& insert_loot =
            _kept_statement("INSERT INTO loot (fight_id, fighter_pk, item_gid, quantity) VALUES (?, ?, ?, ?)");
        for (const auto& fighter : record.fighters) {
            insert_fighter
                .bind_all(fight_id, fighter.fighter_id, fighter.name, fighter.level, fighter.breed_id,
                          fighter.team, to_string(fighter.outcome), fighter.xp, fighter.kamas, fighter.is_player)
                .run();
            const std::int64_t fighter_pk = conn.last_insert_rowid();
            for (const auto& line : fighter.loot) {
                insert_loot.bind_all(fight_id, fighter_pk, line.item_gid, line.quantity).run();
            }
        }
        tx.commit();
        if (!implausible.empty()) {
            // Kept as stored, for its raw bytes; the sums leave these amounts out.
            log::of<"store">()->warn("Fight {} holds amounts beyond what the game can give, left out of every sum: {}",
                                    fight_id, implausible);
        }
        return fight_id;
    } catch (const SqliteError& error) {
        // A copy refused by a unique key (an exact copy racing past the window check) is "already stored".
        // Any other refusal, such as a session that does not exist, is an error: reporting the fight as a
        // duplicate would lose it silently. The transaction rolls back either way.
        if (is_uniqueness_violation(error)) return std::nullopt;
        throw;
    }
}

void Store::set_fight_map(std::int64_t fight_id, std::int64_t map_id) {
    std::lock_guard lock(mutex_);
    db().prepare("UPDATE fight SET map_id = ? WHERE id = ?").bind_all(map_id, fight_id).run();
}

Store::WriteBatch::WriteBatch(Store& store)
    : lock_(store.mutex_), tx_(std::make_unique<sqlite::Transaction>(store.db())) {}

Store::WriteBatch::~WriteBatch() = default;

void Store::WriteBatch::commit() {
    tx_->commit();
    tx_.reset();
    lock_.unlock();
}

bool Store::set_missing_fight_map(std::int64_t fight_id, std::int64_t map_id) {
    std::lock_guard lock(mutex_);
    db().prepare("UPDATE fight SET map_id = ? WHERE id = ? AND (map_id IS NULL OR map_id = 0)")
        .bind_all(map_id, fight_id)
        .run();
    return db().changes() > 0;
}

std::optional<std::int64_t> Store::stored_copy(const FightRecord& record) { return _duplicate_of(record); }

std::vector<std::int64_t> Store::remove_duplicate_fights(bool dry_run) {
    struct Row {
        std::int64_t id;
        std::string source_client;
        std::string fingerprint;
        double ended_at;
        bool has_map;
    };
    std::vector<Row> rows;
    {
        std::lock_guard lock(mutex_);
        auto select = db().prepare(
            "SELECT id, source_client, fingerprint, ended_at, map_id IS NOT NULL FROM fight"
            " ORDER BY source_client, fingerprint, ended_at, id");
        while (select.step()) {
            rows.push_back(
                {select.int64(0), select.text(1), select.text(2), select.real(3), select.int64(4) != 0});
        }
    }

    std::vector<std::int64_t> removed;
    auto settle = [&](std::vector<const Row*>& cluster) {
        if (cluster.size() < 2) return;
        // Each recorder attached the map only to its own copy: keep a copy with a map, then the earliest.
        const Row* survivor =
            *std::min_element(cluster.begin(), cluster.end(), [](const Row* a, const Row* b) {
                if (a->has_map != b->has_map) return a->has_map;
                if (a->ended_at != b->ended_at) return a->ended_at < b->ended_at;
                return a->id < b->id;
            });
        for (const Row* row : cluster) {
            if (row != survivor) removed.push_back(row->id);
        }
    };
    std::vector<const Row*> cluster;
    for (const Row& row : rows) {
        const Row* last = cluster.empty() ? nullptr : cluster.back();
        // Each row is compared with the previous one, so a chain of copies may span more than the window.
        if (last != nullptr && last->source_client == row.source_client &&
            last->fingerprint == row.fingerprint && row.ended_at - last->ended_at <= DUPLICATE_WINDOW_S) {
            cluster.push_back(&row);
            continue;
        }
        settle(cluster);
        cluster.assign({&row});
    }
    settle(cluster);
    std::sort(removed.begin(), removed.end());

    if (!dry_run && !removed.empty()) delete_fights(removed);
    return removed;
}

std::vector<FightRow> Store::list_fights(std::optional<std::int64_t> session_id, std::int64_t limit,
                                         std::int64_t offset) {
    const SessionFilter filter = _session_filter(session_id);
    std::vector<FightRow> rows;
    {
        std::lock_guard lock(mutex_);
        // The page is chosen first, so the sums are computed for the rows returned only.
        auto select =
            db().prepare(std::string("WITH page AS (SELECT f.id FROM fight f WHERE ") + filter.sql +
                         " ORDER BY f.ended_at DESC LIMIT ? OFFSET ?) SELECT " + FIGHT_COLUMNS +
                         // total() of the plausible amounts never fails (plausible.h).
                         ", (SELECT total(" + detail::plausible("l.quantity", MAX_PLAUSIBLE_QUANTITY) +
                         ") FROM loot l WHERE l.fight_id = f.id),"
                         " (SELECT total(" + detail::plausible("x.kamas", MAX_PLAUSIBLE_KAMAS) +
                         ") FROM fighter x WHERE x.fight_id = f.id)"
                         " FROM page JOIN fight f ON f.id = page.id ORDER BY f.ended_at DESC");
        const int next = filter.bind(select, 1);
        select.bind(next, limit).bind(next + 1, offset);
        while (select.step()) {
            FightRow row;
            read_header(select, row);
            row.items = select.int64(FIGHT_COLUMN_COUNT);
            row.kamas = select.int64(FIGHT_COLUMN_COUNT + 1);
            rows.push_back(std::move(row));
        }
    }
    std::vector<FightHeader*> headers;
    for (auto& row : rows) headers.push_back(&row);
    _attach_maps(headers);
    return rows;
}

std::optional<FightDetail> Store::fight_detail(std::int64_t fight_id) {
    FightDetail detail;
    std::map<std::int64_t, std::vector<LootEntry>> loot_by_fighter;
    {
        std::lock_guard lock(mutex_);
        auto& conn = db();
        // One read snapshot for the three queries, so another process's change cannot fall between them.
        sqlite::Transaction snapshot(conn, sqlite::Transaction::Mode::deferred);
        auto fight = conn.prepare(std::string("SELECT ") + FIGHT_COLUMNS + " FROM fight f WHERE f.id = ?");
        fight.bind(1, fight_id);
        if (!fight.step()) return std::nullopt;
        read_header(fight, detail);

        auto fighters = conn.prepare(
            "SELECT id, fight_id, fighter_id, name, level, breed_id, team, outcome, alive, xp, kamas,"
            " is_player"
            " FROM fighter WHERE fight_id = ? ORDER BY is_player DESC, id");
        fighters.bind(1, fight_id);
        while (fighters.step()) {
            FighterRow f;
            f.id = fighters.int64(0);
            f.fight_id = fighters.int64(1);
            f.fighter_id = fighters.int64(2);
            f.name = fighters.opt_text(3);
            f.level = fighters.opt_int64(4);
            f.breed_id = fighters.opt_int64(5);
            f.team = fighters.opt_int64(6);
            if (!fighters.is_null(7)) f.outcome = recognition::outcome_from_string(fighters.text(7));
            f.alive = fighters.int64(8) != 0;
            f.xp = fighters.int64(9);
            f.kamas = fighters.int64(10);
            f.is_player = fighters.int64(11) != 0;
            f.display_name = f.name && !f.name->empty() ? *f.name : "#" + std::to_string(f.fighter_id);
            detail.fighters.push_back(std::move(f));
        }

        auto loot =
            conn.prepare("SELECT fighter_pk, item_gid, quantity FROM loot WHERE fight_id = ? ORDER BY id");
        loot.bind(1, fight_id);
        while (loot.step()) loot_by_fighter[loot.int64(0)].push_back({loot.int64(1), loot.int64(2)});
        snapshot.commit();
    }
    for (auto& fighter : detail.fighters) {
        if (auto found = loot_by_fighter.find(fighter.id); found != loot_by_fighter.end()) {
            fighter.loot = std::move(found->second);
        }
    }
    FightHeader* header = &detail;
    _attach_maps(std::span<FightHeader*>(&header, 1));
    return detail;
}

Summary Store::summary() {
    std::lock_guard lock(mutex_);
    // The fights and loot lines from the per-session counts the session list keeps: counting millions
    // of loot lines at every status took milliseconds. Every loot line belongs to a fight (the file's
    // foreign keys), and every fight to one key of the counts.
    _sync_session_figures();
    Summary summary;
    for (const auto& [key, figures] : caches_->session_figures.by_session) {
        summary.fights += figures.fights;
        summary.loot_lines += figures.loot_lines;
    }
    auto select = db().prepare("SELECT (SELECT COUNT(*) FROM item), (SELECT COUNT(*) FROM session)");
    select.step();
    summary.items_known = select.int64(0);
    summary.sessions = select.int64(1);
    return summary;
}

void Store::_attach_maps(std::span<FightHeader*> fights) {
    std::vector<std::int64_t> ids;
    for (const FightHeader* fight : fights) {
        if (fight->map_id.value_or(0) != 0) ids.push_back(*fight->map_id);
    }
    const auto maps = get_maps(ids);
    for (FightHeader* fight : fights) {
        if (fight->map_id.value_or(0) == 0) continue;
        if (auto found = maps.find(*fight->map_id); found != maps.end()) {
            fight->map_label = found->second.label();
            fight->map_x = found->second.pos_x;
            fight->map_y = found->second.pos_y;
        } else {
            fight->map_label = "#" + std::to_string(*fight->map_id);
        }
    }
}

std::optional<RawFight> Store::raw_fight(std::optional<std::int64_t> fight_id) {
    std::lock_guard lock(mutex_);
    auto select = fight_id ? db().prepare("SELECT id, ended_at, raw_payload FROM fight WHERE id = ?")
                           : db().prepare(
                                 "SELECT id, ended_at, raw_payload FROM fight ORDER BY ended_at DESC, id DESC"
                                 " LIMIT 1");
    if (fight_id) select.bind(1, *fight_id);
    if (!select.step()) return std::nullopt;
    return RawFight{select.int64(0), select.real(1), select.opt_blob(2)};
}

std::vector<StoredFight> Store::stored_fights() {
    std::lock_guard lock(mutex_);
    auto select = db().prepare(
        "SELECT id, session_id, source_client, flow_label, ended_at, raw_payload FROM fight ORDER BY id");
    std::vector<StoredFight> rows;
    while (select.step()) {
        rows.push_back({select.int64(0), select.opt_int64(1), select.text(2), select.opt_text(3),
                        select.real(4), select.opt_blob(5)});
    }
    return rows;
}

std::int64_t Store::delete_fights(const std::vector<std::int64_t>& fight_ids) {
    if (fight_ids.empty()) return 0;
    std::lock_guard lock(mutex_);
    auto& conn = db();
    sqlite::Transaction tx(conn);
    std::int64_t deleted = 0;
    for (auto chunk : _chunks(std::span<const std::int64_t>(fight_ids), IDS_PER_QUERY)) {
        auto del = conn.prepare("DELETE FROM fight WHERE id IN (" + detail::placeholders(chunk.size()) + ")");
        for (std::size_t i = 0; i < chunk.size(); ++i) del.bind(static_cast<int>(i + 1), chunk[i]);
        del.run();
        deleted += conn.changes();
    }
    tx.commit();
    return deleted;
}

std::optional<std::int64_t> Store::replace_fight(std::int64_t fight_id, const FightRecord& record) {
    std::lock_guard lock(mutex_);
    auto& conn = db();
    sqlite::Transaction tx(conn);
    auto select = conn.prepare("SELECT session_id FROM fight WHERE id = ?");
    select.bind(1, fight_id);
    if (!select.step()) return std::nullopt;
    // The row's own session, none included: going through the open session would move a detached fight.
    const std::optional<std::int64_t> session_id = select.opt_int64(0);
    select.reset();
    conn.prepare("DELETE FROM fight WHERE id = ?").bind(1, fight_id).run();
    const auto new_id = _insert_fight(record, session_id);
    tx.commit();
    return new_id;
}

}  // namespace tallywick::storage
