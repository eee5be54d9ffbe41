// The tracker service end to end: capture files into a real database, events, the stored profile.
#include "tallywick/service/service.h"

#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/common/log.h"
#include "tallywick_test/log_capture.h"
#include "tallywick_test/temp_dir.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::service {
namespace {

using testing::HasSubstr;

// No test reaches DofusDB: lookups go to a closed port on this machine and fail at once.
class Offline : public testing::Environment {
public:
    void SetUp() override { setenv("TALLYWICK_DOFUSDB_URL", "http://127.0.0.1:9", 1); }
};
const auto* const offline = testing::AddGlobalTestEnvironment(new Offline);

using test::LogCapture;

struct Evening {
    trafficgen::Scenario scenario;
    std::string path;
};

Evening evening(const test::TempDir& dir, std::uint32_t seed = 21, int fights = 6) {
    trafficgen::Options o;
    o.seed = seed;
    o.fights = fights;
    o.noise = 0.3;
    Evening e{trafficgen::generate(o), dir.file("evening.pcap")};
    trafficgen::write_pcap(e.scenario, e.path);
    return e;
}

TEST(TrackerService, ReplayTwiceStoresEachFightOnce) {
    test::TempDir dir;
    const Evening e = evening(dir);
    storage::Store store(dir.file("t.db"));
    TrackerService service(store, std::nullopt, "test-host");
    std::vector<ServiceEvent> events;
    service.add_listener([&events](const ServiceEvent& ev) { events.push_back(ev); });

    const ReplayResult first = service.replay(e.path);
    EXPECT_EQ(first.fights_ingested, static_cast<std::int64_t>(e.scenario.fights.size()));
    EXPECT_EQ(first.duplicates_skipped, 0);
    EXPECT_GT(first.capture.messages, 0u);
    const auto fight_events = std::count_if(events.begin(), events.end(), [](const ServiceEvent& ev) { return ev.type == "fight"; });
    EXPECT_EQ(fight_events, first.fights_ingested);
    ASSERT_FALSE(events.empty());
    const auto& detail = *events.front().fight;
    EXPECT_EQ(detail.source_client, "test-host");
    ASSERT_FALSE(detail.fighters.empty());
    EXPECT_EQ(detail.fighters.front().is_player, 1);  // players first

    events.clear();
    const ReplayResult second = service.replay(e.path);
    EXPECT_EQ(second.fights_ingested, 0);
    EXPECT_EQ(second.duplicates_skipped, first.fights_ingested);
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const ServiceEvent& ev) { return ev.type == "fight"; }));
    EXPECT_EQ(store.summary().fights, first.fights_ingested);

    // The learned profile is stored and restored by the next service on the same database.
    const auto stored = store.get_meta(PROFILE_KEY);
    ASSERT_TRUE(stored);
    EXPECT_THAT(*stored, HasSubstr("\"token\": \"" + e.scenario.fight_token + "\""));
    LogCapture logs;
    TrackerService again(store);
    EXPECT_EQ(again.with_tracker([](recognition::FightTracker& t) { return t.profile().fight_result_token; }),
              e.scenario.fight_token);
    EXPECT_THAT(logs.text(), HasSubstr("Restored protocol profile: token='" + e.scenario.fight_token + "'"));
}

TEST(TrackerService, MapsFromThePreScanAndFightUpdatedEvents) {
    test::TempDir dir;
    const Evening e = evening(dir, 22, 6);
    storage::Store store(dir.file("t.db"));
    // The map ids the evening announces are already cached: the pre-scan confirms the map token from
    // the cache without any lookup.
    std::vector<storage::MapInfo> maps;
    for (const auto& f : e.scenario.fights) {
        if (f.map_id) maps.push_back(storage::MapInfo{*f.map_id, 3, -7, 42, std::nullopt});
    }
    for (auto id : e.scenario.battlefield_maps) maps.push_back(storage::MapInfo{id, 0, 0, storage::COMBAT_SUB_AREA_ID, std::nullopt});
    ASSERT_FALSE(maps.empty());
    store.upsert_maps(maps);

    TrackerService service(store);
    std::vector<ServiceEvent> events;
    service.add_listener([&events](const ServiceEvent& ev) { events.push_back(ev); });
    service.replay(e.path);
    EXPECT_EQ(service.with_tracker([](recognition::FightTracker& t) { return t.profile().map_token; }), e.scenario.map_token);

    std::size_t with_map = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].type == "fight") {
            EXPECT_FALSE(events[i].fight->map_label) << "a new fight has no map yet";
        }
        if (events[i].type == "fight_updated") {
            ASSERT_TRUE(events[i].fight->map_id);
            ++with_map;
        }
    }
    const auto expected = std::count_if(e.scenario.fights.begin(), e.scenario.fights.end(),
                                        [](const trafficgen::TruthFight& f) { return f.map_id.has_value(); });
    EXPECT_EQ(with_map, static_cast<std::size_t>(expected));
    // Stored fights carry the truth's maps.
    const auto rows = store.list_fights(std::nullopt, 100);
    ASSERT_EQ(rows.size(), e.scenario.fights.size());
    for (const auto& truth : e.scenario.fights) {
        const bool found = std::any_of(rows.begin(), rows.end(), [&truth](const storage::FightRow& r) {
            return std::abs(r.ended_at - truth.ended_at) < 1e-6 && r.map_id == truth.map_id;
        });
        EXPECT_TRUE(found) << truth.ended_at;
    }
}

