// Generated evenings of game traffic, read back through the capture spine and the fight tracker: the
// fights recovered must be exactly the generator's ground truth, field by field.
#include <gtest/gtest.h>

#include "tallywick/capture/capture.h"
#include "tallywick/recognition/fight_tracker.h"
#include "tallywick_test/temp_dir.h"
#include "tallywick_test/truth_checks.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::recognition {
namespace {

// The name becomes the last part of the GoogleTest name, so it must be unique and hold only
// letters, digits and underscores.
struct Variant {
    const char* name;
    trafficgen::Options options;
};

class GeneratedTraffic : public testing::TestWithParam<Variant> {};

TEST_P(GeneratedTraffic, TrackerRecoversTheGroundTruth) {
    const trafficgen::Scenario s = trafficgen::generate(GetParam().options);
    // With no fights generated, the size check and the loop below would pass without comparing
    // anything.
    ASSERT_FALSE(s.fights.empty());
    test::TempDir dir;
    const std::string path = dir.file("evening.pcap");
    trafficgen::write_pcap(s, path);

    // Declared before the tracker, whose callbacks hold it by reference, so it is destroyed after
    // the tracker.
    std::vector<FightRecord> fights;
    FightTracker tracker(
        [&fights](const FightRecord& r) { fights.push_back(r); }, "local", {},
        [&s](const std::vector<std::int64_t>& ids) {
            std::unordered_map<std::int64_t, bool> known;
            for (auto id : ids) {
                // Each id asked about gets an entry, true or false; unknown ids are not left out.
                known[id] = std::find(s.battlefield_maps.begin(), s.battlefield_maps.end(), id) != s.battlefield_maps.end();
            }
            return known;
        },
        // The map reported after a fight belongs to that connection's last fight.
        [&fights](const capture::Flow& flow, std::int64_t map_id) {
            // Searches backwards from the newest fight by flow label: with two clients, the last
            // fight in the list may belong to the other connection.
            const auto last = std::find_if(fights.rbegin(), fights.rend(),
                                           [&flow](const FightRecord& r) { return r.flow_label == flow.label(); });
            // Guards the write through last below. A failure returns from this lambda only, so the
            // replay goes on and the test still ends as failed.
            ASSERT_NE(last, fights.rend());
            last->map_id = map_id;
        });
    // What the map resolver would confirm from the first real map ids.
    tracker.adopt_map_token(s.map_token);
    // The checks below read the profile and the fights as soon as this call returns, so the
    // tracker must have received the messages by then.
    capture::replay_pcap(path, [&tracker](const capture::CapturedMessage& m) { tracker.handle(m); });

    EXPECT_EQ(tracker.profile().fight_result_token, s.fight_token);
    EXPECT_EQ(tracker.profile().results_field, s.results_field);
    // Stops the test when no path was learned, since the next two checks dereference it.
    ASSERT_TRUE(tracker.profile().rewards_path);
    EXPECT_EQ(tracker.profile().rewards_path->container_field, static_cast<std::uint64_t>(s.rewards_path.first));
    EXPECT_EQ(tracker.profile().rewards_path->group_field, static_cast<std::uint64_t>(s.rewards_path.second));

    // Fights are compared index by index, so the tracker must report them in the generator's
    // order, across connections too. A different count stops here, before either list is read past
    // its end.
    ASSERT_EQ(fights.size(), s.fights.size());
    for (std::size_t i = 0; i < fights.size(); ++i) {
        SCOPED_TRACE("fight " + std::to_string(i));
        const FightRecord& got = fights[i];
        const trafficgen::TruthFight& want = s.fights[i];
        EXPECT_EQ(got.flow_label, want.flow_label);
        EXPECT_NEAR(got.ended_at, want.ended_at, 1e-6);
        EXPECT_EQ(got.duration_s, want.duration_s);
        EXPECT_EQ(got.monsters, want.monsters);
        EXPECT_EQ(got.map_id, want.map_id);
        ASSERT_EQ(got.fighters.size(), want.fighters.size());
        for (std::size_t k = 0; k < got.fighters.size(); ++k) {
            SCOPED_TRACE("fighter " + std::to_string(k));
            test::expect_fighter_is(got.fighters[k], want.fighters[k]);
        }
    }
}

// The defaults leave the traffic in order: opts(1, 1, 1) asks for 14 fights from one client with
// no reordering or duplicates, while opts(7, 1, 2, true, 0.1, 0.1) turns on all three
// disturbances.
trafficgen::Options opts(std::uint32_t seed, int build, int clients, bool mid_stream = false, double reorder = 0,
                         double duplicate = 0) {
    trafficgen::Options o;
    o.seed = seed;
    o.build = build;
    o.fights = 14;
    o.clients = clients;
    o.mid_stream = mid_stream;
    o.reorder_rate = reorder;
    o.duplicate_rate = duplicate;
    return o;
}

// Ordinary messages of about 1 KB around the fights.
trafficgen::Options bulky(trafficgen::Options o) {
    o.bulk = 1100;
    return o;
}

// The first variants change only seed, build and client count; later ones add mid-stream starts,
// reordering, duplicates or bulk, so which variants fail narrows down the cause.
INSTANTIATE_TEST_SUITE_P(Evenings, GeneratedTraffic,
                         testing::Values(Variant{"build1", opts(1, 1, 1)}, Variant{"build2", opts(2, 2, 1)},
                                         Variant{"two_clients", opts(3, 1, 2)},
                                         Variant{"two_clients_build2", opts(4, 2, 2)},
                                         Variant{"mid_stream", opts(5, 1, 1, true)},
                                         Variant{"reordered_duplicated", opts(6, 2, 2, false, 0.05, 0.05)},
                                         Variant{"everything", opts(7, 1, 2, true, 0.1, 0.1)},
                                         Variant{"large_messages", bulky(opts(8, 2, 2, false, 0.05, 0))}),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallywick::recognition
