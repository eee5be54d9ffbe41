// Fight records for the storage tests, the child process and the benchmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tallywick/recognition/models.h"

namespace tallywick::test {

inline recognition::FighterResult player(std::int64_t id, std::string name, std::int64_t level,
                                         std::int64_t kamas = 0,
                                         std::vector<recognition::LootLine> loot = {}) {
    recognition::FighterResult f;
    f.fighter_id = id;
    f.name = std::move(name);
    f.level = level;
    f.kamas = kamas;
    f.loot = std::move(loot);
    f.is_player = true;
    f.outcome = recognition::Outcome::victory;
    f.xp = level * 1000;
    return f;
}

inline recognition::FighterResult monster(std::int64_t id, std::int64_t kamas = 0,
                                          std::vector<recognition::LootLine> loot = {}) {
    recognition::FighterResult f;
    f.fighter_id = id;
    f.level = 40;
    f.kamas = kamas;
    f.loot = std::move(loot);
    f.outcome = recognition::Outcome::lost;
    return f;
}

inline recognition::FightRecord fight(double ended_at, std::vector<recognition::FighterResult> fighters,
                                      std::string source = "pc-1", std::string flow = "192.168.1.10:50000") {
    recognition::FightRecord r;
    r.source_client = std::move(source);
    r.flow_label = std::move(flow);
    r.ended_at = ended_at;
    r.duration_s = 42;
    r.fighters = std::move(fighters);
    return r;
}

// The players' fight with four monsters (the first dropping one item), its map, the monsters that
// dropped and a raw payload of a few hundred bytes, all decided by the index; fight_uid is the index.
inline recognition::FightRecord with_monsters(std::int64_t index, double ended_at,
                                              std::vector<recognition::FighterResult> fighters, const std::string& source) {
    for (std::int64_t m = 0; m < 4; ++m)
        fighters.push_back(monster(-1 - m, 0,
                                   m == 0 ? std::vector<recognition::LootLine>{{9000 + index % 50, 1}}
                                          : std::vector<recognition::LootLine>{}));
    auto r = fight(ended_at, std::move(fighters), source);
    r.fight_uid = index;
    r.monsters = {494, 489 + index % 3};
    r.map_id = 88080896 + index % 20;
    r.raw = capture::Bytes(300 + static_cast<std::size_t>(index % 200), static_cast<std::uint8_t>(index));
    return r;
}

// A realistic fight, different for every index: the leveller and three clients, four monsters, a dozen
// loot lines and a raw payload of a few hundred bytes. Its fight_uid is the index, so a reader can
// recompute what it should hold (fighters_of, loot_lines_of).
inline recognition::FightRecord sample_fight(std::int64_t index, double ended_at,
                                             const std::string& source = "pc-1") {
    const std::int64_t lines = 1 + index % 4;  // loot lines per client
    std::vector<recognition::FighterResult> fighters;
    fighters.push_back(player(5300000001, "Tallyra", 200, 0));
    for (std::int64_t c = 0; c < 3; ++c) {
        std::vector<recognition::LootLine> loot;
        for (std::int64_t l = 0; l < lines; ++l)
            loot.push_back({1000 + (index * 7 + c * 13 + l) % 500, 1 + l});
        fighters.push_back(player(5300000002 + c, "Client" + std::to_string(c), 40 + 30 * c, 100 + index % 97,
                                  std::move(loot)));
    }
    auto r = with_monsters(index, ended_at, std::move(fighters), source);
    return r;
}

// A fight of a busy evening: the leveller with two or three of EVENING_CLIENTS clients in turn (a
// client comes back every dozen fights or so), now and then a passer-by who is nobody's client, four
// monsters, one to four loot lines per client over a few hundred items. Different for every index.
inline constexpr std::int64_t EVENING_CLIENTS = 50;
inline constexpr std::int64_t EVENING_PASSERS_BY = 9;
inline recognition::FightRecord evening_fight(std::int64_t index, double ended_at, const std::string& source = "pc-1") {
    std::vector<recognition::FighterResult> fighters;
    fighters.push_back(player(5300000001, "Tallyra", 200, 0));
    const std::int64_t clients = 2 + index % 2;
    for (std::int64_t c = 0; c < clients; ++c) {
        const std::int64_t who = (index * 3 + c * 17) % EVENING_CLIENTS;
        std::vector<recognition::LootLine> loot;
        for (std::int64_t l = 0; l < 1 + (index + c) % 4; ++l) loot.push_back({2000 + (index * 11 + who * 7 + l * 31) % 400, 1 + l});
        char name[16];
        std::snprintf(name, sizeof name, "Client%02lld", static_cast<long long>(who));
        fighters.push_back(player(5300100000 + who, name, 20 + (who * 7 + index / 200) % 180, 50 + (index * 13 + who) % 400,
                                  std::move(loot)));
    }
    if (index % 11 == 0) {
        const std::int64_t who = (index / 11) % EVENING_PASSERS_BY;
        fighters.push_back(player(5300200000 + who, "Passant" + std::to_string(who), 150 + who, 30));
    }
    auto r = with_monsters(index, ended_at, std::move(fighters), source);
    r.duration_s = 30 + index % 90;
    return r;
}

inline std::int64_t fighters_of(std::int64_t /*index*/) {
    return 8;
}
inline std::int64_t loot_lines_of(std::int64_t index) {
    return 3 * (1 + index % 4) + 1;
}

}  // namespace tallywick::test
