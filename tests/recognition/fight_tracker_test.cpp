/*
 * Feeds hand-built messages to a FightTracker and checks what it reports through its callbacks and
 * keeps in its profile. Harness records the fights, map candidates and fight maps, while msg wraps
 * a payload with a token, time, direction and connection. Order matters in these tests: a name
 * must arrive before the fight that shows it, and a strong fight must teach the token before
 * sparse results are recorded. Time comes from the message timestamps, so windows and timeouts are
 * tested without waiting. The last tests cover the profile's JSON form and its summary.
 */
#include "tallywick/recognition/fight_tracker.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/common/log.h"
#include "tallywick_test/fights.h"
#include "tallywick_test/log_capture.h"

namespace tallywick::recognition {
namespace {

using capture::bytes_field;
using capture::message;
using capture::varint_field;
using testing::HasSubstr;

const capture::Flow FLOW{"192.168.1.20", 51000, "52.18.3.4", 5555};

using test::group;
using test::item;
using test::monster;
using test::name_message;
using test::player;
using test::result;

// The smallest payload used here that teaches a new token: a player with outcome 2, 13 kamas and
// three of item 17123 from monster 490, plus a monster fighter with id -1. Tests change the id to
// tell players apart.
Bytes strong_fight(std::uint64_t id = 5300000001) {
    return result({player(id, 2, 13, {group(490, {item(17123, 3)})}), monster(-1)});
}
// The defaults describe a server message on FLOW at time 1000, so a test names only what it
// varies. The token is appended to the host prefix, and the tracker reports it without that
// prefix.
capture::CapturedMessage msg(const std::string& token, Bytes payload, double ts = 1000, capture::Direction dir = capture::Direction::s2c,
                             capture::Flow flow = FLOW) {
    capture::CapturedMessage m;
    m.flow = std::move(flow);
    m.direction = dir;
    m.timestamp = ts;
    m.envelope.kind = "event";
    m.envelope.type_url = std::string(capture::ANKAMA_TYPE_HOST) + token;
    m.envelope.payload = std::move(payload);
    return m;
}

using test::LogCapture;

// The callbacks capture this, so a Harness must stay where it was built and not be copied or
// moved. The tracker is declared last: the containers its callbacks fill are built before it and
// destroyed after it.
struct Harness {
    std::vector<FightRecord> fights;
    std::vector<std::pair<std::string, std::int64_t>> candidates;
    std::vector<std::int64_t> fight_maps;
    std::vector<std::string> fight_map_flows;
    std::unordered_map<std::int64_t, bool> known_maps;
    FightTracker tracker{[this](const FightRecord& r) { fights.push_back(r); }, "local",
                         [this](const std::string& t, std::int64_t id) { candidates.emplace_back(t, id); },
                         [this](const std::vector<std::int64_t>& ids) {
                             std::unordered_map<std::int64_t, bool> out;
                             for (auto id : ids) {
                                 // Unknown ids are left out of the answer, not reported as false,
                                 // so the tracker has to cope with a missing entry.
                                 if (auto it = known_maps.find(id); it != known_maps.end()) out.emplace(id, it->second);
                             }
                             return out;
                         },
                         [this](const capture::Flow& flow, std::int64_t id) {
                             // Both vectors grow together: the same index in each belongs to the
                             // same report.
                             fight_maps.push_back(id);
                             fight_map_flows.push_back(flow.label());
                         }};
};

TEST(FightTracker, IgnoresClientMessagesAndEmptyPayloads) {
    Harness h;
    h.tracker.handle(msg("jze", strong_fight(), 1, capture::Direction::c2s));
    h.tracker.handle(msg("jze", {}, 1));
    EXPECT_TRUE(h.fights.empty());
    // Neither message is even counted as a seen token, so both are dropped before any bookkeeping.
    EXPECT_EQ(h.tracker.profile().tokens_seen.size(), 0u);
}

TEST(FightTracker, LearnsFromAStrongMatchAndBuildsTheRecord) {
    LogCapture logs;
    Harness h;
    h.tracker.handle(msg("nam", name_message(5300000001, "Mirlaine", 199)));
    h.tracker.handle(msg("nam", name_message(5300000002, "Kestrel", std::nullopt)));
    // The first player has a level of 12 in the entry and item 17123 in two groups. The second has
    // no loot and no level, neither here nor in the name message.
    const Bytes payload = result({player(5300000001, 2, 13, {group(490, {item(17123, 3)}), group(491, {item(17123, 2), item(300, 1)})}, 12),
                                  player(5300000002, 0, 0, {}, std::nullopt), monster(-1)});
    h.tracker.handle(msg("jze", payload, 1234.5));
    ASSERT_EQ(h.fights.size(), 1u);
    const FightRecord& r = h.fights[0];
    EXPECT_EQ(r.source_client, "local");
    EXPECT_EQ(r.flow_label, "192.168.1.20:51000");
    EXPECT_EQ(r.fight_uid, 0);
    EXPECT_DOUBLE_EQ(r.ended_at, 1234.5);
    EXPECT_EQ(r.duration_s, 5);
    EXPECT_EQ(r.raw, payload);
    // The record goes out without a map; a map found later is reported through the separate
    // callback.
    EXPECT_FALSE(r.map_id);
    // The monsters are the ids of the loot groups, not the monster fighter's id of -1.
    EXPECT_THAT(r.monsters, testing::ElementsAre(490, 491));
    ASSERT_EQ(r.fighters.size(), 3u);
    EXPECT_EQ(r.fighters[0].name, "Mirlaine");
    EXPECT_EQ(r.fighters[0].level, 12);  // the entry's own level wins over the binding's
    EXPECT_EQ(to_string(r.fighters[0].outcome), "RESULT_VICTORY");
    EXPECT_EQ(r.fighters[0].kamas, 13);
    // The same item is summed over the groups and keeps its first place: 3 from group 490 and 2
    // from group 491 give 5.
    EXPECT_THAT(r.fighters[0].loot, testing::ElementsAre(LootLine{17123, 5}, LootLine{300, 1}));
    EXPECT_EQ(r.fighters[1].name, "Kestrel");
    EXPECT_FALSE(r.fighters[1].level);  // no level anywhere
    EXPECT_EQ(to_string(r.fighters[1].outcome), "RESULT_LOST");
    EXPECT_EQ(r.fighters[2].fighter_id, -1);
    EXPECT_FALSE(r.fighters[2].is_player);
    EXPECT_FALSE(r.fighters[2].name);
    const auto& p = h.tracker.profile();
    EXPECT_EQ(p.fight_result_token, "jze");
    EXPECT_EQ(p.results_field, 7);
    EXPECT_EQ(p.rewards_path, (RewardsPath{1, 3}));
    EXPECT_EQ(p.fights_matched, 1);
    EXPECT_EQ(h.tracker.fights_seen(), 1);
    EXPECT_THAT(logs.text(), HasSubstr("INFO    tallywick.fight_tracker: Learned fight-result message: token='jze' "
                                       "results_field=7 rewards_path=[1, 3]\n"));
}

TEST(FightTracker, PlayerWithoutLevelTakesTheBindingsLevel) {
    Harness h;
    h.tracker.handle(msg("nam", name_message(5300000001, "Mirlaine", 199)));
    // The entry itself has no level, so the 199 sent with the name fills the gap.
    h.tracker.handle(msg("jze", result({player(5300000001, 2, 0, {group(490, {item(500, 1)})}, std::nullopt), monster(-1)})));
    ASSERT_EQ(h.fights.size(), 1u);
    EXPECT_EQ(h.fights[0].fighters[0].level, 199);
}

TEST(FightTracker, WeakMatchesTeachNothing) {
    Harness h;
    // A player without outcome: score 5, weak, counted as rejected; the names inside still count.
    const Bytes weak = result({player(5300000003, std::nullopt, 0, {group(490, {item(500, 1)})}), monster(-1)});
    // One payload carries both the weak result and a name, to show that rejecting the fight does
    // not discard the name.
    h.tracker.handle(msg("abc", message(weak, name_message(5300000009, "Corbeau", 33))));
    EXPECT_TRUE(h.fights.empty());
    EXPECT_EQ(h.tracker.profile().rejected.get("abc"), 1);
    EXPECT_FALSE(h.tracker.profile().fight_result_token);
    // No monsters: no match at all with the default minimum score.
    h.tracker.handle(msg("abd", result({player(5300000004, 2, 0, {group(490, {item(500, 1)})})})));
    // The counter holds weak matches only; a payload that does not match at all leaves it at 0.
    EXPECT_EQ(h.tracker.profile().rejected.get("abd"), 0);
    h.tracker.handle(msg("jze", strong_fight(5300000009)));
    ASSERT_EQ(h.fights.size(), 1u);
    // The name can only have come from the rejected message above.
    EXPECT_EQ(h.fights[0].fighters[0].name, "Corbeau");
}

TEST(FightTracker, LearnedTokenRecordsFightsWithoutLoot) {
    Harness h;
    h.tracker.handle(msg("jze", strong_fight()));
    // Once the token is known, a fight needs no loot to be recorded, so lost fights are kept too.
    h.tracker.handle(msg("jze", result({player(5300000001, 0, 0, {}), monster(-1)})));
    h.tracker.handle(msg("jze", result({player(5300000001, 2, 4500, {})})));  // kamas only, no monster
    ASSERT_EQ(h.fights.size(), 3u);
    EXPECT_EQ(to_string(h.fights[1].fighters[0].outcome), "RESULT_LOST");
    EXPECT_EQ(h.fights[2].fighters[0].kamas, 4500);
}

TEST(FightTracker, SecondStrongTokenAfterAProductiveOneIsRejected) {
    LogCapture logs;
    Harness h;
    h.tracker.handle(msg("jze", strong_fight()));
    // The payload is as strong as the first one. It is refused only because 'jze' has already
    // produced a fight.
    h.tracker.handle(msg("qqq", strong_fight()));
    EXPECT_EQ(h.fights.size(), 1u);
    EXPECT_EQ(h.tracker.profile().rejected.get("qqq"), 1);
    EXPECT_EQ(h.tracker.profile().fight_result_token, "jze");
    EXPECT_THAT(logs.text(), HasSubstr("WARNING tallywick.fight_tracker: Ignoring token 'qqq': already learned 'jze' as the fight result"));
}

TEST(FightTracker, UnproductiveProfileIsReplaced) {
    LogCapture logs;
    Harness h;
    // A restored profile has a token but no matched fights, so it may be outdated. That zero count
    // is what lets a strong match under another token replace it.
    ProtocolProfile restored;
    restored.fight_result_token = "old";
    restored.results_field = 7;
    restored.rewards_path = RewardsPath{1, 3};
    h.tracker.profile() = restored;
    h.tracker.handle(msg("new", strong_fight()));
    ASSERT_EQ(h.fights.size(), 1u);
    EXPECT_EQ(h.tracker.profile().fight_result_token, "new");
    EXPECT_THAT(logs.text(), HasSubstr("Replacing unproductive profile 'old' with 'new', which matches strongly"));
}

TEST(FightTracker, LearnedTokenThatNoLongerDecodesIsCountedAndLogged) {
    LogCapture logs;
    Harness h;
    h.tracker.handle(msg("jze", strong_fight()));
    // This is valid wire data of two bytes, tag 08 and value 05, but holds no fighters. It is
    // counted and logged, and does not throw.
    h.tracker.handle(msg("jze", varint_field(1, 5)));
    EXPECT_EQ(h.tracker.profile().token_seen_undecoded, 1);
    EXPECT_THAT(logs.text(), HasSubstr("Learned token 'jze' arrived (2 bytes) but did not decode as a fight result; "
                                       "the layout may have changed"));
}

// A name sent with a level is a strong binding, one without is weak. A weak one never overwrites a
// strong one; otherwise the later name wins.
TEST(FightTracker, NameBindingStrength) {
    Harness h;
    const std::uint64_t a = 5300000011, b = 5300000012;
    h.tracker.handle(msg("nam", name_message(a, "Fort", 100)));
    h.tracker.handle(msg("nam", name_message(a, "Faible", std::nullopt)));  // ignored: weak after strong
    h.tracker.handle(msg("nam", name_message(b, "Premier", std::nullopt)));
    h.tracker.handle(msg("nam", name_message(b, "Second", std::nullopt)));  // weak replaces weak
    h.tracker.handle(msg("jze", result({player(a, 2, 0, {group(490, {item(500, 1)})}), player(b, 2, 0, {}), monster(-1)})));
    ASSERT_EQ(h.fights.size(), 1u);
    EXPECT_EQ(h.fights[0].fighters[0].name, "Fort");
    EXPECT_EQ(h.fights[0].fighters[1].name, "Second");
    h.tracker.handle(msg("nam", name_message(b, "Fortiche", 20)));  // strong replaces weak
    // This fight has no loot and is recorded only because the strong fight above already taught
    // the token.
    h.tracker.handle(msg("jze", result({player(b, 2, 0, {}), monster(-1)})));
    EXPECT_EQ(h.fights[1].fighters[0].name, "Fortiche");
}

TEST(FightTracker, NamesAreEvictedByFirstInsertion) {
    Harness h;
    const std::uint64_t base = 5300000000;
    // Fills the table to its limit with ids base to base + MAX_NAMES - 1, so the next new id must
    // push one out.
    for (std::uint64_t i = 0; i < MAX_NAMES; ++i) h.tracker.handle(msg("nam", name_message(base + i, "Nom", 10)));
    h.tracker.handle(msg("nam", name_message(base, "Renomme", 11)));  // updated, keeps its first place
    h.tracker.handle(msg("nam", name_message(base + MAX_NAMES, "Nouveau", 12)));
    h.tracker.handle(msg("jze", result({player(base, 2, 0, {group(490, {item(500, 1)})}), player(base + 1, 2, 0, {}),
                                        player(base + MAX_NAMES, 2, 0, {}), monster(-1)})));
    ASSERT_EQ(h.fights.size(), 1u);
    // Updating a name does not renew its place. With a limit of 3, the ids 0, 1, 2, then 0 again,
    // then 3 would drop 0, although it was updated last.
    EXPECT_FALSE(h.fights[0].fighters[0].name);
    EXPECT_EQ(h.fights[0].fighters[1].name, "Nom");
    EXPECT_EQ(h.fights[0].fighters[2].name, "Nouveau");
}

TEST(FightTracker, OutcomeNames) {
    // A code outside 0 to 3 and a missing code both become unknown, so a new code cannot break the
    // reading of a fight.
    const std::pair<std::optional<int>, const char*> cases[] = {
        {0, "RESULT_LOST"}, {1, "RESULT_DRAW"}, {2, "RESULT_VICTORY"}, {3, "RESULT_TAX"}, {4, "UNKNOWN"}, {std::nullopt, "UNKNOWN"}};
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(to_string(outcome_of(code)), name);
        // The stored text reads back as the same outcome.
        EXPECT_EQ(outcome_from_string(name), outcome_of(code)) << name;
    }
    EXPECT_EQ(outcome_of(-1), Outcome::unknown);
    // Stored text that is not recognised also reads as unknown and does not throw.
    EXPECT_EQ(outcome_from_string("RESULT_SOMETHING_NEW"), Outcome::unknown);
}

// After a fight the tracker waits up to 5 seconds for the map the player returns to. It skips
// battlefields, and the first other map is reported and ends the wait.
TEST(FightTracker, MapBackfillWindow) {
    Harness h;
    const std::int64_t battlefield = 190000000, world = 88080385;
    h.known_maps = {{battlefield, true}, {world, false}};
    h.tracker.adopt_map_token("map");
    const double t = 5000;
    h.tracker.handle(msg("jze", strong_fight(), t));
    h.tracker.handle(msg("map", varint_field(1, battlefield), t + 1));
    // The battlefield is not reported, and it leaves the window open for the message that follows.
    EXPECT_TRUE(h.fight_maps.empty());
    // Exactly 5.0 seconds still counts; the 5.1 used further down does not.
    h.tracker.handle(msg("map", varint_field(1, world), t + 5.0));
    // This map is in time too, but the previous one has already closed the window, so it is
    // ignored.
    h.tracker.handle(msg("map", varint_field(1, world + 1), t + 5.0));
    EXPECT_THAT(h.fight_maps, testing::ElementsAre(world));
    // Next fight: nothing until t2 + 5.1 is too late.
    const double t2 = 6000;
    h.tracker.handle(msg("jze", strong_fight(), t2));
    h.tracker.handle(msg("map", varint_field(1, world), t2 + 5.1));
    EXPECT_THAT(h.fight_maps, testing::ElementsAre(world));
    // A map the store does not know counts as not a battlefield.
    h.tracker.handle(msg("jze", strong_fight(), 7000));
    h.tracker.handle(msg("map", varint_field(1, 77777777), 7002));
    EXPECT_THAT(h.fight_maps, testing::ElementsAre(world, 77777777));
}

TEST(FightTracker, EachConnectionBackfillsItsOwnWindow) {
    Harness h;
    h.tracker.adopt_map_token("map");
    const capture::Flow other{"192.168.1.21", 51002, "52.18.3.4", 5555};
    // The two windows overlap by design. If they were shared, the first map would close the window
    // for both fights, and the second would be lost or reported for the wrong connection.
    h.tracker.handle(msg("jze", strong_fight(), 100.0));
    h.tracker.handle(msg("jze", strong_fight(5300000009), 100.3, capture::Direction::s2c, other));
    h.tracker.handle(msg("map", varint_field(1, 88080011), 101.0));
    h.tracker.handle(msg("map", varint_field(1, 88080022), 101.3, capture::Direction::s2c, other));
    EXPECT_THAT(h.fight_maps, testing::ElementsAre(88080011, 88080022));
    EXPECT_THAT(h.fight_map_flows, testing::ElementsAre(FLOW.label(), other.label()));
}

TEST(FightTracker, QuietConnectionsAreForgotten) {
    Harness h;
    const capture::Flow other{"192.168.1.21", 51002, "52.18.3.4", 5555};
    h.tracker.handle(msg("nam", name_message(5300000001, "Mirlaine", 199), 100.0));
    h.tracker.handle(msg("nam", name_message(5300000002, "Kestrel", 50), 200.0, capture::Direction::s2c, other));
    EXPECT_EQ(h.tracker.flows(), 2u);
    // The first connection has now been quiet for exactly IDLE_TIMEOUT_S, which is not yet enough
    // to forget it.
    h.tracker.handle(msg("nam", name_message(5300000002, "Kestrel", 50), 100.0 + capture::IDLE_TIMEOUT_S, capture::Direction::s2c, other));
    EXPECT_EQ(h.tracker.flows(), 2u);
    // Now it has been quiet for 61 seconds more than the limit, and this message on the other
    // connection is enough to remove it.
    h.tracker.handle(msg("nam", name_message(5300000002, "Kestrel", 50), 161.0 + capture::IDLE_TIMEOUT_S, capture::Direction::s2c, other));
    EXPECT_EQ(h.tracker.flows(), 1u);
}

// The tracker keeps the last connection's state at hand: when that connection is the one forgotten,
// its next message must start afresh, not reach the forgotten state.
TEST(FightTracker, AConnectionForgottenWhileLastSeenStartsAfresh) {
    Harness h;
    h.tracker.handle(msg("nam", name_message(5300000001, "Mirlaine", 199), 100.0));
    // The only connection outlasts its own timeout, so its state is dropped while its own message
    // is being handled.
    h.tracker.handle(msg("jze", strong_fight(), 161.0 + capture::IDLE_TIMEOUT_S));
    ASSERT_EQ(h.fights.size(), 1u);
    // Names belong to the connection's state, so the one learned before the pause is gone with it.
    EXPECT_FALSE(h.fights[0].fighters[0].name);
    // The one connection counted here is the fresh state made for this message.
    EXPECT_EQ(h.tracker.flows(), 1u);
}

TEST(FightTracker, AScanLeavesNamesAndOnceALayoutMatchedFightsButNotMaps) {
    for (const bool scan : {false, true}) {
        Harness h;
        // The mode is set before the first message, because it decides whether the name that
        // follows is kept.
        h.tracker.scan_only(scan);
        h.tracker.handle(msg("nam", name_message(5300000001, "Mirlaine", 199), 100.0));
        h.tracker.handle(msg("jze", strong_fight(), 101.0));
        h.tracker.handle(msg("map", varint_field(1, 88080011), 102.0));
        h.tracker.handle(msg("jze", strong_fight(5300000002), 103.0));
        h.tracker.handle(msg("map", varint_field(1, 88080022), 104.0));
        // The first fight teaches the layout either way; a scan then stops reading fights.
        ASSERT_EQ(h.fights.size(), scan ? 1u : 2u) << scan;
        // A scan skips name messages, so even the one fight it records has no name.
        EXPECT_EQ(h.fights[0].fighters[0].name, scan ? std::nullopt : std::optional<std::string>("Mirlaine"));
        EXPECT_EQ(h.tracker.profile().fight_result_token, "jze");
        EXPECT_EQ(h.tracker.profile().results_field, 7);
        // Fights skipped by a scan are not read at all, so they must not count as failed decodes.
        EXPECT_EQ(h.tracker.profile().token_seen_undecoded, 0);
        // No map token has been adopted, so map messages are still offered as candidates in both
        // modes.
        EXPECT_THAT(h.candidates, testing::ElementsAre(std::make_pair(std::string("map"), 88080011),
                                                       std::make_pair(std::string("map"), 88080022)));
    }
}

TEST(FightTracker, MapCandidatesBeforeAndAfterAdoption) {
    Harness h;
    h.tracker.handle(msg("aaa", varint_field(1, 2000000)));
    h.tracker.handle(msg("bbb", varint_field(1, 3000000)));
    EXPECT_EQ(h.candidates, (std::vector<std::pair<std::string, std::int64_t>>{{"aaa", 2000000}, {"bbb", 3000000}}));
    h.tracker.adopt_map_token("bbb");
    h.tracker.handle(msg("aaa", varint_field(1, 2000001)));
    h.tracker.handle(msg("bbb", varint_field(1, 3000001)));
    // Before adoption both tokens are offered. Afterwards 'aaa' is dropped and 'bbb' still
    // reported, which makes 2 + 1 = 3.
    EXPECT_EQ(h.candidates.size(), 3u);
    EXPECT_EQ(h.candidates.back(), (std::pair<std::string, std::int64_t>{"bbb", 3000001}));
    EXPECT_EQ(h.tracker.profile().map_token, "bbb");
}

TEST(ProtocolProfile, JsonRoundTripAndExactForm) {
    ProtocolProfile p;
    p.fight_result_token = "jze";
    p.results_field = 7;
    p.rewards_path = RewardsPath{1, 3};
    p.fights_matched = 4;
    p.tokens_seen.add("jze", 9);
    // The text is compared exactly, so key order, spacing and the explicit null are part of the
    // stored form.
    EXPECT_EQ(p.to_json(), R"({"token": "jze", "results_field": 7, "rewards_path": [1, 3], "map_token": null})");
    const ProtocolProfile back = ProtocolProfile::from_json(p.to_json());
    EXPECT_EQ(back.fight_result_token, "jze");
    EXPECT_EQ(back.results_field, 7);
    EXPECT_EQ(back.rewards_path, (RewardsPath{1, 3}));
    EXPECT_FALSE(back.map_token);
    // The counters are not stored. A profile read back starts at zero matches, even though 4 were
    // set above.
    EXPECT_EQ(back.fights_matched, 0);
    EXPECT_EQ(back.tokens_seen.size(), 0u);

    ProtocolProfile empty;
    empty.map_token = "\xc3\xa9t\xc3\xa9";
    EXPECT_EQ(empty.to_json(), R"({"token": null, "results_field": null, "rewards_path": null, "map_token": "\u00e9t\u00e9"})");
    EXPECT_EQ(ProtocolProfile::from_json(empty.to_json()).map_token, "\xc3\xa9t\xc3\xa9");
    // An empty path or a missing key reads as not learned, while a path with one element is an
    // error, as is text that is not a JSON object.
    EXPECT_FALSE(ProtocolProfile::from_json(R"({"rewards_path": []})").rewards_path);
    EXPECT_FALSE(ProtocolProfile::from_json("{}").fight_result_token);
    for (const char* bad : {"not json", "[1, 2]", R"({"rewards_path": [1]})", "\"text\""}) {
        EXPECT_THROW(ProtocolProfile::from_json(bad), std::invalid_argument) << bad;
    }
}

TEST(ProtocolProfile, AsDictOrdersAndLimits) {
    ProtocolProfile p;
    // The counts cycle through 0, 1 and 2, so five tokens share each value. Those added with 0
    // still count as distinct, which gives 15.
    for (int i = 0; i < 15; ++i) p.tokens_seen.add("t" + std::to_string(i), i % 3);
    p.rejected.add("x", 1);
    p.rejected.add("y", 2);
    const auto d = p.as_dict();
    std::vector<std::string> keys;
    // The keys must come out in the order they were written; a container that sorts them would
    // fail here.
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, testing::ElementsAre("fight_result_token", "results_field", "rewards_path", "fights_matched", "rejected",
                                           "map_token", "token_seen_undecoded", "distinct_tokens", "top_tokens"));
    EXPECT_EQ(d["distinct_tokens"], 15);
    EXPECT_EQ(d["top_tokens"].size(), 12u);
    EXPECT_EQ(d["top_tokens"].begin().key(), "t2");  // highest count, first seen among ties
    // Rejected tokens are also listed by count, so 'y' with 2 comes before 'x' with 1.
    EXPECT_EQ(d["rejected"].begin().key(), "y");
    EXPECT_TRUE(d["rewards_path"].is_null());
}

}  // namespace
}  // namespace tallywick::recognition
