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

namespace {

void check_role(const std::string& role) {
    if (role != "self" && role != "client") throw std::invalid_argument("unknown role '" + role + "'");
}

// Check and write in one statement: an inferred write can never replace a manual answer stored a
// moment earlier, by this process or another.
constexpr const char* WRITE_ROLE =
    "INSERT INTO character_role (name, role, source, updated_at) VALUES (?, ?, ?, ?)"
    " ON CONFLICT (name) DO UPDATE SET role = excluded.role, source = excluded.source,"
    " updated_at = excluded.updated_at"
    " WHERE NOT (excluded.source = 'inferred' AND character_role.source = 'manual')";

}  // namespace

void Store::set_character_role(const std::string& name, const std::string& role, const std::string& source) {
    check_role(role);
    const double now = detail::now_s();
    std::lock_guard lock(mutex_);
    db().prepare(WRITE_ROLE).bind_all(name, role, source, now).run();
}

void Store::set_character_roles(const std::vector<std::pair<std::string, std::string>>& roles,
                                const std::string& source) {
    for (const auto& [name, role] : roles) check_role(role);
    const double now = detail::now_s();
    std::lock_guard lock(mutex_);
    auto& conn = db();
    sqlite::Transaction tx(conn);
    auto& write = _kept_statement(WRITE_ROLE);
    try {
        for (const auto& [name, role] : roles) write.bind_all(name, role, source, now).run();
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
