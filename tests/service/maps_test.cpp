#include "tallywick/service/maps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "fake_dofusdb.h"

namespace tallywick::service {
namespace {

using namespace std::chrono_literals;
using storage::MapInfo;

// Part of a target that is compared as a whole string, so order and encoding count. Position
// requests carry no such field list.
const std::string SUBAREA_FIELDS = "&%24select%5B%5D=id&%24select%5B%5D=name";

std::string positions_target(const std::vector<std::int64_t>& ids) { return "/map-positions?" + test::id_params(ids); }

// Without a name the record is what a map with coordinates looks like, or one whose sub-area
// lookup failed.
MapInfo map(std::int64_t id, std::int64_t x, std::int64_t y, std::int64_t sub_area,
            std::optional<std::string> sub_area_name = std::nullopt) {
    MapInfo info;
    info.map_id = id;
    info.pos_x = x;
    info.pos_y = y;
    info.sub_area_id = sub_area;
    info.sub_area_name = std::move(sub_area_name);
    return info;
}

class Maps : public testing::Test {
protected:
    // 1001 and 1002 have coordinates. 2000 lies at 0,0 in a sub-area the server can name, and 3000
    // at 0,0 in the combat sub-area. Ids such as 77 or 90 to 94 are left out on purpose, to serve
    // as misses.
    Maps() {
        dofusdb_.add("/map-positions", 1001, {{"posX", -30}, {"posY", -54}, {"subAreaId", 5}});
        dofusdb_.add("/map-positions", 1002, {{"posX", 4}, {"posY", 0}, {"subAreaId", 5}});
        dofusdb_.add("/map-positions", 2000, {{"posX", 0}, {"posY", 0}, {"subAreaId", 42}});
        dofusdb_.add("/map-positions", 3000, {{"posX", 0}, {"posY", 0}, {"subAreaId", storage::COMBAT_SUB_AREA_ID}});
        dofusdb_.add("/subareas", 42, {{"name", {{"fr", "Souterrains"}, {"en", "Tunnels"}}}});
    }

    // What the resolver reported; read once it is stopped.
    std::vector<std::string> confirmed_;
    std::vector<std::string> lost_;
    test::FakeDofusDb dofusdb_;
    test::CapturedLog log_;
    service::HttpClient client_{{.connect_timeout = 1s, .transfer_timeout = 1s}};
    storage::Store store_{":memory:"};
    // Lets the worker handle what was queued, then stops it.
    void finish() {
        EXPECT_TRUE(resolver_.wait_idle(10s));
        resolver_.stop();
    }

