/*
 * Pins down what a recorded fight derives from its fields: a text and fingerprint that depend on
 * content alone, display names, totals, and which fighters deserve a line. Two small builders make
 * fighters and fights in memory, and the tests check the derived values against fixed answers or
 * against each other. The tests share no state, so they can run in any order.
 */
#include "tallywick/recognition/models.h"

#include <gtest/gtest.h>

namespace tallywick::recognition {
namespace {

// The player flag is independent of the sign of id, so a monster needs an explicit false even with
// a negative id.
FighterResult fighter(std::int64_t id, std::int64_t kamas, std::vector<LootLine> loot, bool player = true) {
    FighterResult f;
    f.fighter_id = id;
    f.kamas = kamas;
    f.loot = std::move(loot);
    f.is_player = player;
    return f;
}

FightRecord record(std::vector<FighterResult> fighters) {
    FightRecord r;
    r.source_client = "local";
    r.flow_label = "10.0.0.1:5000";
    r.fighters = std::move(fighters);
    return r;
}

TEST(Fingerprint, WorkedExamples) {
    // The text sorts fighters by id and loot by item id, whatever order they were given in: -1
    // comes before 5300000001, and item 123 before 456. A fight without fighters gives an empty
    // text but still has a fingerprint.
    struct Case {
        FightRecord record;
        const char* text;
        const char* fingerprint;
    } cases[] = {
        {record({fighter(5300000001, 13, {{17123, 3}}), fighter(-1, 0, {}, false)}), "-1:0:[]|5300000001:13:[(17123, 3)]",
         "ccd5ca9cec7ef000"},
        {record({fighter(5300000001, 13, {{456, 2}, {123, 7}})}), "5300000001:13:[(123, 7), (456, 2)]", "710113113e101141"},
        {record({}), "", "da39a3ee5e6b4b0d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.record.canonical_text(), c.text);
        EXPECT_EQ(c.record.fingerprint(), c.fingerprint);
    }
}

TEST(Fingerprint, ContentOnly) {
    const FightRecord base = record({fighter(5, 10, {{300, 1}, {200, 4}}), fighter(-2, 0, {}, false)});
    FightRecord reordered = record({fighter(-2, 0, {}, false), fighter(5, 10, {{200, 4}, {300, 1}})});
    reordered.ended_at = 99;
    reordered.map_id = 12345;
    // Index 1 is the player here, because the fighters were swapped.
    reordered.fighters[1].name = "Mirlaine";
    reordered.fighters[1].level = 50;
    EXPECT_EQ(base.fingerprint(), reordered.fingerprint());
    // The unary plus turns each lambda into a plain function pointer, giving the braced list the
    // single element type it needs.
    for (auto change : {+[](FightRecord& r) { r.fighters[0].loot[0].quantity = 2; },
                        +[](FightRecord& r) { r.fighters[0].kamas = 11; },
                        +[](FightRecord& r) { r.fighters[0].fighter_id = 6; }}) {
        FightRecord changed = base;
        change(changed);
        EXPECT_NE(changed.fingerprint(), base.fingerprint());
    }
}

TEST(FighterResult, NamesAndTotals) {
    FighterResult f = fighter(5300000001, 0, {{1, 2}, {3, 4}});
    EXPECT_TRUE(f.unresolved());
    EXPECT_EQ(f.display_name(), "#5300000001");
    f.name = "";
    EXPECT_TRUE(f.unresolved());
    EXPECT_EQ(fighter(-3, 0, {}).display_name(), "#-3");
    f.name = "Mirlaine";
    EXPECT_FALSE(f.unresolved());
    EXPECT_EQ(f.display_name(), "Mirlaine");
    EXPECT_EQ(f.total_items(), 6);
}

TEST(FightRecord, PlayersAndTotals) {
    // Monsters with loot or kamas count as well: -1 has neither and is left out, -2 stays for its
    // item and -3 for its 7 kamas.
    const FightRecord r = record({fighter(1, 0, {}, true), fighter(-1, 0, {}, false), fighter(-2, 0, {{5, 1}}, false),
                                  fighter(-3, 7, {}, false), fighter(2, 20, {{9, 3}}, true)});
    auto players = r.players();
    ASSERT_EQ(players.size(), 4u);
    EXPECT_EQ(players[0]->fighter_id, 1);
    EXPECT_EQ(players[1]->fighter_id, -2);
    EXPECT_EQ(players[2]->fighter_id, -3);
    EXPECT_EQ(players[3]->fighter_id, 2);
    EXPECT_EQ(r.total_kamas(), 27);
    EXPECT_EQ(r.total_items(), 4);
    EXPECT_EQ(r.item_ids(), (std::vector<std::int64_t>{5, 9}));
    // Repeated ids are kept and follow the order of fighters and loot, without sorting.
    EXPECT_EQ(record({fighter(1, 0, {{4, 1}, {4, 2}}), fighter(2, 0, {{3, 1}})}).item_ids(),
              (std::vector<std::int64_t>{4, 4, 3}));
}

TEST(FighterResult, WorthALine) {
    // For a monster, any kamas other than zero is enough, even -1; a player gets a line with
    // nothing at all.
    struct Case {
        bool player;
        std::int64_t kamas;
        std::vector<LootLine> loot;
        bool worth;
    } cases[] = {
        {true, 0, {}, true}, {false, 0, {}, false}, {false, 7, {}, true}, {false, -1, {}, true}, {false, 0, {{5, 1}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fighter(1, c.kamas, c.loot, c.player).worth_a_line(), c.worth) << c.player << " " << c.kamas;
        EXPECT_EQ(worth_a_line(c.player, !c.loot.empty(), c.kamas), c.worth);
    }
}

}  // namespace
}  // namespace tallywick::recognition
