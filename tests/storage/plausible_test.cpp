// Amounts beyond what the game can hand out: kept as stored, left out of every sum, and no sum
// overflows whatever the file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "sample_fights.h"
#include "tallywick/storage/plausible.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/log_capture.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using test::fight;
using test::player;

// 2^62 is 4611686018427387904, and twice that is 2^63, one more than the largest signed 64-bit
// value. One such amount can therefore be stored, while a plain sum over two would overflow.
constexpr std::int64_t ABSURD = std::int64_t{1} << 62;  // two of them overflow a 64-bit sum
constexpr std::int64_t ITEM_A = 17123;
constexpr std::int64_t ITEM_B = 456;

// Returns a reference into `clients`, so the caller must keep the vector alive while using it.
const ClientRecord& client(const std::vector<ClientRecord>& clients, const std::string& name) {
    const auto it = std::find_if(clients.begin(), clients.end(), [&](const ClientRecord& c) { return c.name == name; });
    EXPECT_NE(it, clients.end()) << name;
    return *it;
}

const PlayerTotals& player_totals(const TotalsRecord& totals, const std::string& name) {
    const auto it =
        std::find_if(totals.players.begin(), totals.players.end(), [&](const PlayerTotals& p) { return p.name == name; });
    EXPECT_NE(it, totals.players.end()) << name;
    return *it;
}

// An item that is not listed reads as 0, so a missing line shows up as a wrong quantity in the
// caller's comparison.
std::int64_t item_quantity(const std::vector<ItemLine>& lines, std::int64_t gid) {
    for (const auto& line : lines)
        if (line.gid == gid) return line.quantity;
    return 0;
}