    // Declared last and so destroyed first: its callbacks write to confirmed_ and lost_, and its
    // worker uses store_, so all of these must outlive it.
    MapResolver resolver_{store_, [this](const std::string& token) { confirmed_.push_back(token); },
                          [this](const std::string& token) { lost_.push_back(token); }, 1s};
};

TEST_F(Maps, NoIdsAreAnAnswerWithoutARequest) {
    const MapLookup lookup = maps::lookup_maps({}, &client_);
    EXPECT_TRUE(lookup.answered);
    EXPECT_TRUE(lookup.maps.empty());
    EXPECT_TRUE(dofusdb_.targets("/map-positions").empty());
}

TEST_F(Maps, OnlyMapsWithoutCoordinatesAreNamedAfterTheirSubArea) {
    const MapLookup lookup = maps::lookup_maps({2000, 1001, 2000}, &client_);

    EXPECT_TRUE(lookup.answered);
    // The repeated 2000 is asked once and the maps come back ascending. 1001 keeps its sub-area id
    // 5 without a name, so 42 is the one sub-area requested.
    EXPECT_EQ(lookup.maps, (std::vector<MapInfo>{map(1001, -30, -54, 5), map(2000, 0, 0, 42, "Souterrains")}));
    EXPECT_EQ(dofusdb_.targets("/map-positions"), std::vector<std::string>{positions_target({1001, 2000})});
    EXPECT_EQ(dofusdb_.targets("/subareas"), std::vector<std::string>{"/subareas?" + test::id_params({42}) + SUBAREA_FIELDS});

    EXPECT_EQ(maps::fetch_maps({1002}, &client_).size(), 1u);
    EXPECT_EQ(dofusdb_.targets("/subareas").size(), 1u);  // [4,0] has coordinates: nothing more asked
}

// The difference matters to the resolver: an answer without the map counts against a token, while
// no answer leaves it as it was.
TEST_F(Maps, AFailedRequestIsNoAnswerButAnUnknownIdIs) {
    struct Case {
        std::string name;
        test::FakeDofusDb::Misbehaviour answer;
        bool answered;
        int warnings;
    };
    // The last case both warns and counts as answered: the server did reply, but with an entry
    // that cannot be read.
    const std::vector<Case> cases = {
        {"error status", [](httplib::Response& res) { res.status = 503; }, false, 1},
        {"not JSON", [](httplib::Response& res) { res.set_content("oops", "text/plain"); }, false, 1},
        {"empty data", [](httplib::Response& res) { res.set_content(R"({"data":[]})", "application/json"); }, true, 0},
        {"no data", [](httplib::Response& res) { res.set_content("{}", "application/json"); }, true, 0},
        {"entry without id", [](httplib::Response& res) { res.set_content(R"({"data":[{"posX":1}]})", "application/json"); },
         true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeDofusDb dofusdb;
        test::CapturedLog log;
        // Destroyed before the peer, so the peer need not wait out its idle connection.
        service::HttpClient client({.connect_timeout = 1s, .transfer_timeout = 1s});
        // Set on this case's own server, so one case's misbehaviour does not reach the next.
        dofusdb.misbehave("/map-positions", -1, c.answer);

        const MapLookup lookup = maps::lookup_maps({7}, &client);
        EXPECT_EQ(lookup.answered, c.answered);
        EXPECT_TRUE(lookup.maps.empty());
        EXPECT_EQ(log.count("WARNING"), c.warnings);
        EXPECT_EQ(log.count("WARNING tallywick.maps: DofusDB map lookup failed for 1 ids: "), c.warnings);
    }
}

// The position request succeeded, so the lookup still counts as answered and the map is kept. Just
// the name is missing, under a warning of its own.
TEST_F(Maps, AFailedSubAreaLookupLeavesTheMapUnnamed) {
    dofusdb_.misbehave("/subareas", -1, [](httplib::Response& res) { res.status = 500; });
    const MapLookup lookup = maps::lookup_maps({2000}, &client_);
    EXPECT_TRUE(lookup.answered);
    // An assertion, because the next line indexes the list.
    ASSERT_EQ(lookup.maps.size(), 1u);
    EXPECT_EQ(lookup.maps[0].sub_area_name, std::nullopt);
    EXPECT_EQ(log_.count("WARNING tallywick.maps: DofusDB subarea lookup failed: "), 1);
}

TEST_F(Maps, ADecoyIsRejectedAndTheFirstTokenWithAWorldMapConfirmed) {
    resolver_.start();
    resolver_.submit("decoy", 77);    // DofusDB knows no map 77
    resolver_.submit("decoy", 1001);  // rejected by then, or skipped by the worker: never asked
    resolver_.submit("real", 1001);
    resolver_.submit("real", 1002);   // already confirmed: no second report
    finish();

    EXPECT_EQ(confirmed_, std::vector<std::string>{"real"});
    EXPECT_TRUE(lost_.empty());
    // Ids are asked one at a time in the order submitted. 1002 is looked up although its token is
    // already confirmed, which is how later misses come to be noticed.
    EXPECT_EQ(dofusdb_.targets("/map-positions"),
              (std::vector<std::string>{positions_target({77}), positions_target({1001}), positions_target({1002})}));
    EXPECT_EQ(store_.get_maps({1001, 1002}).size(), 2u);

    resolver_.start();
    resolver_.submit("decoy", 1002);  // dropped at once
    finish();
    EXPECT_EQ(dofusdb_.targets("/map-positions").size(), 3u);
}

TEST_F(Maps, AnUnreachableApiDecidesNothing) {
    for (const int attempt : {0, 1}) {
        // Fails the first two position requests, counted from 0; the third gets a normal answer.
        dofusdb_.misbehave("/map-positions", attempt, [](httplib::Response& res) { res.status = 503; });
    }
    resolver_.start();
    resolver_.submit("tok", 1001);
    resolver_.submit("tok", 1001);
    finish();
    EXPECT_TRUE(confirmed_.empty());
    // The same pair submitted twice is asked twice: a failed lookup is not remembered as a result.
    EXPECT_EQ(log_.count("WARNING tallywick.maps: DofusDB map lookup failed for 1 ids: HTTP status 503"), 2);
    EXPECT_EQ(log_.count("DEBUG   tallywick.maps: no answer from DofusDB for map 1001; leaving 'tok' open"), 2);

    resolver_.start();
    resolver_.submit("tok", 1001);  // still a candidate
    finish();
    EXPECT_EQ(confirmed_, std::vector<std::string>{"tok"});
    EXPECT_TRUE(lost_.empty());
}

TEST_F(Maps, AConfirmedTokenIsLostOnItsThirdMissInARow) {
    resolver_.start();
    // 1001 confirms the token, 90 and 91 are two misses, 1002 clears the count, and 92 and 93 are
    // two misses again.
    for (const std::int64_t value : {1001, 90, 91, 1002, 92, 93}) resolver_.submit("tok", value);
    finish();
    EXPECT_EQ(confirmed_, std::vector<std::string>{"tok"});
    EXPECT_TRUE(lost_.empty());  // the real map 1002 set the count back after two misses

    resolver_.start();
    // The third miss after 92 and 93, so the count has outlasted the stop and start in between.
    resolver_.submit("tok", 94);
    resolver_.submit("tok", 2000);  // lost and rejected: never asked
    finish();
    EXPECT_EQ(lost_, std::vector<std::string>{"tok"});
    EXPECT_EQ(log_.count("WARNING tallywick.maps: Map token 'tok' stopped resolving after 3 attempts; relearning"), 1);
    // 2000 is on the server, so a lookup for it would show up here as the last request.
    EXPECT_EQ(dofusdb_.targets("/map-positions").back(), positions_target({94}));
}

// A combat map is a real map that says nothing of its token: it neither confirms nor rejects.
TEST_F(Maps, ACombatMapDecidesNothing) {
    // Put in the store before the start, so that map 50 is known without the server, which has no
    // such map.
    store_.upsert_maps({map(50, 0, 0, storage::COMBAT_SUB_AREA_ID)});
    resolver_.start();
    resolver_.submit("tok", 50);    // from the cache: no request
    resolver_.submit("tok", 3000);  // from DofusDB: stored
    finish();
    EXPECT_TRUE(confirmed_.empty());
    EXPECT_EQ(dofusdb_.targets("/map-positions"), std::vector<std::string>{positions_target({3000})});
    EXPECT_TRUE(store_.get_maps({3000}).at(3000).is_battlefield());

    resolver_.start();
    // Confirmation now shows that the two combat maps had not rejected the token.
    resolver_.submit("tok", 1001);
    finish();
    EXPECT_EQ(confirmed_, std::vector<std::string>{"tok"});
}

TEST_F(Maps, AWorldMapInTheCacheConfirmsWithoutARequest) {
    store_.upsert_maps({map(1001, -30, -54, 5)});
    resolver_.start();
    resolver_.submit("tok", 1001);
    finish();
    EXPECT_EQ(confirmed_, std::vector<std::string>{"tok"});
    // The server knows 1001 too, so the absence of a request shows that the stored map was enough.
    EXPECT_TRUE(dofusdb_.targets("/map-positions").empty());
}

}  // namespace
}  // namespace tallywick::service
