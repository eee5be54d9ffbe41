// Stopping the service while DofusDB takes requests and never answers them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_dofusdb.h"
#include "tallywick/service/service.h"
#include "tallywick_test/threads.h"

namespace tallywick::service {
namespace {

using namespace std::chrono_literals;

// Polls pred every 20 ms on the calling thread. The last call after the deadline catches a
// condition that came true during the final sleep.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// One fight with a single player who loots one piece of gid, so the store holds an item for the
// service to look up.
recognition::FightRecord looting(std::int64_t gid) {
    recognition::FighterResult player;
    player.fighter_id = 1;
    player.name = "Ana";
    player.is_player = true;
    player.loot.push_back({gid, 1});
    recognition::FightRecord fight;
    fight.source_client = "test-host";
    fight.flow_label = "10.0.0.2:50000";
    fight.ended_at = 1000;
    fight.fighters = {player};
    return fight;
}

TEST(Shutdown, StopBreaksOffTheRequestsInFlightAndLeavesNoWorkerRunning) {
    test::FakeDofusDb dofusdb;
    test::Misbehaviours misbehaviours;  // released before the peer stops
    dofusdb.misbehave("/items", -1, misbehaviours.hang());
    dofusdb.misbehave("/map-positions", -1, misbehaviours.hang());
    storage::Store store(":memory:");
    store.add_fight(looting(311));

    TrackerService service(store, std::nullopt, "test-host");
    service.start();  // asks for item 311
    service.map_resolver().submit("tok", 1234);
    service.map_resolver().submit("tok", 1235);  // queued behind the hanging lookup
    // Both workers must be blocked inside a request before stop() is called, or the test would
    // only time the stopping of idle threads. The map count is 1, not 2, because 1235 waits its
    // turn.
    ASSERT_TRUE(eventually([&] { return dofusdb.targets("/items").size() == 1 && dofusdb.targets("/map-positions").size() == 1; }));

    const auto began = std::chrono::steady_clock::now();
    service.stop();
    // Well inside the requests' own time-outs and the old 5 s wait per worker.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(test::threads_named("item-resolver"), 0);
    EXPECT_EQ(test::threads_named("map-resolver"), 0);
    // Still one request after the stop: the queued 1235 is dropped, not sent while shutting down.
    // The broken-off 1234 leaves no row in the store either.
    EXPECT_EQ(dofusdb.targets("/map-positions").size(), 1u);
    EXPECT_TRUE(store.get_maps({1234, 1235}).empty());
}

}  // namespace
}  // namespace tallywick::service
