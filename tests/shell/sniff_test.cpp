/*
 * Pins the exact text that format_fight, format_message and format_counters return for records
 * built by hand, with no capture running. The fighter helper fills one result for the fight test,
 * and a change of column width, separator or counter order breaks these comparisons.
 */
#include "tallywick/shell/sniff.h"

#include <gtest/gtest.h>

namespace tallywick::sniff {
namespace {

recognition::FighterResult fighter(std::int64_t id, std::optional<std::string> name, std::int64_t kamas,
                                   std::vector<recognition::LootLine> loot, bool player) {
    recognition::FighterResult f;
    f.fighter_id = id;
    f.name = std::move(name);
    f.kamas = kamas;
    f.loot = std::move(loot);
    f.is_player = player;
    return f;
}

TEST(Sniff, FightLines) {
    recognition::FightRecord r;
    r.duration_s = 83;
    r.monsters = {490, 491};
    // Four fighters give three lines: the non-player -1 is left out, a missing name becomes "#"
    // plus the id, and the 21-character name is kept whole, pushing its kamas one column right.
    r.fighters = {fighter(5300000001, "Mirlaine", 1250, {{17123, 3}, {300, 1}}, true),
                  fighter(5300000002, std::nullopt, 0, {}, true),
                  fighter(-1, std::nullopt, 0, {}, false),
                  fighter(5300000003, "Averyveryverylongname", 12, {}, true)};
    const console::Printer plain(stdout, false);
    EXPECT_EQ(format_fight(r, plain),
              "FIGHT uid=0 83s map=- monsters=2\n"
              "       Mirlaine                 1250 K  #17123x3, #300x1\n"
              "       #5300000002                 0 K  -\n"
              "       Averyveryverylongname       12 K  -\n");
    const console::Printer colour(stdout, true);
    // Sixteen characters cover the colour code (7), "FIGHT" (5) and the reset (4).
    EXPECT_EQ(format_fight(r, colour).substr(0, 16), "\x1b[1;33mFIGHT\x1b[0m");
}

TEST(Sniff, MessageLinesAndCounters) {
    capture::CapturedMessage m;
    m.direction = capture::Direction::s2c;
    m.envelope.type_url = "type.ankama.com/jze";
    EXPECT_EQ(format_message(m), "<- jze");
    m.direction = capture::Direction::c2s;
    EXPECT_EQ(format_message(m), "-> jze");
    capture::CaptureStats s;
    s.packets = 12;
    s.streams = 2;
    EXPECT_EQ(format_counters(s),
              "{'packets': 12, 'segments': 0, 'frames': 0, 'messages': 0, 'non_game_frames': 0, 'resyncs': 0, "
              "'bytes_discarded': 0, 'desynced_streams': 0, 'streams': 2}");
}

}  // namespace
}  // namespace tallywick::sniff
