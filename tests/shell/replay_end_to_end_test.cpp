// `tallywick replay` of a generated evening, DofusDB played by a stand-in on 127.0.0.1: afterwards the
// database holds the generator's ground truth, each fight once, with the map it was left for, the maps
// placed and the items named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "evening_catalogue.h"
#include "tallywick/storage/store.h"
#include "tallywick_binary.h"
#include "tallywick_test/temp_dir.h"
#include "tallywick_test/truth_checks.h"
#include "trafficgen/trafficgen.h"

namespace tallywick {
namespace {

using testing::HasSubstr;
using testing::Not;

struct Evening {
    trafficgen::Scenario scenario;
    std::string capture;
};

Evening evening(const test::TempDir& dir) {
    trafficgen::Options o;
    o.seed = 57;
    o.fights = 12;
    o.clients = 2;
    o.noise = 0.5;
    Evening e{trafficgen::generate(o), dir.file("evening.pcap")};
    trafficgen::write_pcap(e.scenario, e.capture);
    return e;
}

// The stored fight with the truth's connection and end time; fails the test unless there is exactly one.
std::optional<storage::FightDetail> stored_copy(storage::Store& store,
                                                const std::vector<storage::FightRow>& rows,
                                                const trafficgen::TruthFight& truth) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) {
        if (row.flow_label == truth.flow_label && std::abs(row.ended_at - truth.ended_at) < 1e-6)
            ids.push_back(row.id);
    }
    EXPECT_EQ(ids.size(), 1u) << "copies of the fight that ended at " << std::fixed << truth.ended_at;
    if (ids.empty()) return std::nullopt;
    return store.fight_detail(ids.front());
}

void expect_fighters(const storage::FightDetail& got, const trafficgen::TruthFight& want) {
    // Stored fighters come players first, each group in the result's order.
    std::vector<trafficgen::TruthFighter> order = want.fighters;
    std::stable_partition(order.begin(), order.end(), [](const auto& f) { return f.is_player; });
    ASSERT_EQ(got.fighters.size(), order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        SCOPED_TRACE("fighter " + std::to_string(k));
        test::expect_fighter_is(got.fighters[k], order[k], test::NameAt::stored);
    }
}

// The fights after which the client is shown an arena again before it goes back to the world: the
// map tests mean something only with some.
long fights_shown_an_arena(const trafficgen::Scenario& s) {
    return std::count_if(s.fights.begin(), s.fights.end(), [&s](const auto& fight) {
        return std::any_of(s.messages.begin(), s.messages.end(), [&](const trafficgen::ExpectedMessage& m) {
            const auto id = recognition::detect_map_id(m.payload);
            return m.token == s.map_token && m.flow_label == fight.flow_label &&
                   m.timestamp > fight.ended_at && m.timestamp <= fight.ended_at + 5 && id &&
                   std::count(s.battlefield_maps.begin(), s.battlefield_maps.end(),
                              static_cast<std::int64_t>(*id));
        });
    });
}

// The evening, DofusDB knowing everything in it, and the database after one `replay` of it.
class ReplayEndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        // The evening must exercise what the tests check.
        ASSERT_GE(s.fights.size(), 8u);
        ASSERT_GE(std::count_if(s.fights.begin(), s.fights.end(),
                                [](const auto& f) { return f.map_id.has_value(); }),
                  4);
        ASSERT_FALSE(known.items.empty());
        test::serve(dofusdb, known);
        first = replay();
        ASSERT_EQ(first.exit_code(), 0) << first.output;
    }

    // Each fight of the evening stored with the world map it was left for, labelled, and that map
    // cached as DofusDB has it.
    void expect_maps(const trafficgen::Scenario& evening, const test::EveningCatalogue& catalogue) {
        storage::Store store(db);
        const auto rows = store.list_fights(std::nullopt, 1000);
        std::vector<std::int64_t> attached;
        for (std::size_t i = 0; i < evening.fights.size(); ++i) {
            const trafficgen::TruthFight& truth = evening.fights[i];
            SCOPED_TRACE("fight " + std::to_string(i));
            const auto got = stored_copy(store, rows, truth);
            if (!got) continue;
            // The world map the client went back to, not the arena it may have been shown first.
            EXPECT_EQ(got->map_id, truth.map_id);
            if (!truth.map_id) continue;
            attached.push_back(*truth.map_id);
            const storage::MapInfo& place = catalogue.maps.at(*truth.map_id);
            const std::string label = place.sub_area_name ? *place.sub_area_name
                                                          : "[" + std::to_string(*place.pos_x) + "," +
                                                                std::to_string(*place.pos_y) + "]";
            EXPECT_EQ(got->map_label, label);
        }
        const auto cached = store.get_maps(attached);
        for (const std::int64_t id : attached) {
            const auto found = cached.find(id);
            EXPECT_TRUE(found != cached.end() && found->second == catalogue.maps.at(id))
                << "map " << id << " is not cached as DofusDB has it";
        }
    }

    // DofusDB taught a later evening too; what it knows of both. A map both announce keeps its first place.
    test::EveningCatalogue serve_also(const trafficgen::Scenario& later) {
        test::EveningCatalogue both = known;
        const test::EveningCatalogue more = test::catalogue_of(later);
        test::EveningCatalogue added;
        for (const auto& [id, map] : more.maps)
            if (!both.maps.count(id)) both.maps[id] = added.maps[id] = map;
        for (const auto& [gid, item] : more.items)
            if (!both.items.count(gid)) both.items[gid] = added.items[gid] = item;
        test::serve(dofusdb, added);
        return both;
    }

    test::Finished replay() {
        return test::run_tallywick(home, {"replay", e.capture, "--db", db}, dofusdb.base_url());
    }

    test::TempDir home;
    const Evening e = evening(home);
    const trafficgen::Scenario& s = e.scenario;
    const test::EveningCatalogue known = test::catalogue_of(s);
    test::FakeDofusDb dofusdb;
    const std::string db = home.file("t.db");
    test::Finished first;
};

