// The character_role table: who is the user ("self") and who is a client.
#include <stdexcept>

#include "tallywick/storage/store.h"
#include "tallywick/storage/store_caches.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

// Past this many fights touched since the last call, one read of every row is cheaper than reading
// them one by one.
constexpr std::size_t FIGHTS_READ_ONE_BY_ONE = 256;

}  // namespace

std::map<std::string, RoleRecord> Store::character_roles() {
    std::lock_guard lock(mutex_);
    auto select = db().prepare("SELECT name, role, source, updated_at FROM character_role");
    std::map<std::string, RoleRecord> roles;
    while (select.step()) {
        RoleRecord role{select.text(0), detail::stored_role(select.text(1)), detail::stored_role_source(select.text(2)),
                        select.real(3)};
        roles.emplace(role.name, std::move(role));
    }
    return roles;
}

void Store::_refresh_appearances() {
    // Read after every stored fight: the rows are remembered per fight, and only the fights a write
    // touched since are read again.
    auto& conn = db();
    auto& cache = caches_->appearances;
    // From the moment the notes are taken until the update completes, the cache is not to be trusted.
    const bool was_valid = cache.valid;
    cache.valid = false;
    const std::vector<std::int64_t> changed = changes::take_fights(conn);
    const std::int64_t version = changes::data_version(conn);
    const std::string columns =
        "SELECT x.fight_id, COALESCE(f.flow_label, ''), x.name, x.level"
        " FROM fighter x JOIN fight f ON f.id = x.fight_id"
        " WHERE x.is_player = 1 AND x.name IS NOT NULL AND x.name <> ''";
    auto remember = [&cache](sqlite::Statement& rows) {
        while (rows.step()) {
            auto& fight = cache.fights[rows.int64(0)];
            fight.flow_label = rows.text(1);
            fight.players.emplace_back(rows.text(2), rows.opt_int64(3));
        }
    };
    // Another connection's write is invisible to the notes; a fight removed or changed cannot be taken
    // out of a highest level: in both cases everything is counted again.
    bool recount = !was_valid || version != cache.data_version || changed.size() > FIGHTS_READ_ONE_BY_ONE;
    if (recount) {
        cache.fights.clear();
        auto rows = conn.prepare(columns);
        remember(rows);
        cache.data_version = version;
    } else {
        auto& rows = _kept_statement((columns + " AND x.fight_id = ?").c_str());
        std::vector<const AccountCaches::Appearances::Fight*> added;
        for (const std::int64_t fight_id : changed) {
            std::optional<AccountCaches::Appearances::Fight> before;
            if (auto old = cache.fights.find(fight_id); old != cache.fights.end()) {
                before = std::move(old->second);
                cache.fights.erase(old);
            }
            rows.bind(1, fight_id);
            remember(rows);
            rows.reset();
            const auto now = cache.fights.find(fight_id);
            const bool present = now != cache.fights.end();
            if (!before) {
                if (present) added.push_back(&now->second);
            } else if (!present || before->flow_label != now->second.flow_label ||
                       before->players != now->second.players) {
                recount = true;  // a fight whose map was filed in keeps its players: nothing to count
            }
        }
        if (!recount) {
            for (const auto* fight : added) cache.flows[fight->flow_label].add_fight(fight->players);
        }
    }
    if (recount) {
        cache.flows.clear();
        for (const auto& [fight_id, fight] : cache.fights) cache.flows[fight.flow_label].add_fight(fight.players);
    }
    cache.valid = true;
}

std::vector<Appearance> Store::player_appearances() {
    std::lock_guard lock(mutex_);
    _refresh_appearances();
    std::vector<Appearance> appearances;
    for (const auto& [fight_id, fight] : caches_->appearances.fights) {
        for (const auto& [name, level] : fight.players) appearances.push_back({fight.flow_label, fight_id, name, level});
    }
    return appearances;
}

std::map<std::string, roles::FlowCounts> Store::flow_counts() {
    std::lock_guard lock(mutex_);
    _refresh_appearances();
    return caches_->appearances.flows;
}

namespace {

// Check and write in one statement: an inferred write can never replace a manual answer stored a
// moment earlier, by this process or another.
constexpr const char* WRITE_ROLE =
    "INSERT INTO character_role (name, role, source, updated_at) VALUES (?, ?, ?, ?)"
    " ON CONFLICT (name) DO UPDATE SET role = excluded.role, source = excluded.source,"
    " updated_at = excluded.updated_at"
    " WHERE NOT (excluded.source = 'inferred' AND character_role.source = 'manual')";

}  // namespace

Role parse_role(std::string_view text) {
    if (const auto role = role_from_string(text)) return *role;
    throw std::invalid_argument("unknown role '" + std::string(text) + "'");
}

void Store::set_character_role(const std::string& name, Role role, RoleSource source) {
    const double now = detail::now_s();
    std::lock_guard lock(mutex_);
    db().prepare(WRITE_ROLE).bind_all(name, to_string(role), to_string(source), now).run();
}

void Store::set_character_roles(const std::vector<std::pair<std::string, Role>>& roles, RoleSource source) {
    const double now = detail::now_s();
    std::lock_guard lock(mutex_);
    auto& conn = db();
    sqlite::Transaction tx(conn);
    auto& write = _kept_statement(WRITE_ROLE);
    try {
        for (const auto& [name, role] : roles) write.bind_all(name, to_string(role), to_string(source), now).run();
    } catch (...) {
        // The rows written before the failure stay, as they would have one commit each.
        try {
            tx.commit();
        } catch (...) {
            // The failure has already rolled the transaction back; the first error is the one to report.
        }
        throw;
    }
    tx.commit();
}

}  // namespace tallywick::storage
