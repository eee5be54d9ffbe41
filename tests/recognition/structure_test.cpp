#include "tallywick/recognition/structure.h"

#include "tallywick_test/fights.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tallywick::recognition {
namespace {

using capture::bytes_field;
using capture::message;
using capture::varint_field;

using test::group;
using test::item;
using test::monster;
using test::name_message;
using test::player;

// The decoder self-test payload.
Bytes self_test(bool with_monster = true) {
    Bytes p = message(varint_field(3, 5501), bytes_field(7, player(5300000001, 2, 13, {group(490, {item(17123, 3)})})));
    if (with_monster) p = message(p, bytes_field(7, monster(-1)));
    return p;
}

TEST(DetectFightResult, WorkedExample) {
    auto m = detect_fight_result(self_test());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->confidence, Confidence::strong);
    EXPECT_EQ(m->score, 6);
    EXPECT_EQ(m->results_field, 7u);
    EXPECT_EQ(m->rewards_path, (RewardsPath{1, 3}));
    EXPECT_EQ(m->duration_ms, 5501u);
    ASSERT_EQ(m->entries.size(), 2u);
    const auto& p = m->entries[0];
    EXPECT_EQ(p.fighter_id, 5300000001u);
    EXPECT_EQ(p.outcome, 2);
    EXPECT_EQ(p.level, 1);
    EXPECT_EQ(p.kamas, 13u);
    ASSERT_EQ(p.groups.size(), 1u);
    EXPECT_EQ(p.groups[0].source_id, 490u);
    EXPECT_THAT(p.groups[0].objects, testing::ElementsAre(LootObject{17123, 3}));
    EXPECT_EQ(p.xp, 0u);
    const auto& mon = m->entries[1];
    EXPECT_TRUE(mon.is_monster());
    EXPECT_EQ(mon.fighter_id, UINT64_MAX);
    EXPECT_EQ(as_signed(mon.fighter_id), -1);
    EXPECT_EQ(mon.outcome, 0);
    EXPECT_FALSE(mon.level);
    EXPECT_TRUE(mon.groups.empty());
    EXPECT_EQ(mon.kamas, 0u);
    EXPECT_THAT(m->monsters(), testing::ElementsAre(490u));
    EXPECT_EQ(m->looted().size(), 1u);
}

TEST(DetectFightResult, WithoutMonsterScoresFour) {
    EXPECT_FALSE(detect_fight_result(self_test(false)));
    auto m = detect_fight_result(self_test(false), 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->score, 4);
    EXPECT_EQ(m->confidence, Confidence::weak);
}

TEST(DetectFightResult, RejectedShapes) {
    const Bytes good = player(5300000001, 2, 0, {group(490, {item(17123, 3)})});
    const Bytes no_id = message(bytes_field(3, message(varint_field(1, 5), varint_field(2, 99999999))), varint_field(4, 2));
    struct Case {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"one block without an actor id", message(bytes_field(7, good), bytes_field(7, monster(-2)), bytes_field(7, no_id))},
        {"monsters only", message(bytes_field(7, monster(-1)), bytes_field(7, monster(-2)))},
        {"ordinary message", message(varint_field(1, 42), bytes_field(2, std::string_view("hello there")))},
        {"malformed", message(bytes_field(7, good), bytes_field(7, monster(-1)), Bytes{0x0b})},
        {"empty", Bytes{}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(detect_fight_result(c.payload, 0)) << c.name;
    }
}

TEST(DetectFightResult, ItemIdBoundsForTheItemPoints) {
    for (auto [gid, points] : {std::pair<std::uint64_t, int>{60000, 2}, {60001, 0}, {100, 2}, {99, 0}}) {
        const Bytes p = message(bytes_field(7, player(5300000001, 2, 0, {group(490, {item(gid, 1)})})),
                                bytes_field(7, monster(-1)));
        auto m = detect_fight_result(p, 0);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->score, 4 + points) << gid;
    }
}

TEST(DetectFightResult, DurationSkipsImplausibleValues) {
    const Bytes body = message(bytes_field(7, player(5300000001, 2, 0, {group(490, {item(500, 1)})})), bytes_field(7, monster(-1)));
    auto m = detect_fight_result(message(varint_field(5, 7000), varint_field(2, 86400000), body));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->duration_ms, 7000u);  // field 2 comes first by number but is too long
    auto none = detect_fight_result(message(varint_field(2, 0), body));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->duration_ms, 0u);
}