TEST_F(ReplayEndToEnd, StoresEachFightOfTheTruthOnceAndNamesItsItems) {
    const std::string n = std::to_string(s.fights.size());
    EXPECT_THAT(first.output, HasSubstr("\n" + n + " fights ingested, 0 already known\n"));
    {
        storage::Store store(db);
        const auto rows = store.list_fights(std::nullopt, 1000);
        EXPECT_EQ(rows.size(), s.fights.size());
        for (std::size_t i = 0; i < s.fights.size(); ++i) {
            const trafficgen::TruthFight& truth = s.fights[i];
            SCOPED_TRACE("fight " + std::to_string(i));
            const auto got = stored_copy(store, rows, truth);
            if (!got) continue;
            EXPECT_EQ(got->duration_s, truth.duration_s);
            EXPECT_EQ(got->monsters, truth.monsters);
            expect_fighters(*got, truth);
        }
        // Named by the item resolver during the replay or by the pass after it, whichever got there.
        std::vector<std::int64_t> gids;
        for (const auto& [gid, item] : known.items) gids.push_back(gid);
        const auto items = store.get_items(gids);
        EXPECT_EQ(items.size(), known.items.size());
        for (const auto& [gid, item] : items) EXPECT_EQ(item, known.items.at(gid));
        EXPECT_TRUE(store.missing_item_gids().empty());
    }

    const auto item_requests = dofusdb.targets("/items").size();
    const test::Finished second = replay();
    EXPECT_EQ(second.exit_code(), 0) << second.output;
    EXPECT_THAT(second.output, HasSubstr("\n0 fights ingested, " + n + " already known\n"));
    EXPECT_THAT(second.output, Not(HasSubstr("item names")));
    // Every item has its name already: nothing is asked again.
    EXPECT_EQ(dofusdb.targets("/items").size(), item_requests);
    storage::Store store(db);
    EXPECT_EQ(store.summary().fights, static_cast<std::int64_t>(s.fights.size()));
}

TEST_F(ReplayEndToEnd, AttachesThePlacedMapEachFightWasLeftFor) {
    ASSERT_GT(fights_shown_an_arena(s), 0);
    expect_maps(s, known);
}

// A second evening replayed into the same database: the map message is known by then, and the maps of
// the new evening must still be placed and its arenas told apart.
TEST_F(ReplayEndToEnd, PlacesTheMapsOfALaterEveningToo) {
    trafficgen::Options o;
    o.seed = 58;
    o.fights = 12;
    o.clients = 2;
    o.noise = 0.5;
    o.start_time += 86400;
    const trafficgen::Scenario later = trafficgen::generate(o);
    ASSERT_EQ(later.map_token, s.map_token);
    ASSERT_GT(fights_shown_an_arena(later), 0);
    const std::string capture = home.file("later.pcap");
    trafficgen::write_pcap(later, capture);
    const test::EveningCatalogue both = serve_also(later);

    const test::Finished second = test::run_tallywick(home, {"replay", capture, "--db", db}, dofusdb.base_url());
    ASSERT_EQ(second.exit_code(), 0) << second.output;
    SCOPED_TRACE(second.output);
    expect_maps(later, both);
}

// A map token that the database holds from damaged bytes, which no later capture uses: the token the
// later capture's map message carries, confirmed by DofusDB, replaces it.
TEST_F(ReplayEndToEnd, AStoredMapTokenThatTheCaptureNeverUsesGivesWayToAConfirmedOne) {
    {
        storage::Store store(db);
        auto profile = nlohmann::json::parse(*store.get_meta("protocol_profile"));
        ASSERT_EQ(profile["map_token"], s.map_token);
        profile["map_token"] = "zy}";
        store.set_meta("protocol_profile", profile.dump());
    }
    trafficgen::Options o;
    o.seed = 59;
    o.fights = 8;
    o.clients = 1;
    o.start_time += 86400;
    const trafficgen::Scenario later = trafficgen::generate(o);
    ASSERT_EQ(later.map_token, s.map_token);
    const std::string capture = home.file("later.pcap");
    trafficgen::write_pcap(later, capture);
    const test::EveningCatalogue both = serve_also(later);

    const test::Finished second = test::run_tallywick(home, {"replay", capture, "--db", db}, dofusdb.base_url());
    ASSERT_EQ(second.exit_code(), 0) << second.output;
    EXPECT_THAT(second.output, HasSubstr("Map token 'zy}' does not occur in " + capture + "; '" + s.map_token +
                                         "', confirmed by DofusDB, replaces it"));
    expect_maps(later, both);
    storage::Store store(db);
    EXPECT_EQ(nlohmann::json::parse(*store.get_meta("protocol_profile"))["map_token"], s.map_token);
}

}  // namespace
}  // namespace tallywick