// Moves on by one character after each hit, so overlapping matches would count too. The tests use
// it to prove that a log line appears once, which a plain find could not show.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Two ordinary fights are mixed with two absurd ones, and each way of summing has to give the
// ordinary part exactly. Amounts are judged one by one, not by fight or fighter: Bravo's 2 items
// still count in a fight whose kamas do not.
TEST(PlausibleAmounts, AbsurdAmountsAreLeftOutOfEverySumAndTheRestIsSummedExactly) {
    // Declared before the store so that the warnings written while fights are stored and summed
    // are captured.
    test::LogCapture logs;
    Store store(":memory:");
    const auto session = store.start_session("evening");
    store.set_character_role("Tallyra", storage::Role::self);
    // Bought at 500, before the first fight at 1000, so the wins in all four fights count against
    // it.
    store.add_pack("Alpha", 3, 1000, std::nullopt, 500.0);

    store.add_fight(fight(1000, {player(1, "Tallyra", 200), player(2, "Alpha", 50, 100, {{ITEM_A, 3}}),
                                 player(3, "Bravo", 60, 40, {{ITEM_B, 1}})}));
    store.add_fight(fight(2000, {player(1, "Tallyra", 200), player(2, "Alpha", 50, 250, {{ITEM_A, 2}})}));
    // Two fights whose amounts were read from the wrong place: each alone fits in 64 bits, together
    // they do not.
    std::vector<std::int64_t> absurd_ids;
    for (double ended_at : {3000.0, 4000.0}) {
        // Kamas, quantity and experience are all out of range for Alpha, which makes the warning
        // name one of each kind.
        auto alpha = player(2, "Alpha", 50, ABSURD, {{ITEM_A, ABSURD}});
        alpha.xp = ABSURD;
        auto bravo = player(3, "Bravo", 60, ABSURD, {{ITEM_B, 2}});
        // A negative amount is as implausible as a huge one. Added in, the two would pull Bravo's
        // 60000 down to 59990.
        bravo.xp = -5;
        const auto id = store.add_fight(fight(ended_at, {player(1, "Tallyra", 200), alpha, bravo}));
        ASSERT_TRUE(id.has_value());
        absurd_ids.push_back(*id);
    }

    // Kept as stored.
    const auto detail = store.fight_detail(absurd_ids[0]);
    ASSERT_TRUE(detail.has_value());
    // Fighters come back in the order they were given, so index 1 is Alpha. The detail shows the
    // stored value; leaving out belongs to the sums.
    EXPECT_EQ(detail->fighters[1].kamas, ABSURD);
    EXPECT_EQ(detail->fighters[1].loot[0].quantity, ABSURD);

    // Runs the same checks for one session and for the whole store. The fights belong to a single
    // session, so both scopes must give the same figures.
    for (const std::optional<std::int64_t> scope : {std::optional<std::int64_t>(session), std::optional<std::int64_t>()}) {
        const LedgerRecord ledger = store.ledger(scope);
        ASSERT_EQ(ledger.clients.size(), 2u);
        const ClientRecord& alpha = client(ledger.clients, "Alpha");
        // 100 from the first fight and 250 from the second.
        EXPECT_EQ(alpha.kamas_looted, 350);
        EXPECT_EQ(alpha.fights, 4);  // the absurd fights still count as appearances
        // 3 and 2 from the ordinary fights.
        EXPECT_EQ(item_quantity(alpha.items, ITEM_A), 5);
        EXPECT_EQ(alpha.items_owed, 5);
        const ClientRecord& bravo = client(ledger.clients, "Bravo");
        EXPECT_EQ(bravo.kamas_looted, 40);
        EXPECT_EQ(bravo.items_owed, 5);  // 1, then 2 and 2 in the absurd fights
        EXPECT_EQ(ledger.totals.items_owed, 10);

        const TotalsRecord totals = store.totals(scope);
        EXPECT_EQ(totals.fights, 4);
        EXPECT_EQ(player_totals(totals, "Alpha").kamas, 350);
        EXPECT_EQ(player_totals(totals, "Alpha").xp, 2 * 50000);  // the absurd experience left out
        EXPECT_EQ(player_totals(totals, "Bravo").xp, 60000);      // and the negative one
        EXPECT_EQ(player_totals(totals, "Alpha").items, 5);
        EXPECT_EQ(totals.total_kamas, 390);
        EXPECT_EQ(totals.total_items, 10);
    }

    const auto pending = store.pending();
    ASSERT_EQ(pending.size(), 2u);
    // Copied into a plain vector because client() takes one.
    const std::vector<ClientRecord> owing(pending.begin(), pending.end());
    EXPECT_EQ(client(owing, "Alpha").items_owed, 5);

    const PacksRecord packs = store.packs();
    ASSERT_EQ(packs.clients.size(), 2u);
    // Alpha comes first because a used-up pack sorts ahead of Bravo, who has none: 4 wins against
    // 3 paid for.
    EXPECT_EQ(packs.clients[0].name, "Alpha");
    EXPECT_EQ(packs.clients[0].fights_used, 4);
    EXPECT_EQ(packs.totals.kamas_paid, 1000);

    const auto rows = store.list_fights(session);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].kamas, 0);  // newest first: an absurd fight
    // Bravo's two items remain after Alpha's absurd quantity is left out.
    EXPECT_EQ(rows[0].items, 2);
    // The oldest fight is last: 100 + 40 kamas, and 3 + 1 items.
    EXPECT_EQ(rows[3].kamas, 140);
    EXPECT_EQ(rows[3].items, 4);
    EXPECT_EQ(store.session_contents(session).items, 10);

    // Read after all the queries above, so a warning repeated by any of them would be in the text.
    const std::string log = logs.text();
    for (const std::int64_t id : absurd_ids) {
        // The amounts are named by fighter in stored order, and for each one kamas, then
        // experience, then loot. Bravo's plausible quantity of 2 is not mentioned.
        const std::string line = "Fight " + std::to_string(id) + " holds amounts beyond what the game can give, left out of every sum: kamas 4611686018427387904 of 'Alpha'; xp 4611686018427387904 of 'Alpha'; quantity 4611686018427387904 of item 17123 looted by 'Alpha'; kamas 4611686018427387904 of 'Bravo'; xp -5 of 'Bravo'";
        EXPECT_EQ(count_of(log, line), 1u) << log;
    }
    // One warning for each absurd fight and none for the ordinary ones, however many sums have
    // read them.
    EXPECT_EQ(count_of(log, "WARNING"), 2u) << log;
}

