/*
 * Checks how prepaid packs of wins are recorded, used up and reported. The pure rules come first:
 * the peer exposes the status rule and the fold of movements into what is in force. The Packs
 * fixture then plays whole stories against an in-memory store: a role for the self, purchases,
 * resets and fights go in, and the client list, totals and alerts are read back and compared.
 * Clients are listed and alerts raised once some character has the self role, so most stories set
 * it first. The final test writes through a raw connection and therefore uses a real file.
 */
#include <gtest/gtest.h>

#include "sample_fights.h"
#include "store_test_peer.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using test::fight;
using test::player;
using Names = std::vector<std::string>;

// Base time for the fights and purchases in the fixture's tests; written as T plus a few seconds,
// the order of events can be read straight from the offsets.
constexpr double T = 1700000000.0;

// Takes the fighter by value, so the caller's sample is left alone and the changed copy can go
// straight into a fighter list.
recognition::FighterResult with_outcome(recognition::FighterResult f, const char* outcome) {
    f.outcome = recognition::outcome_from_string(outcome);
    return f;
}

// Members are initialised in the order they are declared, so `store` has to stay above `session`,
// whose initialiser calls it. GoogleTest builds a new fixture for each test, so no pack or role
// carries over.
struct Packs : testing::Test {
    Store store{":memory:"};
    std::int64_t session = store.start_session("s");
    // Moves on with each call of alpha_fights, giving the client's fighter a new id every time:
    // 5300000002, then 5300000003. The tests still expect these fights to add up under one client,
    // so it is the name that ties them together.
    int fights = 0;
    // One fight of the leveller and Alpha ending at `at`, Alpha with this outcome.
    void alpha_fights(double at, const char* outcome = "RESULT_VICTORY", const char* name = "Alpha") {
        store.add_fight(fight(at, {player(5300000001, "Tallyra", 200),
                                   with_outcome(player(5300000002 + fights++, name, 50), outcome)}),
                        session);
    }
    // Returns a reference into `r`, so the record must outlive its use; callers that pass a
    // temporary copy the result within the same statement. A missing name throws, which fails the
    // test at once instead of comparing against some other client.
    const ClientPackRecord& client(const PacksRecord& r, const std::string& name) {
        for (const auto& c : r.clients)
            if (c.name == name) return c;
        throw std::runtime_error("no client " + name);
    }
};

// Without a pack the status is "none" whatever the remaining count says. With one, zero or less is
// "over", exactly one is "last", and two or more is "ok"; the cases sit on both sides of each
// limit.
TEST(PackStatus, FromTrackedAndRemaining) {
    struct Case {
        bool tracked;
        std::int64_t remaining;
        const char* status;
    } cases[] = {{false, 5, "none"}, {false, 0, "none"}, {true, -1, "over"}, {true, 0, "over"},
                 {true, 1, "last"},  {true, 2, "ok"},    {true, 10, "ok"}};
    for (const auto& c : cases) EXPECT_EQ(to_string(StoreTestPeer::pack_status(c.tracked, c.remaining)), c.status) << c.remaining;
}

