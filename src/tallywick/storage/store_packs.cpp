// Fight packs: wins paid in advance. Kept as movements (purchases and resets), never as a balance, so
// what was paid and when survives a miscount; the balance is folded from them on every read.
#include <algorithm>
#include <stdexcept>

#include "tallywick/storage/store.h"
#include "tallywick/storage/store_caches.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

std::vector<PackMovement> read_movements(sqlite::Statement& select) {
    std::vector<PackMovement> out;
    while (select.step()) {
        out.push_back({select.int64(0), select.text(1), detail::stored_pack_kind(select.text(2)), select.int64(3),
                       select.int64(4), select.real(5), select.opt_text(6)});
    }
    return out;
}

constexpr const char* MOVEMENT_COLUMNS =
    "SELECT id, client_name, kind, fights_paid, kamas_paid, bought_at, note FROM fight_pack";

// Movements grouped by client, each group keeping the order given.
std::map<std::string, std::vector<PackMovement>> by_client(std::vector<PackMovement> movements) {
    std::map<std::string, std::vector<PackMovement>> out;
    for (auto& movement : movements) out[movement.client_name].push_back(std::move(movement));
    return out;
}

// The players of a scope: into out[0], or per session (detail::NO_SESSION for fights of none).
void read_seen(sqlite::Connection& conn, bool per_session, const detail::Scope& scope,
               std::map<std::int64_t, detail::SeenRows>& out) {
    auto select = conn.prepare(std::string("SELECT ") + (per_session ? "COALESCE(f.session_id, 0)" : "0") +
                               ", x.name, MAX(x.level), COUNT(DISTINCT x.fight_id), MAX(f.ended_at)"
                               " FROM fight f JOIN fighter x ON x.fight_id = f.id WHERE " + scope.where +
                               " AND x.is_player = 1 AND x.name IS NOT NULL AND x.name <> '' GROUP BY 1, x.name");
    scope.bind(select);
    while (select.step()) {
        out[select.int64(0)][select.text(1)] = {select.opt_int64(2), select.int64(3), select.opt_real(4)};
    }
}

// The larger of two values either of which may be unknown.
template <class T>
std::optional<T> later_max(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

}  // namespace

std::int64_t Store::add_pack(const std::string& client_name, std::int64_t fights_paid, std::int64_t kamas_paid,
                             const std::optional<std::string>& note, std::optional<double> time) {
    if (fights_paid < 1) throw std::invalid_argument("a pack must be worth at least one fight");
    const double when = time.value_or(detail::now_s());
    std::lock_guard lock(mutex_);
    auto& conn = db();
    conn.prepare(
            "INSERT INTO fight_pack (client_name, kind, fights_paid, kamas_paid, bought_at, note)"
            " VALUES (?, ?, ?, ?, ?, ?)")
        .bind_all(client_name, to_string(PackMovementKind::purchase), fights_paid, kamas_paid, when, note)
        .run();
    return conn.last_insert_rowid();
}

std::int64_t Store::reset_pack(const std::string& client_name, std::optional<double> time) {
    const double when = time.value_or(detail::now_s());
    std::lock_guard lock(mutex_);
    auto& conn = db();
    conn.prepare(
            "INSERT INTO fight_pack (client_name, kind, fights_paid, kamas_paid, bought_at, note)"
            " VALUES (?, ?, 0, 0, ?, NULL)")
        .bind_all(client_name, to_string(PackMovementKind::reset), when)
        .run();
    return conn.last_insert_rowid();
}

void Store::delete_pack(std::int64_t movement_id) {
    std::lock_guard lock(mutex_);
    db().prepare("DELETE FROM fight_pack WHERE id = ?").bind_all(movement_id).run();
}

std::vector<PackMovement> Store::pack_movements(const std::optional<std::string>& client_name) {
    std::lock_guard lock(mutex_);
    if (client_name) {
        auto select =
            db().prepare(std::string(MOVEMENT_COLUMNS) + " WHERE client_name = ? ORDER BY bought_at, id");
        select.bind_all(*client_name);
        return read_movements(select);
    }
    auto select = db().prepare(std::string(MOVEMENT_COLUMNS) + " ORDER BY client_name, bought_at, id");
    return read_movements(select);
}

PackState Store::_pack_state(const std::vector<PackMovement>& movements) {
    std::optional<double> baseline;
    for (const auto& m : movements) {
        if (m.kind == PackMovementKind::reset) baseline = std::max(baseline.value_or(m.bought_at), m.bought_at);
    }
    PackState state;
    for (const auto& m : movements) {
        // A purchase recorded at the very time of the last reset is in force.
        if (m.kind != PackMovementKind::purchase || (baseline && m.bought_at < *baseline)) continue;
        state.tracked = true;
        state.since = std::min(state.since.value_or(m.bought_at), m.bought_at);
        detail::add_capped(state.fights_paid, m.fights_paid);
        detail::add_capped(state.kamas_paid, m.kamas_paid);  // typed by the user, unbounded
        state.purchases.push_back(m);
    }
    return state;
}

std::int64_t Store::_wins_since(const std::string& client_name, double since) {
    std::lock_guard lock(mutex_);
    // Distinct fights: a database into which an earlier version replayed a capture can hold one name on
    // two fighter rows of one fight.
    auto select = db().prepare(
        "SELECT COUNT(DISTINCT x.fight_id) FROM fighter x JOIN fight f ON f.id = x.fight_id"
        " WHERE x.name = ? AND x.is_player = 1 AND x.outcome = ? AND f.ended_at >= ?");
    select.bind_all(client_name, to_string(recognition::Outcome::victory), since);
    select.step();
    return select.int64(0);
}

