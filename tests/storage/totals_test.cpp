/*
 * Checks the totals computed over one session or over the entire store: who appears, in which
 * order, and with what sums. Each test opens its own in-memory store, fills it with the shared
 * evening or with fights built on the spot, then compares the returned record. No state passes
 * from one test to the next.
 */
#include <gtest/gtest.h>

#include "evening.h"
#include "sample_fights.h"
#include "tallywick/storage/store.h"

namespace tallywick::storage {
namespace {

using test::fight;
using test::monster;
using test::player;
using Names = std::vector<std::string>;

// Keeps the order of `players`, so one comparison checks both who is listed and how they are
// sorted.
Names names_of(const TotalsRecord& t) {
    Names out;
    for (const auto& p : t.players) out.push_back(p.name);
    return out;
}

TEST(Totals, TheEveningsFirstSession) {
    Store store(":memory:");
    const auto e = test::fill_evening(store);
    const TotalsRecord t = store.totals(e.first);
    EXPECT_EQ(t.fights, 2);
    // Roles play no part: the leveller is a column like any other; monsters with loot or kamas show.
    EXPECT_EQ(names_of(t), (Names{"Alpha", "Charlie", "Bravo", "#-1", "#-2", "Tallyra"}));
    EXPECT_EQ(t.players[0], (PlayerTotals{"Alpha", 150, 101000, 2, true, 6}));
    EXPECT_EQ(t.players[4], (PlayerTotals{"#-2", 15, 0, 1, false, 0}));
    EXPECT_EQ(t.total_kamas, 245);
    EXPECT_EQ(t.total_items, 14);
    std::vector<std::int64_t> gids;
    for (const auto& i : t.items) gids.push_back(i.gid);
    EXPECT_EQ(gids, (std::vector<std::int64_t>{test::LAINE, test::PLUME, test::BAVE, test::DOFUS, test::UNKNOWN_ITEM}));
    // Quantities are summed per holder and then over the holders: 3 for Alpha and 1 for Bravo make
    // 4.
    EXPECT_EQ(t.items[1], (ItemTotals{test::PLUME, {{"Alpha", 3}, {"Bravo", 1}}, 4, "Plume; d'Arakne",
                                      "https://img/1001.png", "Ressource", true}));
    // An item without a known record still counts; its name falls back to "#" and its id, and the
    // optional fields stay empty.
    EXPECT_EQ(t.items[4], (ItemTotals{test::UNKNOWN_ITEM, {{"#-1", 1}}, 1, "#9000", std::nullopt, std::nullopt, false}));

    // Without a session the sums run over the entire store: the other session adds one fight (2 to
    // 3) and one item (14 to 15), and Alpha's own counts grow by the same.
    const TotalsRecord all = store.totals();
    EXPECT_EQ(all.fights, 3);
    EXPECT_EQ(all.total_items, 15);
    EXPECT_EQ(all.players.front(), (PlayerTotals{"Alpha", 150, 153000, 3, true, 7}));
}

TEST(Totals, AnEmptySessionHasNothing) {
    Store store(":memory:");
    const auto id = store.start_session("empty");
    const TotalsRecord t = store.totals(id);
    EXPECT_EQ(t.fights, 0);
    EXPECT_TRUE(t.players.empty());
    EXPECT_TRUE(t.items.empty());
    EXPECT_EQ(t.total_kamas, 0);
    EXPECT_EQ(t.total_items, 0);
}

TEST(Totals, WhoIsVisibleAndInWhichOrder) {
    Store store(":memory:");
    const auto id = store.start_session("s");
    auto nameless = player(5300000009, "", 10, 0, {{5, 2}});
    // Clears the name altogether, which is not the same as an empty one; the list then shows "#"
    // and the fighter's id.
    nameless.name.reset();
    store.add_fight(fight(1700000000, {player(5300000002, "Zoe", 50, 0, {{5, 2}}), player(5300000003, "Abel", 50, 0, {{6, 2}}),
                                       nameless, monster(-1), monster(-2, 7), monster(-3, 0, {{8, 1}})}),
                    id);
    const TotalsRecord t = store.totals(id);
    // Equal items: by name. The monster with nothing (-1) is hidden; kamas (-2) or loot (-3) show it.
    EXPECT_EQ(names_of(t), (Names{"#5300000009", "Abel", "Zoe", "#-3", "#-2"}));
    EXPECT_EQ(t.total_kamas, 7);
}

}  // namespace
}  // namespace tallywick::storage