TEST(DetectFightResult, KnownPathReadsKamasWithoutGroups) {
    const Bytes p = message(bytes_field(7, player(5300000001, 2, 250000, {})), bytes_field(7, monster(-1)));
    auto m = detect_fight_result(p, 0, RewardsPath{1, 3});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->entries[0].kamas, 250000u);
    EXPECT_TRUE(m->entries[0].groups.empty());
    EXPECT_EQ(m->rewards_path, (RewardsPath{1, 3}));
    // Without the path, nothing tells where the kamas are.
    auto blind = detect_fight_result(p, 0);
    ASSERT_TRUE(blind);
    EXPECT_EQ(blind->entries[0].kamas, 0u);
    EXPECT_FALSE(blind->rewards_path);
}

TEST(DetectFightResult, GroupsAtAddsKamasOfSeveralContainers) {
    const Bytes entry = message(bytes_field(1, message(varint_field(2, 10), bytes_field(3, group(7, {item(300, 2)})))),
                                bytes_field(1, message(varint_field(5, 5))), varint_field(4, 2));
    auto read = groups_at(entry, {1, 3});
    EXPECT_EQ(read.kamas, 15u);
    ASSERT_EQ(read.groups.size(), 1u);
    EXPECT_EQ(read.groups[0].objects[0], (LootObject{300, 2}));
    EXPECT_EQ(groups_at(Bytes{0x0b}, {1, 3}).kamas, 0u);
}

// Within a group and its objects, fields count by number, not by wire order; equal numbers by wire
// order.
TEST(DetectFightResult, GroupsAtReadsFieldsByNumber) {
    struct Case {
        const char* what;
        Bytes container;
        std::vector<RewardGroup> groups;
        std::uint64_t kamas;
    } cases[] = {
        {"an object written quantity first", message(bytes_field(3, message(varint_field(1, 7), bytes_field(2, message(varint_field(2, 4), varint_field(1, 300)))))),
         {{{{300, 4}}, 7}}, 0},
        {"three varints: the two lowest numbers", message(bytes_field(3, message(varint_field(1, 7), bytes_field(2, message(varint_field(9, 1), varint_field(3, 5), varint_field(2, 301)))))),
         {{{{301, 5}}, 7}}, 0},
        {"four varints are no object", message(bytes_field(3, message(varint_field(1, 7), bytes_field(2, message(varint_field(1, 302), varint_field(2, 1), varint_field(3, 1), varint_field(4, 1)))))),
         {}, 0},
        {"equal numbers: the earlier first", message(bytes_field(3, message(varint_field(1, 7), bytes_field(2, message(varint_field(1, 303), varint_field(1, 304)))))),
         {{{{303, 304}}, 7}}, 0},
        {"a zero source gives way to the next", message(bytes_field(3, message(varint_field(5, 490), varint_field(1, 0), bytes_field(2, item(305, 1))))),
         {{{{305, 1}}, 490}}, 0},
        {"objects in number order", message(bytes_field(3, message(bytes_field(6, item(306, 1)), varint_field(1, 7), bytes_field(2, item(307, 2))))),
         {{{{307, 2}, {306, 1}}, 7}}, 0},
        {"kamas: the lowest number", message(varint_field(9, 10), varint_field(2, 77), varint_field(2, 88)), {}, 77},
    };
    for (const auto& c : cases) {
        const auto read = groups_at(bytes_field(1, c.container), {1, 3});
        EXPECT_EQ(read.groups, c.groups) << c.what;
        EXPECT_EQ(read.kamas, c.kamas) << c.what;
    }
}

TEST(DetectFightResult, TiesGoToMoreEntriesThenToTheEarlierField) {
    const Bytes a = player(5300000001, 2, 0, {group(490, {item(500, 1)})});
    const Bytes b = player(5300000002, 2, 0, {group(490, {item(500, 1)})});
    // Field 9 has three entries, field 7 two: equal scores, 9 wins.
    auto m = detect_fight_result(message(bytes_field(7, a), bytes_field(7, monster(-1)), bytes_field(9, a), bytes_field(9, b),
                                         bytes_field(9, monster(-1))));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->results_field, 9u);
    // Same size: the field seen first in the payload.
    auto first = detect_fight_result(message(bytes_field(9, b), bytes_field(9, monster(-3)), bytes_field(7, a),
                                             bytes_field(7, monster(-1))));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->results_field, 9u);
}

TEST(DetectFightResult, HugeKamasBeforeTheIdBecomesTheFighterId) {
    const Bytes p = message(bytes_field(7, player(5300000001, 2, 900000000, {group(490, {item(500, 1)})})),
                            bytes_field(7, monster(-1)));
    auto m = detect_fight_result(p);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->entries[0].fighter_id, 900000000u);
}

