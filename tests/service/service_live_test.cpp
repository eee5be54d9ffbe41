// The tracker service capturing live on the loopback interface while the generator plays an evening
// on 127.0.0.1:5555: what the capture survives.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/service/service.h"
#include "tallywick_test/temp_dir.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::service {
namespace {

class Offline : public testing::Environment {
public:
    void SetUp() override { setenv("TALLYWICK_DOFUSDB_URL", "http://127.0.0.1:9", 1); }
};
const auto* const offline = testing::AddGlobalTestEnvironment(new Offline);

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

trafficgen::Scenario evening(std::uint32_t seed, int fights) {
    trafficgen::Options o;
    o.seed = seed;
    o.fights = fights;
    o.noise = 0.2;
    o.login = false;
    return trafficgen::generate(o);
}

void play(const trafficgen::Scenario& scenario) {
    trafficgen::SendOptions options;
    options.speed = 100;
    options.max_gap_s = 1;
    trafficgen::send_scenario(scenario, options);
}

// The profile the tracker would learn from the first fight with drops, stored beforehand so that the
// first fight needs no write besides its own.
void store_profile(storage::Store& store, const trafficgen::Scenario& s) {
    recognition::ProtocolProfile profile;
    profile.fight_result_token = s.fight_token;
    profile.results_field = s.results_field;
    profile.rewards_path = recognition::RewardsPath{static_cast<std::uint64_t>(s.rewards_path.first),
                                                    static_cast<std::uint64_t>(s.rewards_path.second)};
    store.set_meta(PROFILE_KEY, profile.to_json());
}

std::int64_t fights_seen(TrackerService& service) {
    return service.with_tracker([](recognition::FightTracker& t) { return t.fights_seen(); });
}

// Another recorder holds the write lock for longer than the busy time-out while fights arrive: the
// capture goes on, the error shows, and every fight is stored once the lock is let go.
TEST(TrackerServiceLive, FightsWaitForAWriteLockHeldPastTheBusyTimeOut) {
    test::TempDir dir;
    const std::string db = dir.file("tallywick.db");
    const trafficgen::Scenario scenario = evening(41, 4);
    const auto expected = static_cast<std::int64_t>(scenario.fights.size());
    ASSERT_GT(expected, 1);
    storage::Store store(db);
    store_profile(store, scenario);
    TrackerService service(store, "lo", "test-host");
    service.start();
    try {
        service.start_capture();
    } catch (const capture::CaptureError& e) {
        GTEST_SKIP() << "live capture on lo is refused here: " << e.what();
    }

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    play(scenario);
    ASSERT_TRUE(eventually([&] { return fights_seen(service) == expected; }, std::chrono::seconds(60)));
    ASSERT_TRUE(eventually([&] { return service.status().fights_waiting == expected; }, std::chrono::seconds(30)));
    ServiceStatus s = service.status();
    EXPECT_TRUE(s.capturing);
    ASSERT_TRUE(s.storage_error);
    EXPECT_THAT(*s.storage_error, testing::HasSubstr("locked"));
    EXPECT_EQ(store.summary().fights, 0);

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(eventually([&] { return store.summary().fights == expected; }, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return !service.status().storage_error; }, std::chrono::seconds(10)));
    s = service.status();
    EXPECT_EQ(s.fights_waiting, 0);
    EXPECT_EQ(s.fights_ingested, expected);
    EXPECT_TRUE(s.capturing);
    // In arrival order, each once.
    const auto rows = store.list_fights(std::nullopt, 100);
    ASSERT_EQ(rows.size(), scenario.fights.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::int64_t kamas = 0;
        for (const auto& f : scenario.fights[i].fighters) kamas += f.kamas;
        EXPECT_EQ(rows[rows.size() - 1 - i].kamas, kamas) << i;
    }
    service.stop();
}

// A listener that stops capture from inside its callback: the capture ends, the process goes on, and
// capture can be started again.
TEST(TrackerServiceLive, AListenerStopsCaptureFromItsCallback) {
    test::TempDir dir;
    const trafficgen::Scenario scenario = evening(42, 3);
    storage::Store store(dir.file("tallywick.db"));
    store_profile(store, scenario);
    TrackerService service(store, "lo", "test-host");
    std::atomic<int> fights{0};
    service.add_listener([&](const ServiceEvent& e) {
        if (e.type != service::EventType::fight) return;
        ++fights;
        service.stop_capture();
    });
    try {
        service.start_capture();
    } catch (const capture::CaptureError& e) {
        GTEST_SKIP() << "live capture on lo is refused here: " << e.what();
    }
    play(scenario);
    ASSERT_TRUE(eventually([&] { return fights.load() >= 1 && !service.status().capturing; }, std::chrono::seconds(30)));
    EXPECT_EQ(store.summary().fights, fights.load());

    service.start_capture();
    EXPECT_TRUE(service.status().capturing);
    service.stop_capture();
    EXPECT_FALSE(service.status().capturing);
    service.stop();
}

}  // namespace
}  // namespace tallywick::service
