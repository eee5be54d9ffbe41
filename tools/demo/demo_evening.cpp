// Dresses a demo database as a real evening looks after a few weeks of use, around the fights of a
// replayed capture:
//     demo-evening DATABASE TRUTH.json before   an earlier session with the same players, two days
//                                               before the capture's fights; then a fresh session
//                                               for the replay to fill
//     demo-evening DATABASE TRUTH.json after    the roles confirmed, packs sold, a fee agreed, some
//                                               clients settled (in both sessions), so every screen
//                                               has something to show, a pending debt included
// TRUTH.json is the capture's truth file (examples/sample-evening.truth.json).
#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tallywick/storage/store.h"

namespace {

namespace tw = tallywick;
constexpr double DAY_S = 86400;

tw::recognition::FightRecord record_of(const nlohmann::json& fight, double shift) {
    tw::recognition::FightRecord record;
    record.source_client = "demo";
    record.flow_label = fight.at("flow_label").get<std::string>();
    record.ended_at = fight.at("ended_at").get<double>() + shift;
    record.duration_s = fight.at("duration_s").get<std::int64_t>();
    if (fight.contains("map_id") && !fight["map_id"].is_null()) record.map_id = fight["map_id"].get<std::int64_t>();
    for (const auto& entry : fight.at("fighters")) {
        tw::recognition::FighterResult fighter;
        fighter.fighter_id = entry.at("fighter_id").get<std::int64_t>();
        if (!entry.at("name").is_null()) fighter.name = entry["name"].get<std::string>();
        if (!entry.at("level").is_null()) fighter.level = entry["level"].get<std::int64_t>();
        fighter.outcome = tw::recognition::outcome_from_string(entry.at("outcome").get<std::string>());
        fighter.xp = entry.at("xp").get<std::int64_t>();
        fighter.kamas = entry.at("kamas").get<std::int64_t>();
        fighter.is_player = entry.at("is_player").get<bool>();
        for (const auto& line : entry.at("loot")) fighter.loot.push_back({line.at(0).get<std::int64_t>(), line.at(1).get<std::int64_t>()});
        record.fighters.push_back(std::move(fighter));
    }
    return record;
}

void before(tw::storage::Store& store, const nlohmann::json& truth) {
    const auto earlier = store.start_session("Mardi");
    const auto& fights = truth.at("fights");
    for (std::size_t i = 0; i < std::min<std::size_t>(4, fights.size()); ++i) {
        store.add_fight(record_of(fights[i], -2 * DAY_S), earlier);
    }
    store.start_session("Jeudi");
}

void after(tw::storage::Store& store, const nlohmann::json& truth) {
    // The replay guessed the roles; the user has since confirmed them.
    for (const auto& [name, role] : store.character_roles()) store.set_character_role(name, role.role, tw::storage::RoleSource::manual);
    const auto tonight = store.current_session_id();
    const auto sessions = store.list_sessions();
    if (!tonight || sessions.size() < 2) throw std::runtime_error("run the before step and the replay first");
    const auto earlier = sessions.back().id;

    const auto clients = store.ledger(tonight).clients;
    if (clients.size() < 2) throw std::runtime_error("the replay left fewer than two clients");
    const double first_fight = truth.at("fights").at(0).at("ended_at").get<double>();
    // One client paid three wins before tonight and has used them up or nearly; another bought ten.
    store.add_pack(clients[0].name, 3, 1500000, std::string("payé en kamas"), first_fight - 3600);
    store.add_pack(clients[1].name, 10, 4000000, std::nullopt, first_fight - 2 * DAY_S);
    store.set_deal(*tonight, clients[0].name, tw::storage::DealKind::both, 250000);
    store.set_settled(*tonight, clients[1].name);
    // Tuesday: one client paid, the other still owes.
    const auto old = store.ledger(earlier).clients;
    if (!old.empty()) store.set_settled(earlier, old.back().name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[3]) != "before" && std::string(argv[3]) != "after")) {
        std::cerr << "usage: demo-evening DATABASE TRUTH.json before|after\n";
        return 2;
    }
    try {
        std::ifstream in(argv[2]);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
        const auto truth = nlohmann::json::parse(in);
        tw::storage::Store store(argv[1]);
        if (std::string(argv[3]) == "before") {
            before(store, truth);
        } else {
            after(store, truth);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "demo-evening: " << e.what() << "\n";
        return 1;
    }
}