// The fold keeps the purchases that no later reset cancels, adds up their fights and kamas, and
// dates the pack from the earliest of them. Purchases of 3 fights at 10 and 2 fights at 20 give 5
// fights since 10. The last case is out of time order on purpose: the reset at 30 cancels the
// purchase at 25 although a reset at 5 comes after it in the list, so time decides and not
// position.
TEST(PackState, FoldsThePurchasesSinceTheLastReset) {
    auto buy = [](std::int64_t id, double at, std::int64_t fights, std::int64_t kamas) {
        return PackMovement{id, "A", PackMovementKind::purchase, fights, kamas, at, std::nullopt};
    };
    auto reset = [](std::int64_t id, double at) { return PackMovement{id, "A", PackMovementKind::reset, 0, 0, at, std::nullopt}; };
    struct Case {
        const char* name;
        std::vector<PackMovement> movements;
        bool tracked;
        std::optional<double> since;
        std::int64_t fights, kamas;
        std::vector<std::int64_t> purchases;
    } cases[] = {
        {"nothing", {}, false, std::nullopt, 0, 0, {}},
        {"one purchase", {buy(1, 10, 3, 100)}, true, 10, 3, 100, {1}},
        {"two purchases add up from the earlier", {buy(1, 10, 3, 100), buy(2, 20, 2, 50)}, true, 10, 5, 150, {1, 2}},
        {"reset after the last purchase", {buy(1, 10, 3, 100), reset(2, 20)}, false, std::nullopt, 0, 0, {}},
        {"purchase after a reset stands alone", {buy(1, 10, 3, 100), reset(2, 20), buy(3, 30, 2, 40)}, true, 30, 2,
         40, {3}},
        {"purchase at the reset's time is in force", {buy(1, 10, 3, 100), reset(2, 20), buy(3, 20, 1, 5)}, true, 20,
         1, 5, {3}},
        {"the latest of two resets counts", {reset(1, 30), buy(2, 25, 4, 0), reset(3, 5)}, false, std::nullopt, 0, 0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PackState s = StoreTestPeer::pack_state(c.movements);
        EXPECT_EQ(s.tracked, c.tracked);
        EXPECT_EQ(s.since, c.since);
        EXPECT_EQ(s.fights_paid, c.fights);
        EXPECT_EQ(s.kamas_paid, c.kamas);
        // Compares ids alone, which shows which purchases stayed in force and in what order.
        std::vector<std::int64_t> ids;
        for (const auto& m : s.purchases) ids.push_back(m.id);
        EXPECT_EQ(ids, c.purchases);
    }
}

// The steps build on one another in a single store, so their order matters and each row holds the
// running state. Wins count from the purchase at T + 100: two of three used leaves 1, and a fourth
// win takes the client to -1.
TEST_F(Packs, PurchaseWinsLossesResetAndNewPurchase) {
    store.set_character_role("Tallyra", storage::Role::self);
    alpha_fights(T + 10);  // won before the purchase: does not count
    // The id is kept to check the first movement at the end, long after the reset has taken this
    // purchase out of force.
    const auto bought = store.add_pack("Alpha", 3, 1000000, "three wins", T + 100);

    struct Step {
        const char* name;
        std::function<void()> act;
        bool tracked;
        std::int64_t used, remaining;
        const char* status;
        // The client's own count may go negative, but the total does not: at -1 the total stays 0,
        // so one client's overrun would not eat into what others have left. Kamas differ as well:
        // a reset empties the sum in force while the overall total keeps the 1000000, reaching
        // 1000500 with the next purchase.
        std::int64_t total_remaining, kamas_in_force, kamas_total;
    } steps[] = {
        {"bought", [] {}, true, 0, 3, "ok", 3, 1000000, 1000000},
        {"two wins", [&] { alpha_fights(T + 110); alpha_fights(T + 120); }, true, 2, 1, "last", 1, 1000000, 1000000},
        {"lost, drawn, and won unnamed",
         [&] {
             alpha_fights(T + 121, "RESULT_LOST");
             alpha_fights(T + 122, "RESULT_DRAW");
             alpha_fights(T + 123, "RESULT_VICTORY", "");
         },
         true, 2, 1, "last", 1, 1000000, 1000000},
        {"third win", [&] { alpha_fights(T + 130); }, true, 3, 0, "over", 0, 1000000, 1000000},
        {"fourth win", [&] { alpha_fights(T + 140); }, true, 4, -1, "over", 0, 1000000, 1000000},
        {"reset", [&] { store.reset_pack("Alpha", T + 150); }, false, 0, 0, "none", 0, 0, 1000000},
        {"new purchase after the reset",
         [&] {
             store.add_pack("Alpha", 2, 500, std::nullopt, T + 160);
             alpha_fights(T + 170);
         },
         true, 1, 1, "last", 1, 500, 1000500},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Has to run before the reads below, which check the state the step leaves behind.
        s.act();
        const auto packs = store.packs();
        const auto& alpha = client(packs, "Alpha");
        EXPECT_EQ(alpha.tracked, s.tracked);
        EXPECT_EQ(alpha.fights_used, s.used);
        EXPECT_EQ(alpha.remaining, s.remaining);
        EXPECT_EQ(to_string(alpha.status), s.status);
        EXPECT_EQ(alpha.kamas_paid, s.kamas_in_force);
        EXPECT_EQ(packs.totals.remaining, s.total_remaining);
        EXPECT_EQ(packs.totals.kamas_paid, s.kamas_total);
        const auto alerts = store.pack_alerts();
        EXPECT_EQ(alerts.tracked, s.tracked ? 1 : 0);
        EXPECT_EQ(alerts.remaining, s.total_remaining);
        // The status is wrapped in a std::string because comparing two `const char*` with == would
        // compare addresses and not text.
        EXPECT_EQ(alerts.over, std::string(s.status) == "over" ? Names{"Alpha"} : Names{});
        EXPECT_EQ(alerts.last, std::string(s.status) == "last" ? Names{"Alpha"} : Names{});
    }
    // Copied, not bound by reference: the record returned by packs() is gone at the end of this
    // statement.
    const auto alpha = client(store.packs(), "Alpha");
    // The pack dates from the purchase after the reset, not from the first one at T + 100.
    EXPECT_EQ(alpha.since, T + 160);
    EXPECT_EQ(alpha.level, 50);
    // Losses, draws and the win before the purchase count here, unlike in fights_used: seven
    // fights before the reset and one after it.
    EXPECT_EQ(alpha.fights_total, 8);  // the unnamed one is not Alpha's
    EXPECT_EQ(alpha.last_fight_at, T + 170);
    ASSERT_EQ(alpha.movements.size(), 3u);  // the history before the reset stays readable
    EXPECT_EQ(alpha.movements[0], (PackMovement{bought, "Alpha", PackMovementKind::purchase, 3, 1000000, T + 100, "three wins"}));
    EXPECT_EQ(to_string(alpha.movements[1].kind), "reset");
}

// While both purchases are in force they form one pack of 4 dated from T + 10, so the wins at T +
// 20 and T + 40 both count and 2 remain. Counting from the later purchase would find a single win.
TEST_F(Packs, TwoPurchasesInForceCountWinsFromTheEarlier) {
    store.set_character_role("Tallyra", storage::Role::self);
    store.add_pack("Alpha", 2, 100, std::nullopt, T + 10);
    alpha_fights(T + 20);
    store.add_pack("Alpha", 2, 100, std::nullopt, T + 30);
    alpha_fights(T + 40);
    const auto alpha = client(store.packs(), "Alpha");
    EXPECT_EQ(alpha.since, T + 10);
    EXPECT_EQ(alpha.fights_paid, 4);
    EXPECT_EQ(alpha.fights_used, 2);
    EXPECT_EQ(to_string(alpha.status), "ok");
}

// A purchase alone is enough to be listed. Level and last fight come from fights, so they stay
// empty here instead of showing a zero.
TEST_F(Packs, AClientWhoNeverFoughtIsListedWithWhatTheyPaid) {
    store.set_character_role("Tallyra", storage::Role::self);
    store.add_pack("Zed", 3, 0, std::nullopt, T);
    store.add_pack("Yan", 1, 0, std::nullopt, T);
    const auto packs = store.packs();
    const auto& zed = client(packs, "Zed");
    EXPECT_FALSE(zed.level);
    EXPECT_EQ(zed.fights_total, 0);
    EXPECT_FALSE(zed.last_fight_at);
    EXPECT_EQ(zed.remaining, 3);
    EXPECT_EQ(to_string(zed.status), "ok");
    EXPECT_EQ(to_string(client(packs, "Yan").status), "last");
}

// With no self on record the store can't tell clients from the user's own characters, so it lists
// nobody and the alerts equal a default record, even though Alpha has a pack and a win after it.
TEST_F(Packs, NobodyIsListedOrAlertedWithoutASelf) {
    alpha_fights(T);
    store.add_pack("Alpha", 1, 0, std::nullopt, T + 10);
    alpha_fights(T + 20);
    const auto packs = store.packs();
    EXPECT_FALSE(packs.roles_known);
    EXPECT_TRUE(packs.clients.empty());
    EXPECT_EQ(store.pack_alerts(), PackAlerts{});
}

TEST_F(Packs, TheSelfIsNeitherListedNorAlerted) {
    store.set_character_role("Tallyra", storage::Role::self);
    alpha_fights(T);
    // Bought before the fight at T, so this pack would count as used up if the self were treated
    // as a client.
    store.add_pack("Tallyra", 1, 0, std::nullopt, T - 10);
    const auto packs = store.packs();
    EXPECT_TRUE(packs.roles_known);
    Names names;
    for (const auto& c : packs.clients) names.push_back(c.name);
    EXPECT_EQ(names, Names{"Alpha"});
    EXPECT_EQ(store.pack_alerts(), PackAlerts{});
}

// "Over" comes first, then "last", then "ok" by fewest remaining, with the name settling Ok3a
// before Ok3b. Ok3b both fights and buys first, so insertion order can't pass for name order.
TEST_F(Packs, OrderedByStatusThenRemainingThenName) {
    store.set_character_role("Tallyra", storage::Role::self);
    // Losses put the five on record without using up a pack; they also come before the purchases.
    for (const char* who : {"Ok5", "Ok3b", "Ok3a", "Last", "Over"}) alpha_fights(T, "RESULT_LOST", who);
    store.add_pack("Ok5", 5, 0, std::nullopt, T + 1);
    store.add_pack("Ok3b", 3, 0, std::nullopt, T + 1);
    store.add_pack("Ok3a", 3, 0, std::nullopt, T + 1);
    store.add_pack("Last", 1, 0, std::nullopt, T + 1);
    store.add_pack("Over", 1, 0, std::nullopt, T + 1);
    alpha_fights(T + 2, "RESULT_VICTORY", "Over");
    const auto packs = store.packs();
    Names names;
    for (const auto& c : packs.clients) names.push_back(c.name);
    EXPECT_EQ(names, (Names{"Over", "Last", "Ok3a", "Ok3b", "Ok5"}));
    // Five tracked clients with 5 + 3 + 3 + 1 + 0 = 12 fights left, no kamas, one client over and
    // one on the last fight.
    EXPECT_EQ(packs.totals, (PacksTotals{5, 12, 0, 1, 1}));
    EXPECT_EQ(store.pack_alerts(), (PackAlerts{5, 12, {"Over"}, {"Last"}}));
}

// Zero and a negative count are refused with an exception, and the empty movement list afterwards
// shows that nothing was written before the refusal.
TEST_F(Packs, APackOfNoFightIsRefused) {
    for (std::int64_t fights : {0, -2}) {
        try {
            store.add_pack("Alpha", fights);
            FAIL() << "accepted " << fights;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "a pack must be worth at least one fight");
        }
    }
    EXPECT_TRUE(store.pack_movements().empty());
}