TEST(TrackerService, WithoutAConfirmedMapTokenFightsHaveNoMap) {
    test::TempDir dir;
    const Evening e = evening(dir, 23, 4);
    storage::Store store(dir.file("t.db"));
    TrackerService service(store);
    service.replay(e.path);
    for (const auto& row : store.list_fights(std::nullopt, 100)) EXPECT_FALSE(row.map_id);
}

TEST(TrackerService, AFailingListenerDoesNotStopTheNext) {
    LogCapture logs;
    storage::Store store(":memory:");
    TrackerService service(store);
    int reached = 0;
    service.add_listener([](const ServiceEvent&) { throw std::runtime_error("window gone"); });
    const auto second = service.add_listener([&reached](const ServiceEvent&) { ++reached; });
    service.publish(ServiceEvent{"items_resolved", std::nullopt, {1, 2}});
    EXPECT_EQ(reached, 1);
    EXPECT_THAT(logs.text(), HasSubstr("ERROR   tallywick.service: listener failed on 'items_resolved' event"));
    EXPECT_THAT(logs.text(), HasSubstr("window gone"));
    service.remove_listener(second);
    service.publish(ServiceEvent{"items_resolved", std::nullopt, {}});
    EXPECT_EQ(reached, 1);
}

TEST(TrackerService, StoredProfiles) {
    struct Case {
        const char* stored;
        std::optional<std::string> token;
        const char* log;
    } cases[] = {
        {"not json", std::nullopt, "Stored protocol profile is unreadable; relearning"},
        {R"({"token": null, "results_field": null, "rewards_path": null, "map_token": "wnfr"})", std::nullopt, ""},
        {R"({"token": "zho", "results_field": 5, "rewards_path": [4, 2], "map_token": null})", "zho",
         "Restored protocol profile: token='zho'"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        storage::Store store(":memory:");
        store.set_meta(PROFILE_KEY, c.stored);
        TrackerService service(store);
        const auto profile = service.with_tracker([](recognition::FightTracker& t) { return t.profile(); });
        EXPECT_EQ(profile.fight_result_token, c.token) << c.stored;
        EXPECT_FALSE(profile.map_token) << c.stored;  // a profile without a token is ignored whole
        if (*c.log) {
            EXPECT_THAT(logs.text(), HasSubstr(c.log));
        } else {
            EXPECT_EQ(logs.text(), "");
        }
    }
}

TEST(TrackerService, StatusAndCaptureErrors) {
    storage::Store store(":memory:");
    TrackerService service(store, "no-such-interface0");
    ServiceStatus s = service.status();
    EXPECT_FALSE(s.capturing);
    EXPECT_FALSE(s.capture);
    EXPECT_FALSE(s.capture_error);
    EXPECT_FALSE(s.storage_error);
    EXPECT_TRUE(s.to_json()["storage_error"].is_null());
    EXPECT_GE(s.uptime_s, 0);
    EXPECT_EQ(s.database, ":memory:");
    EXPECT_EQ(s.fights, 0);
    EXPECT_TRUE(s.to_json()["capture"].is_null());

    EXPECT_THROW(service.start_capture(), capture::CaptureError);
    s = service.status();
    EXPECT_FALSE(s.capturing);
    ASSERT_TRUE(s.capture_error);
    EXPECT_THAT(*s.capture_error, HasSubstr("no-such-interface0"));

    service.iface = "lo";
    try {
        service.start_capture();
    } catch (const capture::CaptureError& e) {
        GTEST_SKIP() << "live capture on lo is refused here: " << e.what();
    }
    s = service.status();
    EXPECT_TRUE(s.capturing);
    EXPECT_FALSE(s.capture_error);
    EXPECT_TRUE(s.capture);
    service.start_capture();  // already capturing: nothing happens
    service.stop_capture();
    EXPECT_FALSE(service.status().capturing);
}

}  // namespace
}  // namespace tallywick::service