TEST(DetectFightResult, ExperienceAndLevelFromTheFighterBlock) {
    // Experience block: six varints, field 1 first. Level: the largest 1..250 outside the rewards.
    const Bytes xp = message(varint_field(1, 123456), varint_field(2, 1000), varint_field(3, 2000), varint_field(4, 3000),
                             varint_field(5, 4000), varint_field(6, 0));
    const Bytes fighter = message(varint_field(1, 5300000001), varint_field(2, 187), bytes_field(5, xp));
    const Bytes container = message(varint_field(2, 77), bytes_field(3, group(490, {item(240, 1)})));
    const Bytes entry = message(bytes_field(2, fighter), varint_field(6, 2), bytes_field(8, container));
    auto m = detect_fight_result(message(bytes_field(4, entry), bytes_field(4, monster(-5))));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->entries[0].xp, 123456u);
    EXPECT_EQ(m->entries[0].level, 187);  // 240 is an item id inside the rewards, not a level
    EXPECT_EQ(m->entries[0].kamas, 77u);
    EXPECT_EQ(m->rewards_path, (RewardsPath{8, 3}));
}

TEST(MapDetector, Bounds) {
    struct Case {
        Bytes payload;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {varint_field(1, 1000000), 1000000},
        {varint_field(1, 999999), std::nullopt},
        {varint_field(1, 1099511627776ull), 1099511627776ull},
        {varint_field(1, 1099511627777ull), std::nullopt},
        {message(varint_field(1, 5000000), varint_field(2, 1)), std::nullopt},
        {varint_field(2, 5000000), std::nullopt},
        {bytes_field(1, std::string_view("5000000")), std::nullopt},
        {message(varint_field(1, 5000000), Bytes{0x0b}), std::nullopt},
        {Bytes{}, std::nullopt},
        {Bytes{0x88, 0x00, 0xc0, 0x96, 0xb1, 0x02}, 5000000},  // the tag written on two bytes
        {Bytes{0x08, 0xc0, 0x96, 0xb1}, std::nullopt},         // the value cut short
        {message(Bytes{0x08, 0xc0, 0x96, 0xb1, 0x02}, varint_field(1, 5)), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_map_id(c.payload), c.expected) << testing::PrintToString(c.payload);
}

TEST(CharacterName, Shapes) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"Ab", false},
        {"Abc", true},
        {"Abcdefghijklmnopqrst", true},
        {"Abcdefghijklmnopqrstu", false},
        {"SHOUTING", false},
        {"\xc3\x89lo\xc3\xafse", true},  // Éloïse
        {"D'Arc-3", true},
        {"dArc", false},
        {"Jean Luc", false},
        {"\xc3\x89LO\xc3\x8f", false},   // ÉLOÏ: no lowercase letter
        {"Ab\xc3", false},               // broken UTF-8
        {"Ab\xc0\xaf", false},           // overlong
        {"\xc3\x9f" "abc", false},       // ß cannot start a name
        {"Ab\xc3\x9f", true},            // ß is a lowercase letter
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_character_name(c.text), c.ok) << c.text;
}

TEST(NameDetector, GameShapeYieldsOneStrongBinding) {
    auto b = detect_name_bindings(name_message(5300000001, "Mirlaine", 199));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], (NameBinding{5300000001, "Mirlaine", 199}));
    EXPECT_TRUE(b[0].strong());
}

TEST(NameDetector, ActorIdsAndDepth) {
    // No actor id anywhere: nothing.
    EXPECT_TRUE(detect_name_bindings(bytes_field(2, bytes_field(1, std::string_view("Mirlaine")))).empty());
    // A monster id is never the actor: the enclosing player id is inherited.
    auto inherited = detect_name_bindings(message(varint_field(1, 5300000007),
                                                  bytes_field(2, message(varint_field(1, -3), bytes_field(4, std::string_view("Bouftou"))))));
    ASSERT_EQ(inherited.size(), 1u);
    EXPECT_EQ(inherited[0], (NameBinding{5300000007, "Bouftou", std::nullopt}));
    // Two names in one buffer: the later one.
    auto later = detect_name_bindings(message(varint_field(1, 5300000008), bytes_field(2, std::string_view("Premier")),
                                              bytes_field(3, std::string_view("Second"))));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].name, "Second");
    // Depth 6 is examined, depth 7 is not.
    auto at_depth = [](int depth) {
        Bytes b = message(varint_field(1, 5300000009), bytes_field(2, std::string_view("Profond")));
        for (int i = 0; i < depth; ++i) b = bytes_field(5, b);
        return detect_name_bindings(b).size();
    };
    EXPECT_EQ(at_depth(6), 1u);
    EXPECT_EQ(at_depth(7), 0u);
    // Nested names still found when the first letter is accented, or when the length is written on
    // more bytes than it needs (7 as 0x87 0x00).
    const auto nested = [](const Bytes& inner) {
        return detect_name_bindings(message(varint_field(1, 5300000010), bytes_field(2, inner)));
    };
    EXPECT_EQ(nested(message(bytes_field(4, std::string_view("\xc3\x89lo\xc3\xafse")))).size(), 1u);
    const Bytes long_length = {0x22, 0x87, 0x00, 'M', 'i', 'r', 'l', 'a', 'i', 'n'};
    const auto found = nested(long_length);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Mirlain");
}

