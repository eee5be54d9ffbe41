// Generated evenings of game traffic, replayed through the capture spine and the fight tracker into a
// store: what the ledger bills each client and what the totals give each fighter must be the
// generator's ground truth, merged per identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tallywick/capture/capture.h"
#include "tallywick/recognition/fight_tracker.h"
#include "tallywick/storage/roles.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::storage {
namespace {

// identity -> item id -> quantity
using Haul = std::map<std::string, std::map<std::int64_t, std::int64_t>>;

std::string identity(const trafficgen::TruthFighter& f) {
    return f.name && !f.name->empty() ? *f.name : "#" + std::to_string(f.fighter_id);
}

struct Variant {
    const char* name;
    trafficgen::Options options;
};

class AccountsOverGeneratedTraffic : public testing::TestWithParam<Variant> {};

TEST_P(AccountsOverGeneratedTraffic, OwedItemsAreTheGroundTruthPerClient) {
    const trafficgen::Scenario s = trafficgen::generate(GetParam().options);
    ASSERT_FALSE(s.fights.empty());
    test::TempDir dir;
    const std::string path = dir.file("evening.pcap");
    trafficgen::write_pcap(s, path);

    Store store(":memory:");
    const std::int64_t session = store.start_session("generated");
    std::size_t stored = 0;
    recognition::FightTracker tracker([&](const recognition::FightRecord& r) {
        if (store.add_fight(r, session)) ++stored;
    });
    capture::replay_pcap(path, [&tracker](const capture::CapturedMessage& m) { tracker.handle(m); });
    roles::apply_inference(store);
    ASSERT_EQ(stored, s.fights.size());

    Haul players, everyone;
    for (const auto& fight : s.fights) {
        for (const auto& f : fight.fighters) {
            for (const auto& [gid, quantity] : f.loot) {
                everyone[identity(f)][gid] += quantity;
                if (f.is_player) players[identity(f)][gid] += quantity;
            }
        }
    }

    // The totals know no roles: every fighter's haul.
    Haul pivot;
    for (const auto& item : store.totals(session).items)
        for (const auto& [who, quantity] : item.per_player) pivot[who][item.gid] += quantity;
    EXPECT_EQ(pivot, everyone);

    // The user's character, as inferred, is in every fight of its connection.
    const auto self = store.ledger().self;
    ASSERT_FALSE(self.empty()) << "the user's character was not recognised";
    for (const auto& name : self) {
        bool everywhere_on_a_flow = false;
        for (const auto& flow : s.flows) {
            bool on_flow = false, always = true;
            for (const auto& fight : s.fights) {
                if (fight.flow_label != flow.label) continue;
                on_flow = true;
                bool present = false;
                for (const auto& f : fight.fighters) present = present || (f.is_player && f.name == name);
                always = always && present;
            }
            everywhere_on_a_flow = everywhere_on_a_flow || (on_flow && always);
        }
        EXPECT_TRUE(everywhere_on_a_flow) << name;
    }

    // The ledger bills every player but the user's own characters; an excluded item moves from owed to
    // kept and is still counted once.
    for (const auto& [who, haul] : players) {
        if (std::find(self.begin(), self.end(), who) == self.end()) {
            store.set_item_excluded(haul.begin()->first);
            break;
        }
    }
    ASSERT_EQ(store.item_exclusions().size(), 1u);
    for (const auto& scope : {std::optional<std::int64_t>(session), std::optional<std::int64_t>()}) {
        const LedgerRecord ledger = store.ledger(scope);
        Haul want = players;
        for (const auto& self : ledger.self) want.erase(self);
        Haul billed;
        for (const auto& c : ledger.clients) {
            auto& haul = billed[c.name];
            for (const auto& line : c.items) haul[line.gid] += line.quantity;
            for (const auto& line : c.kept) haul[line.gid] += line.quantity;
        }
        // A client who looted nothing is listed with nothing owed.
        for (auto it = billed.begin(); it != billed.end();) it = it->second.empty() ? billed.erase(it) : ++it;
        EXPECT_EQ(billed, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Evenings, AccountsOverGeneratedTraffic,
                         testing::Values(Variant{"one_client", {.seed = 7, .fights = 16, .clients = 1}},
                                         Variant{"two_clients_build_2",
                                                 {.seed = 11, .build = 2, .fights = 24, .clients = 2}},
                                         Variant{"reordered_and_repeated",
                                                 {.seed = 5,
                                                  .fights = 12,
                                                  .reorder_rate = 0.05,
                                                  .duplicate_rate = 0.05}}),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallywick::storage
