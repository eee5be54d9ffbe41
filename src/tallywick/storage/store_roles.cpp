// The character_role table: who is the user ("self") and who is a client.
#include <stdexcept>

#include "tallywick/storage/store.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {

std::map<std::string, RoleRecord> Store::character_roles() {
    std::lock_guard lock(mutex_);
    auto select = db().prepare("SELECT name, role, source, updated_at FROM character_role");
    std::map<std::string, RoleRecord> roles;
    while (select.step()) {
        RoleRecord role{select.text(0), select.text(1), select.text(2), select.real(3)};
        roles.emplace(role.name, std::move(role));
    }
    return roles;
}

std::vector<Appearance> Store::player_appearances() {
    std::lock_guard lock(mutex_);
    auto select = db().prepare(
        "SELECT COALESCE(f.flow_label, ''), x.fight_id, x.name, x.level"
        " FROM fighter x JOIN fight f ON f.id = x.fight_id"
        " WHERE x.is_player = 1 AND x.name IS NOT NULL AND x.name <> ''");
    std::vector<Appearance> appearances;
    while (select.step()) {
        appearances.push_back({select.text(0), select.int64(1), select.text(2), select.opt_int64(3)});
    }
    return appearances;
}

void Store::set_character_role(const std::string& name, const std::string& role, const std::string& source) {
    if (role != "self" && role != "client") throw std::invalid_argument("unknown role '" + role + "'");
    const double now = detail::now_s();
    std::lock_guard lock(mutex_);
    // Check and write in one statement: an inferred write can never replace a manual answer stored a
    // moment earlier, by this process or another.
    db().prepare(
            "INSERT INTO character_role (name, role, source, updated_at) VALUES (?, ?, ?, ?)"
            " ON CONFLICT (name) DO UPDATE SET role = excluded.role, source = excluded.source,"
            " updated_at = excluded.updated_at"
            " WHERE NOT (excluded.source = 'inferred' AND character_role.source = 'manual')")
        .bind_all(name, role, source, now)
        .run();
}

}  // namespace tallywick::storage
