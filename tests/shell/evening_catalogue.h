// What DofusDB knows about a generated evening, for tests that run the program against the DofusDB
// stand-in: a name for every looted item and a place for every map the evening announces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tallywick/recognition/structure.h"
#include "tallywick/storage/records.h"
#include "tallywick_test/fake_dofusdb.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::test {

struct EveningCatalogue {
    std::map<std::int64_t, storage::ItemInfo> items;
    // As the map cache should hold them once looked up.
    std::map<std::int64_t, storage::MapInfo> maps;
};

// Every map id carried by the evening's map message, first seen first.
inline std::vector<std::int64_t> announced_maps(const trafficgen::Scenario& s) {
    std::vector<std::int64_t> ids;
    for (const auto& m : s.messages) {
        if (m.token != s.map_token || m.direction != capture::Direction::s2c) continue;
        const auto id = recognition::detect_map_id(m.payload);
        if (id && std::find(ids.begin(), ids.end(), static_cast<std::int64_t>(*id)) == ids.end()) {
            ids.push_back(static_cast<std::int64_t>(*id));
        }
    }
    return ids;
}

// Alternate world maps get coordinates or are interiors, at 0,0, known only by their sub-area's name,
// so that both kinds of label are exercised; the arenas are combat maps.
inline EveningCatalogue catalogue_of(const trafficgen::Scenario& s) {
    EveningCatalogue c;
    for (const auto& fight : s.fights) {
        for (const auto& fighter : fight.fighters) {
            for (const auto& [gid, quantity] : fighter.loot) {
                storage::ItemInfo item;
                item.gid = gid;
                item.name_fr = "Objet " + std::to_string(gid);
                item.name_en = "Item " + std::to_string(gid);
                item.level = gid % 200 + 1;
                c.items[gid] = item;
            }
        }
    }
    std::int64_t world = 0;
    for (const std::int64_t id : announced_maps(s)) {
        storage::MapInfo map;
        map.map_id = id;
        if (std::find(s.battlefield_maps.begin(), s.battlefield_maps.end(), id) != s.battlefield_maps.end()) {
            map.pos_x = 0;
            map.pos_y = 0;
            map.sub_area_id = storage::COMBAT_SUB_AREA_ID;
        } else if (world++ % 2 == 0) {
            map.pos_x = world;
            map.pos_y = -10 - world;
            map.sub_area_id = 400 + world;
        } else {
            map.pos_x = 0;
            map.pos_y = 0;
            map.sub_area_id = 400 + world;
            map.sub_area_name = "Sous-zone " + std::to_string(400 + world);
        }
        c.maps[id] = map;
    }
    return c;
}

// Puts the catalogue into the stand-in's tables, in DofusDB's shapes.
inline void serve(FakeDofusDb& dofusdb, const EveningCatalogue& c) {
    for (const auto& [gid, item] : c.items) {
        dofusdb.add("/items", gid,
                    {{"name", {{"fr", *item.name_fr}, {"en", *item.name_en}}}, {"level", *item.level}});
    }
    for (const auto& [id, map] : c.maps) {
        dofusdb.add("/map-positions", id,
                    {{"posX", *map.pos_x}, {"posY", *map.pos_y}, {"subAreaId", *map.sub_area_id}});
        if (map.sub_area_name)
            dofusdb.add("/subareas", *map.sub_area_id, {{"name", {{"fr", *map.sub_area_name}}}});
    }
}

}  // namespace tallywick::test