// The tracker reads each message into one view that it keeps: whatever came before, the view must
// answer as a fresh reading of the same bytes, and the map answer as the plain reader's.
TEST(MessageView, AReusedViewAnswersAsAFreshReading) {
    const Bytes nested_name = message(varint_field(1, 5300000007),
                                      bytes_field(2, message(varint_field(1, -3), bytes_field(4, std::string_view("Bouftou")))));
    const std::vector<std::pair<const char*, Bytes>> payloads = {
        {"result", self_test()},
        {"map", varint_field(1, 5000000)},
        {"name", name_message(5300000001, "Mirlaine", 199)},
        {"result without a monster", self_test(false)},
        {"map id long enough to be an actor id", varint_field(1, 500000000)},
        {"nested name", nested_name},
        {"name then garbage", message(name_message(5300000002, "Garbagea", 12), Bytes{0x0b})},
        {"map then garbage", message(varint_field(1, 5000000), Bytes{0x0b})},
        {"empty", Bytes{}},
        {"two fields with an actor id", message(varint_field(1, 5300000003), varint_field(2, 7))},
    };
    auto summary = [](const std::optional<FightResultMatch>& m) {
        if (!m) return std::string("none");
        return std::to_string(m->results_field) + "/" + std::to_string(m->score) + "/" +
               std::to_string(m->entries.size()) + "/" + std::string(to_string(m->confidence));
    };
    MessageView view;
    std::vector<NameBinding> names;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < payloads.size(); ++k) {
            const auto& [what, payload] = payloads[pass == 0 ? k : payloads.size() - 1 - k];
            view.read(payload);
            EXPECT_EQ(detect_map_id(view), detect_map_id(ByteView(payload))) << what;
            for (int min_score : {0, DEFAULT_MIN_SCORE}) {
                EXPECT_EQ(summary(detect_fight_result(view, min_score)), summary(detect_fight_result(ByteView(payload), min_score)))
                    << what << " at " << min_score;
            }
            names.clear();
            detect_name_bindings(view, names);
            EXPECT_EQ(names, detect_name_bindings(ByteView(payload))) << what;
        }
    }
    // And what the fresh readings say, so that the comparison above means something.
    view.read(payloads[0].second);
    EXPECT_TRUE(detect_fight_result(view));
    view.read(payloads[4].second);
    EXPECT_EQ(detect_map_id(view), 500000000u);
    view.read(nested_name);
    names.clear();
    detect_name_bindings(view, names);
    EXPECT_EQ(names, (std::vector<NameBinding>{{5300000007, "Bouftou", std::nullopt}}));
}