// Bravo's movements are entered out of time order, so listing b1 before b2 proves the sort by
// time. Alpha's two share the time T + 30, and the one entered first is listed first.
TEST_F(Packs, MovementsAreListedByClientThenTimeAndDeletedOneByOne) {
    const auto b2 = store.add_pack("Bravo", 1, 10, std::nullopt, T + 20);
    const auto a1 = store.add_pack("Alpha", 2, 20, "note", T + 30);
    const auto b1 = store.add_pack("Bravo", 1, 30, std::nullopt, T + 10);
    const auto a0 = store.reset_pack("Alpha", T + 30);
    auto ids = [](const std::vector<PackMovement>& list) {
        std::vector<std::int64_t> out;
        for (const auto& m : list) out.push_back(m.id);
        return out;
    };
    EXPECT_EQ(ids(store.pack_movements()), (std::vector<std::int64_t>{a1, a0, b1, b2}));
    EXPECT_EQ(ids(store.pack_movements("Bravo")), (std::vector<std::int64_t>{b1, b2}));
    store.delete_pack(a0);
    store.set_character_role("Tallyra", storage::Role::self);
    EXPECT_EQ(to_string(client(store.packs(), "Alpha").status), "ok");  // re-folded without the reset
}

// One name on two fighter rows of one fight (a replay by an earlier version) is one win.
TEST(PackWins, CountDistinctFights) {
    // A file is needed because a second, raw connection has to reach the same data; a ":memory:"
    // database is private to its connection.
    test::TempDir dir;
    Store store(dir.file("t.db"));
    const auto session = store.start_session("s");
    store.add_fight(fight(T + 10, {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 50)}), session);
    auto db = test::open_raw(dir.file("t.db"));
    db.exec(
        "INSERT INTO fighter (fight_id, fighter_id, name, level, outcome, is_player)"
        " SELECT fight_id, fighter_id, name, level, outcome, is_player FROM fighter WHERE name = 'Alpha'");
    // Confirms that the second row really went in; without it the count of 1 below would prove
    // nothing.
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM fighter WHERE name = 'Alpha'"), 2);
    EXPECT_EQ(StoreTestPeer::wins_since(store, "Alpha", T), 1);
    EXPECT_EQ(StoreTestPeer::wins_since(store, "Alpha", T + 10), 1);  // at the purchase time counts
    EXPECT_EQ(StoreTestPeer::wins_since(store, "Alpha", T + 10.5), 0);
    EXPECT_EQ(StoreTestPeer::wins_since(store, "alpha", T), 0);  // names compare exactly
}

}  // namespace
}  // namespace tallywick::storage