void Store::_refresh_wins_cache() {
    auto& conn = db();
    auto& wins = caches_->wins;
    // Should taking the notes fail, the counts must not be trusted next time.
    const std::int64_t known_version = wins.data_version;
    wins.data_version = -1;
    const auto touched = changes::take_names(conn);
    const std::int64_t version = changes::data_version(conn);
    if (version != known_version) {
        // Another connection wrote (its changes left no notes), or nothing is known yet.
        wins.counts.clear();
    } else {
        for (const auto& name : touched) wins.counts.erase(name);
    }
    wins.data_version = version;
}

std::int64_t Store::_cached_wins(const std::string& client_name, double since) {
    auto& counts = caches_->wins.counts;
    if (auto it = counts.find(client_name); it != counts.end() && it->second.first == since) return it->second.second;
    const std::int64_t wins = _wins_since(client_name, since);
    counts[client_name] = {since, wins};
    return wins;
}

PackStatus Store::_pack_status(bool tracked, std::int64_t remaining) {
    if (!tracked) return PackStatus::none;
    if (remaining <= 0) return PackStatus::over;
    if (remaining == 1) return PackStatus::last;
    return PackStatus::ok;
}

PacksRecord Store::packs() {
    std::lock_guard lock(mutex_);  // the remembered win counts and the tables read as one
    PacksRecord record;
    std::set<std::string> self;
    for (const auto& [name, role] : character_roles())
        if (role.role == Role::self) self.insert(name);
    record.roles_known = !self.empty();
    // Registering a pack against the user's own character would record that they paid themselves.
    if (self.empty()) return record;

    auto movements = by_client(pack_movements());
    // Every player ever seen, after every fight: each session's players are remembered, and only the
    // sessions a write touched are read again. A fight belongs to one session, so the distinct fights
    // of the sessions add up.
    auto& conn = db();
    _take_session_notes();
    detail::sync_sessions(caches_->seen_rows, conn, detail::summary::Kind::seen, [&conn](bool per_session, const detail::Scope& scope, std::map<std::int64_t, detail::SeenRows>& out) {
        read_seen(conn, per_session, scope, out);
    });
    detail::SeenRows seen;
    for (const auto& [key, players] : caches_->seen_rows.by_session) {
        for (const auto& [name, part] : players) {
            detail::PlayerSeen& sum = seen[name];
            sum.level = later_max(sum.level, part.level);
            sum.fights += part.fights;
            sum.last_fight_at = later_max(sum.last_fight_at, part.last_fight_at);
        }
    }
    std::set<std::string> names;
    for (const auto& [name, s] : seen) names.insert(name);
    for (const auto& [name, m] : movements) names.insert(name);

    _refresh_wins_cache();
    for (const auto& name : names) {
        if (self.count(name)) continue;
        ClientPackRecord client;
        client.name = name;
        if (auto it = seen.find(name); it != seen.end()) {
            client.level = it->second.level;
            client.fights_total = it->second.fights;
            client.last_fight_at = it->second.last_fight_at;
        }
        client.movements = movements[name];
        const PackState state = _pack_state(client.movements);
        client.tracked = state.tracked;
        client.since = state.since;
        client.fights_paid = state.fights_paid;
        client.kamas_paid = state.kamas_paid;
        client.fights_used = state.tracked ? _cached_wins(name, *state.since) : 0;
        client.remaining = client.fights_paid - client.fights_used;
        client.status = _pack_status(client.tracked, client.remaining);

        for (const auto& m : client.movements)
            if (m.kind == PackMovementKind::purchase) detail::add_capped(record.totals.kamas_paid, m.kamas_paid);
        if (client.tracked) {
            ++record.totals.tracked;
            record.totals.remaining += std::max<std::int64_t>(client.remaining, 0);
            if (client.status == PackStatus::over) ++record.totals.over;
            if (client.status == PackStatus::last) ++record.totals.last;
        }
        record.clients.push_back(std::move(client));
    }
    std::sort(record.clients.begin(), record.clients.end(), [](const auto& a, const auto& b) {
        if (a.status != b.status) return a.status < b.status;  // over, last, ok, none
        if (a.remaining != b.remaining) return a.remaining < b.remaining;
        return a.name < b.name;
    });
    return record;
}

PackAlerts Store::pack_alerts() {
    // It runs every 2 s: the win counts are remembered until a write touches the name, so a quiet
    // evening costs the two small reads below.
    std::lock_guard lock(mutex_);
    PackAlerts alerts;
    // The common case, nobody on a pack, is this one small query.
    auto movements = by_client(pack_movements());
    if (movements.empty()) return alerts;
    std::set<std::string> self;
    {
        std::lock_guard lock(mutex_);
        auto select = db().prepare("SELECT name FROM character_role WHERE role = 'self'");
        while (select.step()) self.insert(select.text(0));
    }
    if (self.empty()) return alerts;
    _refresh_wins_cache();
    for (const auto& [name, list] : movements) {
        if (self.count(name)) continue;
        const PackState state = _pack_state(list);
        if (!state.tracked) continue;
        ++alerts.tracked;
        const std::int64_t left = state.fights_paid - _cached_wins(name, *state.since);
        alerts.remaining += std::max<std::int64_t>(left, 0);
        switch (_pack_status(true, left)) {
            case PackStatus::over: alerts.over.push_back(name); break;
            case PackStatus::last: alerts.last.push_back(name); break;
            case PackStatus::ok:
            case PackStatus::none: break;
        }
    }
    // Already sorted: the movements are grouped in a map keyed by name.
    return alerts;
}

}  // namespace tallywick::storage