// The view answers for any part of its payload from one pass over the whole: its answers must be those
// of a reading of the part alone (a copy of the part lies outside the payload, so the view reads it),
// wherever runs and names fall against the pass's blocks of 64 bytes.
TEST(MessageView, AnswersForAPartAsAReadingOfThePartAlone) {
    std::mt19937 rng(7);
    auto pick = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    // Their second and third bytes take every kind a name may have there: a letter, a UTF-8 lead or
    // continuation byte (from 0x80 to 0xbf), ', - or a digit.
    const std::vector<std::string> names = {"Mirlaine", "Abc",     "\xc3\x89lo\xc3\xafse", "D'Arc-3", "Abcdefghijklmnopqrst",
                                            "A\xc3\xbf" "b", "\xc3\x9e\xc3\xa9o", "Ab-cd", "X9z", "O'Neil"};
    MessageView view;
    int runs_found = 0, names_found = 0;
    for (int round = 0; round < 150; ++round) {
        Bytes payload;
        while (payload.size() < 300) {
            switch (pick(0, 4)) {
                case 0:  // any bytes
                    for (int n = pick(0, 20); n > 0; --n) payload.push_back(static_cast<std::uint8_t>(pick(0, 255)));
                    break;
                case 1:  // continuation bytes, up to more than a block
                    for (int n = pick(1, 70); n > 0; --n) payload.push_back(static_cast<std::uint8_t>(pick(0x80, 0xff)));
                    payload.push_back(static_cast<std::uint8_t>(pick(0, 0x7f)));
                    break;
                case 2: {  // a name after its length
                    const std::string& name = names[static_cast<std::size_t>(pick(0, static_cast<int>(names.size()) - 1))];
                    payload.push_back(static_cast<std::uint8_t>(name.size()));
                    payload.insert(payload.end(), name.begin(), name.end());
                    break;
                }
                case 3: {  // a name after a length written on more bytes than it needs
                    const std::string& name = names[static_cast<std::size_t>(pick(0, static_cast<int>(names.size()) - 1))];
                    payload.push_back(static_cast<std::uint8_t>(0x80 | name.size()));
                    for (int n = pick(0, 8); n > 0; --n) payload.push_back(0x80);
                    payload.push_back(0x00);
                    payload.insert(payload.end(), name.begin(), name.end());
                    break;
                }
                default:  // text that is not a name, and bytes a name's length could end on
                    payload.push_back(static_cast<std::uint8_t>(pick(0, 80)));
                    payload.push_back(static_cast<std::uint8_t>(pick('A', 'Z')));
                    for (int n = pick(0, 3); n > 0; --n) payload.push_back(static_cast<std::uint8_t>(pick('a', 'z')));
                    break;
            }
        }
        view.read(payload);
        for (int probe = 0; probe < 1500; ++probe) {
            std::size_t begin = static_cast<std::size_t>(pick(0, static_cast<int>(payload.size())));
            std::size_t end = static_cast<std::size_t>(pick(0, static_cast<int>(payload.size())));
            if (begin > end) std::swap(begin, end);
            const ByteView part = ByteView(payload).subspan(begin, end - begin);
            const Bytes copy(part.begin(), part.end());
            for (int length : {3, 9}) {
                const bool expected = view.has_run(copy, length);
                EXPECT_EQ(view.has_run(part, length), expected) << round << ": [" << begin << ", " << end << ") run " << length;
                runs_found += expected;
            }
            // A length read in the part alone may lose its first bytes to the part's start; a buffer
            // never starts inside a varint, so there the answers must agree.
            const bool alone = view.may_hold_name(copy);
            const bool within = view.may_hold_name(part);
            if (within) {
                EXPECT_TRUE(alone) << round << ": [" << begin << ", " << end << ")";
            }
            if (begin == 0 || (payload[begin - 1] & 0x80) == 0) {
                EXPECT_EQ(within, alone) << round << ": [" << begin << ", " << end << ")";
            }
            names_found += alone;
        }
    }
    // Both answers came out both ways many times.
    EXPECT_GT(runs_found, 10000);
    EXPECT_GT(names_found, 10000);
}

// Every detector through a reused view, with the message shifted by 0 to 130 bytes so that its ids,
// lengths and names fall on every place of the blocks of 64 bytes the view reads.
TEST(MessageView, DetectorsFindTheirShapesAtEveryOffset) {
    const Bytes long_length = {0x22, 0x87, 0x00, 'M', 'i', 'r', 'l', 'a', 'i', 'n'};
    const Bytes names = message(varint_field(1, 5300000010), bytes_field(2, long_length),
                                bytes_field(3, message(varint_field(1, 5300000011),
                                                       bytes_field(4, std::string_view("\xc3\x89lo\xc3\xafse")))));
    MessageView view;
    std::vector<NameBinding> found;
    for (int shift = 0; shift <= 130; ++shift) {
        // Leading words of a name's shape in lower case and small numbers: nothing a detector takes.
        Bytes lead;
        for (int i = 0; i < shift; ++i) lead.push_back(static_cast<std::uint8_t>(i % 2 ? 'a' + i % 26 : 3 + i % 70));
        const Bytes pad = shift ? bytes_field(15, lead) : Bytes{};
        const Bytes result = message(pad, self_test());
        view.read(result);
        const auto m = detect_fight_result(view);
        ASSERT_TRUE(m) << shift;
        EXPECT_EQ(m->entries.size(), 2u) << shift;
        EXPECT_EQ(m->entries[0].fighter_id, 5300000001u) << shift;

        const Bytes shifted_names = message(pad, names);
        view.read(shifted_names);
        found.clear();
        detect_name_bindings(view, found);
        EXPECT_EQ(found, (std::vector<NameBinding>{{5300000010, "Mirlain", std::nullopt},
                                                   {5300000011, "\xc3\x89lo\xc3\xafse", std::nullopt}}))
            << shift;
    }
}

}  // namespace
}  // namespace tallywick::recognition