// The limits are inclusive: an amount equal to its maximum still counts, so a comparison that shut
// out the limit itself would fail here.
TEST(PlausibleAmounts, TheBoundsThemselvesAreSummed) {
    Store store(":memory:");
    const auto session = store.start_session("evening");
    store.set_character_role("Tallyra", storage::Role::self);
    auto alpha = player(2, "Alpha", 200, MAX_PLAUSIBLE_KAMAS, {{ITEM_A, MAX_PLAUSIBLE_QUANTITY}});
    alpha.xp = MAX_PLAUSIBLE_XP;
    store.add_fight(fight(1000, {player(1, "Tallyra", 200), alpha}));
    // Index 0 is Alpha, since Tallyra has the self role and is no client.
    EXPECT_EQ(store.ledger(session).clients.at(0).kamas_looted, MAX_PLAUSIBLE_KAMAS);
    EXPECT_EQ(store.ledger(session).clients.at(0).items_owed, MAX_PLAUSIBLE_QUANTITY);
    EXPECT_EQ(player_totals(store.totals(session), "Alpha").xp, MAX_PLAUSIBLE_XP);
}

TEST(PlausibleAmounts, ManyFightersAtTheBoundsDoNotOverflow) {
    // A million fighter rows at the bounds, written straight into the file as a database from
    // elsewhere could hold them: their experience adds up past 64 bits, their kamas to 2e15.
    constexpr std::int64_t ROWS = 1'000'000;
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    std::int64_t session = 0;
    {
        // The inner scope closes this store before the raw connection writes, and the later one
        // opens on the finished file. Its single fight is the row with id 1 that the SQL below
        // refers to.
        Store store(path);
        session = store.start_session("evening");
        store.set_character_role("Tallyra", storage::Role::self);
        store.add_fight(fight(1000, {player(1, "Tallyra", 200)}));
    }
    {
        auto db = test::open_raw(path);
        // The recursive query counts from 1 to ROWS and inserts one fighter row per number, so a
        // million rows take one statement instead of a million calls.
        db.exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(ROWS) +
                 ") INSERT INTO fighter (fight_id, fighter_id, name, level, outcome, xp, kamas, is_player)"
                 " SELECT 1, 2, 'Alpha', 200, 'RESULT_VICTORY', " +
                 std::to_string(MAX_PLAUSIBLE_XP) + ", " + std::to_string(MAX_PLAUSIBLE_KAMAS) + ", 1 FROM n")
                    .c_str());
        // Gives each of Alpha's rows one loot line, linked through the fighter's row id; Tallyra's
        // row gets none.
        db.exec(("INSERT INTO loot (fight_id, fighter_pk, item_gid, quantity) SELECT 1, id, " + std::to_string(ITEM_A) +
                 ", " + std::to_string(MAX_PLAUSIBLE_QUANTITY) + " FROM fighter WHERE name = 'Alpha'")
                    .c_str());
    }
    Store store(path);
    const TotalsRecord totals = store.totals(session);
    const PlayerTotals& alpha = player_totals(totals, "Alpha");
    // Experience is the sum that passes 64 bits, and it has to stop at the maximum instead of
    // wrapping to a negative number or raising an error.
    EXPECT_EQ(alpha.xp, std::numeric_limits<std::int64_t>::max());  // stops at the largest value
    // Kamas and items stay within range, so they must be exact and not capped.
    EXPECT_EQ(alpha.kamas, ROWS * MAX_PLAUSIBLE_KAMAS);
    EXPECT_EQ(alpha.items, ROWS * MAX_PLAUSIBLE_QUANTITY);
    EXPECT_EQ(store.ledger().clients.at(0).kamas_looted, ROWS * MAX_PLAUSIBLE_KAMAS);
    const auto rows = store.list_fights(session);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kamas, ROWS * MAX_PLAUSIBLE_KAMAS);
    EXPECT_EQ(rows[0].items, ROWS * MAX_PLAUSIBLE_QUANTITY);
}

}  // namespace
}  // namespace tallywick::storage
