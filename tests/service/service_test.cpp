// The tracker service end to end: capture files into a real database, events, the stored profile.
#include "tallywick/service/service.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/common/log.h"
#include "tallywick_test/fights.h"
#include "tallywick_test/log_capture.h"
#include "tallywick_test/temp_dir.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::service {
namespace {

using testing::HasSubstr;

// No test reaches DofusDB: lookups go to a closed port on this machine and fail at once.
class Offline : public testing::Environment {
public:
    // The final 1 replaces a value already in the environment, so a developer's own setting cannot
    // lead the tests to the real service.
    void SetUp() override { setenv("TALLYWICK_DOFUSDB_URL", "http://127.0.0.1:9", 1); }
};
// Initialised before main, so the environment is registered before any test runs. GoogleTest owns
// the object and deletes it.
const auto* const offline = testing::AddGlobalTestEnvironment(new Offline);

using test::LogCapture;

// The generated truth together with the capture file written from it, so that stored fights can be
// compared with what was played.
struct Evening {
    trafficgen::Scenario scenario;
    std::string path;
};

// The file goes into the caller's directory under a fixed name, so a second evening in the same
// directory would overwrite the first.
Evening evening(const test::TempDir& dir, std::uint32_t seed = 21, int fights = 6) {
    trafficgen::Options o;
    o.seed = seed;
    o.fights = fights;
    o.noise = 0.3;
    Evening e{trafficgen::generate(o), dir.file("evening.pcap")};
    trafficgen::write_pcap(e.scenario, e.path);
    return e;
}

// The first pass must store and announce each fight. The second must recognise all of them as
// stored, so it announces no fight and leaves the database as it was.
TEST(TrackerService, ReplayTwiceStoresEachFightOnce) {
    test::TempDir dir;
    const Evening e = evening(dir);
    storage::Store store(dir.file("t.db"));
    // Without an interface the service can still replay files. The host name given here comes back
    // as source_client in the event's fight.
    TrackerService service(store, std::nullopt, "test-host");
    std::vector<ServiceEvent> events;
    service.add_listener([&events](const ServiceEvent& ev) { events.push_back(ev); });

    const ReplayResult first = service.replay(e.path);
    EXPECT_EQ(first.fights_ingested, static_cast<std::int64_t>(e.scenario.fights.size()));
    EXPECT_EQ(first.duplicates_skipped, 0);
    EXPECT_GT(first.capture.messages, 0u);
    // Counts by type, because a replay may publish other events as well. They are read without a
    // lock or a wait, as the listener has run by the time replay returns.
    const auto fight_events = std::count_if(events.begin(), events.end(), [](const ServiceEvent& ev) { return ev.type == service::EventType::fight; });
    EXPECT_EQ(fight_events, first.fights_ingested);
    // Stops the test before front() is called on an empty list.
    ASSERT_FALSE(events.empty());
    const auto& detail = *events.front().fight;
    EXPECT_EQ(detail.source_client, "test-host");
    ASSERT_FALSE(detail.fighters.empty());
    EXPECT_EQ(detail.fighters.front().is_player, 1);  // players first

    events.clear();
    const ReplayResult second = service.replay(e.path);
    EXPECT_EQ(second.fights_ingested, 0);
    EXPECT_EQ(second.duplicates_skipped, first.fights_ingested);
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const ServiceEvent& ev) { return ev.type == service::EventType::fight; }));
    EXPECT_EQ(store.summary().fights, first.fights_ingested);

    // The learned profile is stored and restored by the next service on the same database.
    const auto stored = store.get_meta(PROFILE_KEY);
    ASSERT_TRUE(stored);
    EXPECT_THAT(*stored, HasSubstr("\"token\": \"" + e.scenario.fight_token + "\""));
    // Set up before the second service, because the stored profile is restored, and the restoring
    // logged, while the service is constructed.
    LogCapture logs;
    TrackerService again(store);
    EXPECT_EQ(again.with_tracker([](recognition::FightTracker& t) { return t.profile().fight_result_token; }),
              e.scenario.fight_token);
    EXPECT_THAT(logs.text(), HasSubstr("Restored protocol profile: token='" + e.scenario.fight_token + "'"));
}

TEST(TrackerService, AReplayOnAFreshDatabaseFindsTheFightsBeforeTheFirstStrongResult) {
    test::TempDir dir;
    trafficgen::Options o;
    o.seed = 31;
    o.fights = 8;
    o.noise = 0.3;
    o.weak_opening = true;  // the first fight is a defeat without drops: a single pass learns nothing from it
    const trafficgen::Scenario scenario = trafficgen::generate(o);
    // scenario.fights holds what a single pass can read, fights_generated all that were played. If
    // they were equal, the weak opening would have had no effect and the test would show nothing.
    ASSERT_LT(scenario.fights.size(), static_cast<std::size_t>(scenario.fights_generated));
    const std::string path = dir.file("evening.pcap");
    trafficgen::write_pcap(scenario, path);

    storage::Store store(dir.file("t.db"));
    {
        TrackerService service(store, std::nullopt, "test-host");
        const ReplayResult first = service.replay(path);
        // Expects the full number, opening defeat included: the replay has to read the early
        // fights with a layout it learns from a later one.
        EXPECT_EQ(first.fights_ingested, scenario.fights_generated);
        const ReplayResult second = service.replay(path);
        // The second replay already knows the layout from the first, yet must see the same fights,
        // so none is new.
        EXPECT_EQ(second.fights_ingested, 0);
    }
    const auto rows = store.list_fights(std::nullopt, 100);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(scenario.fights_generated));
    // The opening defeat is there, before the first fight a single pass could read.
    EXPECT_LT(rows.back().ended_at, scenario.fights.front().ended_at);
    // The layout is stored as the live profile would be.
    const auto stored = store.get_meta(PROFILE_KEY);
    ASSERT_TRUE(stored);
    EXPECT_THAT(*stored, HasSubstr("\"token\": \"" + scenario.fight_token + "\""));

    // A second recorder replaying the same file stores nothing.
    TrackerService again(store, std::nullopt, "test-host");
    // This service starts from the profile in the database instead of learning it, and still takes
    // the opening defeat for the one already stored.
    EXPECT_EQ(again.replay(path).fights_ingested, 0);
    EXPECT_EQ(store.summary().fights, scenario.fights_generated);
}

// Checks that a replay cut short leaves no half-written fight, and that running it again adds just
// what is absent. The kill happens in a forked child, and the parent then opens the same database
// file.
TEST(TrackerService, AReplayKilledHalfWayLeavesWholeFightsAndARerunCompletesIt) {
    test::TempDir dir;
    const Evening e = evening(dir, 24, 8);
    const std::string db = dir.file("t.db");
    // Forked before any store is open, since an SQLite connection must not be carried across a
    // fork.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Killed in the middle of the evening, with no chance to commit anything more.
        storage::Store store(db);
        TrackerService service(store, std::nullopt, "test-host");
        int seen = 0;
        service.add_listener([&seen](const ServiceEvent& ev) {
            // The fifth fight event ends the child. _exit runs no destructors, so neither the
            // service nor the store gets to finish its work. The && lets events of other types
            // pass without being counted.
            if (ev.type == service::EventType::fight && ++seen == 5) _exit(0);
        });
        service.replay(e.path);
        // Reached if the replay ends before the fifth fight. The status 1 then fails the parent's
        // check, and the child never returns into the test runner.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning just for a child that exited by itself, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    storage::Store store(db);
    const auto left = store.summary().fights;
    // Fewer than five, although five were announced: the fight being announced is not yet
    // committed. How many are left is not fixed, so the checks below work with whatever number it
    // is.
    EXPECT_LT(left, 5);
    for (const auto& row : store.list_fights(std::nullopt, 100)) {
        const auto detail = store.fight_detail(row.id);
        ASSERT_TRUE(detail);
        // A fight without fighters would be one whose row was written but whose contents were
        // lost.
        EXPECT_FALSE(detail->fighters.empty()) << row.id;
    }
    TrackerService service(store, std::nullopt, "test-host");
    const ReplayResult again = service.replay(e.path);
    // Whatever was left counts as duplicates in the rerun: with 3 of 8 fights stored, it would
    // have to add 5.
    EXPECT_EQ(again.fights_ingested + left, static_cast<std::int64_t>(e.scenario.fights.size()));
    EXPECT_EQ(store.summary().fights, static_cast<std::int64_t>(e.scenario.fights.size()));
    // The roles were inferred for the batch.
    EXPECT_FALSE(store.character_roles().empty());
}

// Follows a map from the token to the fight: the token is confirmed from stored maps, each fight
// is first announced without a map, and a later fight_updated event brings it.
TEST(TrackerService, MapsFromThePreScanAndFightUpdatedEvents) {
    test::TempDir dir;
    const Evening e = evening(dir, 22, 6);
    storage::Store store(dir.file("t.db"));
    // The map ids the evening announces are already cached: the pre-scan confirms the map token from
    // the cache without any lookup.
    std::vector<storage::MapInfo> maps;
    for (const auto& f : e.scenario.fights) {
        // Not every fight has a map in the truth. The position 3,-7 makes these world maps, the
        // kind that can confirm a token.
        if (f.map_id) maps.push_back(storage::MapInfo{*f.map_id, 3, -7, 42, std::nullopt});
    }
    // Battlefields go in as combat maps, which neither confirm nor reject the token that announces
    // them.
    for (auto id : e.scenario.battlefield_maps) maps.push_back(storage::MapInfo{id, 0, 0, storage::COMBAT_SUB_AREA_ID, std::nullopt});
    // With nothing stored the token could not be confirmed, as lookups fail here.
    ASSERT_FALSE(maps.empty());
    store.upsert_maps(maps);

    // Constructed after the maps are stored, so they are there when the replay checks the token.
    TrackerService service(store);
    std::vector<ServiceEvent> events;
    service.add_listener([&events](const ServiceEvent& ev) { events.push_back(ev); });
    service.replay(e.path);
    EXPECT_EQ(service.with_tracker([](recognition::FightTracker& t) { return t.profile().map_token; }), e.scenario.map_token);

    std::size_t with_map = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].type == service::EventType::fight) {
            EXPECT_FALSE(events[i].fight->map_label) << "a new fight has no map yet";
        }
        if (events[i].type == service::EventType::fight_updated) {
            ASSERT_TRUE(events[i].fight->map_id);
            ++with_map;
        }
    }
    // One update for each fight that has a map in the truth, and none for the others.
    const auto expected = std::count_if(e.scenario.fights.begin(), e.scenario.fights.end(),
                                        [](const trafficgen::TruthFight& f) { return f.map_id.has_value(); });
    EXPECT_EQ(with_map, static_cast<std::size_t>(expected));
    // Stored fights carry the truth's maps.
    const auto rows = store.list_fights(std::nullopt, 100);
    ASSERT_EQ(rows.size(), e.scenario.fights.size());
    for (const auto& truth : e.scenario.fights) {
        const bool found = std::any_of(rows.begin(), rows.end(), [&truth](const storage::FightRow& r) {
            // End times are doubles, so they are matched within a microsecond. The map ids are
            // optionals: a fight without a map in the truth must also be stored without one.
            return std::abs(r.ended_at - truth.ended_at) < 1e-6 && r.map_id == truth.map_id;
        });
        EXPECT_TRUE(found) << truth.ended_at;
    }
}

// Builds a message as the tracker would get it from a capture, so that tests can set connection,
// token and time exactly without writing a capture file. The direction is server to client.
capture::CapturedMessage server_message(const capture::Flow& flow, const std::string& token, capture::Bytes payload,
                                        double ts) {
    capture::CapturedMessage m;
    m.flow = flow;
    m.direction = capture::Direction::s2c;
    m.timestamp = ts;
    m.envelope.kind = "event";
    m.envelope.type_url = std::string(capture::ANKAMA_TYPE_HOST) + token;
    m.envelope.payload = std::move(payload);
    return m;
}

// The map ids announced: MAP_IDS + base + 10 + round for the first client, + 20 + round for the second.
constexpr std::int64_t MAP_IDS = 88080000;

// Two clients whose fights end 0.3 s apart, each followed by the map its client returns to. `map_base`
// picks the maps announced, so that a later run can tell whose map a fight kept; without `map_known`
// the map message is not learned and no fight gets a map.
void two_clients_evening(TrackerService& service, std::int64_t map_base, bool map_known = true) {
    const capture::Flow a{"192.168.1.20", 51000, "52.18.3.4", 5555};
    const capture::Flow b{"192.168.1.21", 52000, "52.18.3.4", 5555};
    service.with_tracker([&](recognition::FightTracker& tracker) {
        if (map_known) tracker.adopt_map_token("wmap");
        // In each round a's fight ends at t and b's at t + 0.3, then a's map arrives at t + 1.0
        // and b's at t + 1.3. Both fights are over before either map is known, so a map given
        // simply to the latest fight would put a's map on b's row. With base 0, round 2 gives b
        // the map 88080022.
        for (std::uint64_t round = 0; round < 3; ++round) {
            const double t = 1765800000.0 + 100.0 * static_cast<double>(round);
            using namespace test;
            tracker.handle(server_message(a, "jze", result({player(5300000001, 2, 10 + round, {group(490, {item(17123, 1)})}), monster(-1)}), t));
            tracker.handle(server_message(b, "jze", result({player(5300000002, 2, 20 + round, {group(490, {item(17123, 1)})}), monster(-1)}), t + 0.3));
            tracker.handle(server_message(a, "wmap", capture::varint_field(1, MAP_IDS + map_base + 10 + round), t + 1.0));
            tracker.handle(server_message(b, "wmap", capture::varint_field(1, MAP_IDS + map_base + 20 + round), t + 1.3));
        }
    });
}

// Each fight's map, by client and round.
std::map<std::pair<std::string, std::int64_t>, std::optional<std::int64_t>> maps_by_fight(storage::Store& store) {
    std::map<std::pair<std::string, std::int64_t>, std::optional<std::int64_t>> out;
    for (const auto& row : store.list_fights(std::nullopt, 100)) {
        // Rounds are 100 s apart, so b's fight in round 2, ending at 200.3 s, gives floor(2.003) =
        // 2. Two fights of one connection within the same 100 s would share a key, and the later
        // one read would replace the other.
        const auto round = static_cast<std::int64_t>(std::floor((row.ended_at - 1765800000.0) / 100.0));
        out[{row.flow_label.value_or(""), round}] = row.map_id;
    }
    return out;
}

// Every player fighter id stored both with and without a name (or under two names): what a recorder
// started after the game must not leave behind.
std::vector<std::string> split_identities(storage::Store& store) {
    std::map<std::int64_t, std::set<std::string>> names;
    for (const auto& row : store.list_fights(std::nullopt, 200)) {
        const auto detail = store.fight_detail(row.id);
        if (!detail) continue;
        for (const auto& f : detail->fighters) {
            // A missing name is entered as an empty string, so that it counts as a variant of its
            // own.
            if (f.is_player) names[f.fighter_id].insert(f.name.value_or(""));
        }
    }
    std::vector<std::string> split;
    for (const auto& [id, seen] : names) {
        // An id that has no name in any fight is reported as well, since its set holds just the
        // empty string.
        if (seen.size() > 1 || seen.contains("")) split.push_back(std::to_string(id));
    }
    return split;
}

// Names that arrive late must reach the fights already stored, and also a deal recorded under the
// label of an unnamed fighter. The ledger must then show one client with his whole history.
TEST(TrackerService, NamesGivenAfterTheFirstFightsReachTheirRowsAndWhatWasRecordedUnderTheirIds) {
    test::TempDir dir;
    storage::Store store(dir.file("t.db"));
    TrackerService service(store, std::nullopt, "test-host");
    std::vector<ServiceEvent> events;
    service.add_listener([&events](const ServiceEvent& ev) { events.push_back(ev); });
    const capture::Flow a{"192.168.1.20", 51000, "52.18.3.4", 5555};
    // Both players share each fight, and the second loots 2 of item 17124 every time. Rounds are
    // 100 s apart.
    const auto round = [&](int n) {
        using namespace test;
        const double t = 1765800000.0 + 100.0 * n;
        service.with_tracker([&](recognition::FightTracker& tracker) {
            tracker.handle(server_message(a, "jze",
                                          result({player(5300000001, 2, 10, {group(490, {item(17123, 1)})}, 200),
                                                  player(5300000002, 2, 5, {group(490, {item(17124, 2)})}, 50), monster(-1)}),
                                          t));
        });
    };
    // The recorder joined after login: the first two fights name nobody.
    round(0);
    round(1);
    // Neither player has a name yet, so both ids are reported.
    ASSERT_EQ(split_identities(store).size(), 2u);
    // The user agreed a fee with the client as the ledger showed him then.
    const std::int64_t session = *store.current_session_id();
    // The number sign and the id stand in for the name of a fighter who has none. The fee has to
    // follow him once his name is known.
    store.set_deal(session, "#5300000002", storage::DealKind::fee, 1000);
    // From here on, just the events caused by the names and the later rounds are counted.
    events.clear();
    service.with_tracker([&](recognition::FightTracker& tracker) {
        // The names come at 150 and 151 s, between the second round at 100 s and the third at 200
        // s.
        tracker.handle(server_message(a, "names", test::name_message(5300000001, "Grosbill", 200), 1765800150.0));
        tracker.handle(server_message(a, "names", test::name_message(5300000002, "Petitpois", 50), 1765800151.0));
    });
    round(2);
    round(3);

    EXPECT_TRUE(split_identities(store).empty());
    // A set, because a fight may be announced once for each of its two players' names.
    std::set<std::int64_t> updated;
    for (const auto& ev : events) {
        if (ev.type == service::EventType::fight_updated) updated.insert(ev.fight->id);
    }
    // Rounds 0 and 1 are the two updated. Rounds 2 and 3 come after the names and need no update.
    EXPECT_EQ(updated.size(), 2u) << "each fight named after the fact is announced";
    const auto ledger = store.ledger(session);
    EXPECT_THAT(ledger.self, testing::ElementsAre("Grosbill"));
    // A second entry would mean that the client's fights were split between his label and his
    // name.
    ASSERT_EQ(ledger.clients.size(), 1u);
    EXPECT_EQ(ledger.clients[0].name, "Petitpois");
    EXPECT_EQ(ledger.clients[0].fights, 4);
    // Four fights with 2 items each make 8, so the two fights stored before the name are included.
    EXPECT_EQ(ledger.clients[0].items_owed, 8);
    EXPECT_EQ(ledger.clients[0].fee_kamas, 1000);
}

// Three services work on the same database in turn: the first stores fights without maps, the
// second fills them in on the stored copies, and the third must not replace them.
TEST(TrackerService, ABackfilledMapGoesToTheFightOfItsOwnConnection) {
    test::TempDir dir;
    storage::Store store(dir.file("t.db"));
    {
        // The first recorder has no map message yet: its fights are stored without maps.
        TrackerService blind(store, std::nullopt, "test-host");
        // With false, the map token is not adopted, so the same map messages pass without effect.
        two_clients_evening(blind, 0, false);
    }
    for (const auto& [key, map] : maps_by_fight(store)) EXPECT_FALSE(map) << key.first;

    // The same traffic again, with the map message known: every fight is refused as stored, and each
    // stored copy takes the map of its own connection.
    std::vector<std::int64_t> updated;
    {
        TrackerService again(store, std::nullopt, "test-host");
        again.add_listener([&updated](const ServiceEvent& ev) {
            if (ev.type == service::EventType::fight_updated) updated.push_back(ev.fight->id);
        });
        two_clients_evening(again, 0);
        // Two clients with three rounds each: all six fights are refused, yet each still takes the
        // map that follows it.
        EXPECT_EQ(again.status().duplicates_skipped, 6);
    }
    EXPECT_EQ(updated.size(), 6u);
    auto check = [&store](const char* when) {
        const auto maps = maps_by_fight(store);
        // The assertion leaves just this lambda, not the test, so the later steps still run.
        ASSERT_EQ(maps.size(), 6u) << when;
        for (const auto& [key, map] : maps) {
            // The offsets 10 and 20 tell the clients apart: a map from the wrong connection would
            // be off by 10.
            const std::int64_t client = key.first == "192.168.1.20:51000" ? 10 : 20;
            EXPECT_EQ(map, MAP_IDS + client + key.second) << when << ": " << key.first << " round " << key.second;
        }
    };
    check("maps repaired on stored copies");

    // A stored copy that has a map keeps it.
    {
        TrackerService third(store, std::nullopt, "test-host");
        // With base 1000 this run announces 88081010 where the stored fight has 88080010. The
        // check below still expects the old number, so an overwritten map would show.
        two_clients_evening(third, 1000);
    }
    check("maps kept");
}

TEST(TrackerService, InterleavedConnectionsEachKeepTheirMap) {
    storage::Store store(":memory:");
    TrackerService service(store, std::nullopt, "test-host");
    // Here the map token is known from the start, so the maps go to fights just stored rather than
    // to older copies of them.
    two_clients_evening(service, 0);
    const auto maps = maps_by_fight(store);
    ASSERT_EQ(maps.size(), 6u);
    for (const auto& [key, map] : maps) {
        const std::int64_t client = key.first == "192.168.1.20:51000" ? 10 : 20;
        EXPECT_EQ(map, MAP_IDS + client + key.second) << key.first << " round " << key.second;
    }
}

// Over a day, thousands of connections each end a fight; a connection whose window lapsed without a
// map, or that has gone away, must not stay remembered.
TEST(TrackerService, LapsedBackfillWindowsAreForgotten) {
    storage::Store store(":memory:");
    TrackerService service(store, std::nullopt, "test-host");
    // Sixteen bits wide, as ports are. Adding it to 40000 gives an int, hence the cast back where
    // the flow is built.
    constexpr std::uint16_t CONNECTIONS = 40;
    service.with_tracker([&](recognition::FightTracker& tracker) {
        tracker.adopt_map_token("wmap");
        for (std::uint16_t i = 0; i < CONNECTIONS; ++i) {
            const capture::Flow flow{"192.168.1.20", static_cast<std::uint16_t>(40000 + i), "52.18.3.4", 5555};
            // A window is still open 5 s after its fight but not 60 s after, so each has lapsed by
            // the time the next connection ends a fight.
            const double t = 1765800000.0 + 60.0 * i;
            using namespace test;
            // Each connection has a player of its own, so the fights differ in more than their
            // time.
            tracker.handle(server_message(flow, "jze", result({player(5300000001 + i, 2, 10, {group(490, {item(17123, 1)})}), monster(-1)}), t));
        }
    });
    EXPECT_EQ(store.list_fights(std::nullopt, 100).size(), CONNECTIONS);
    // Only the last fight's window can still receive a map.
    EXPECT_EQ(service.backfill_windows(), 1u);

    // Still open: that connection's map goes to its fight, which closes the window.
    const capture::Flow last{"192.168.1.20", static_cast<std::uint16_t>(40000 + CONNECTIONS - 1), "52.18.3.4", 5555};
    // The last fight ended 60 * 39 = 2340 s after the first. Its map comes 5 s later, just within
    // the window.
    service.with_tracker([&](recognition::FightTracker& tracker) {
        tracker.handle(server_message(last, "wmap", capture::varint_field(1, MAP_IDS + 7),
                                            1765800000.0 + 60.0 * (CONNECTIONS - 1) + 5.0));
    });
    EXPECT_EQ(service.backfill_windows(), 0u);
    // The newest fight comes first, so a limit of 1 gives the one that received the map.
    EXPECT_EQ(store.list_fights(std::nullopt, 1).front().map_id, MAP_IDS + 7);
}

// Windows still open are kept, whichever connection ends a fight meanwhile.
TEST(TrackerService, OpenBackfillWindowsOfOtherConnectionsAreKept) {
    storage::Store store(":memory:");
    TrackerService service(store, std::nullopt, "test-host");
    two_clients_evening(service, 0);
    // Each map in the evening closed the window of its own connection, so the next part starts
    // from none.
    EXPECT_EQ(service.backfill_windows(), 0u);
    const capture::Flow a{"192.168.1.20", 51000, "52.18.3.4", 5555};
    const capture::Flow b{"192.168.1.21", 52000, "52.18.3.4", 5555};
    service.with_tracker([&](recognition::FightTracker& tracker) {
        using namespace test;
        const double t = 1765800000.0 + 1000.0;
        // Ends 1000 s after the evening began, which maps_by_fight files as round 10.
        tracker.handle(server_message(a, "jze", result({player(5300000001, 2, 50, {group(490, {item(17123, 1)})}), monster(-1)}), t));
        tracker.handle(server_message(b, "jze", result({player(5300000002, 2, 60, {group(490, {item(17123, 1)})}), monster(-1)}), t + 5.0));
        // b's fight ends exactly 5 s after a's. Clearing out lapsed windows at that moment must
        // leave a's alone.
        EXPECT_EQ(service.backfill_windows(), 2u);
        // The last moment of a's window still counts.
        tracker.handle(server_message(a, "wmap", capture::varint_field(1, MAP_IDS + 3), t + 5.0));
    });
    // a's window is closed by its map; b's still waits for one.
    EXPECT_EQ(service.backfill_windows(), 1u);
    const auto maps = maps_by_fight(store);
    EXPECT_EQ(maps.at({"192.168.1.20:51000", 10}), MAP_IDS + 3);
    // b's fight ended last but must not take a's map.
    EXPECT_FALSE(maps.at({"192.168.1.21:52000", 10}));
}

// No map is stored beforehand and lookups fail at once, so no token can be confirmed. The same
// kind of evening does get its maps in MapsFromThePreScanAndFightUpdatedEvents, where they are
// stored first.
TEST(TrackerService, WithoutAConfirmedMapTokenFightsHaveNoMap) {
    test::TempDir dir;
    const Evening e = evening(dir, 23, 4);
    storage::Store store(dir.file("t.db"));
    TrackerService service(store);
    service.replay(e.path);
    for (const auto& row : store.list_fights(std::nullopt, 100)) EXPECT_FALSE(row.map_id);
}

TEST(TrackerService, AFailingListenerDoesNotStopTheNext) {
    LogCapture logs;
    storage::Store store(":memory:");
    TrackerService service(store);
    int reached = 0;
    // Registered first, so that an exception let through would keep the second listener from being
    // reached.
    service.add_listener([](const ServiceEvent&) { throw std::runtime_error("window gone"); });
    // The returned handle is what remove_listener takes further down.
    const auto second = service.add_listener([&reached](const ServiceEvent&) { ++reached; });
    service.publish(ServiceEvent{EventType::items_resolved, std::nullopt, {1, 2}});
    EXPECT_EQ(reached, 1);
    EXPECT_THAT(logs.text(), HasSubstr("ERROR   tallywick.service: listener failed on 'items_resolved' event"));
    EXPECT_THAT(logs.text(), HasSubstr("window gone"));
    service.remove_listener(second);
    // The failing listener is still registered and throws again, which must not reach the caller
    // either.
    service.publish(ServiceEvent{EventType::items_resolved, std::nullopt, {}});
    EXPECT_EQ(reached, 1);
}

// Each stored text is read by a new service: unreadable text is reported and dropped, a profile
// without a fight token is passed over silently even though it has a map token, and a complete one
// is restored and logged.
TEST(TrackerService, StoredProfiles) {
    struct Case {
        const char* stored;
        std::optional<std::string> token;
        const char* log;
    } cases[] = {
        {"not json", std::nullopt, "Stored protocol profile is unreadable; relearning"},
        {R"({"token": null, "results_field": null, "rewards_path": null, "map_token": "wnfr"})", std::nullopt, ""},
        {R"({"token": "zho", "results_field": 5, "rewards_path": [4, 2], "map_token": null})", "zho",
         "Restored protocol profile: token='zho'"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        storage::Store store(":memory:");
        // Has to be in the store before the service is constructed, which is when the profile is
        // read.
        store.set_meta(PROFILE_KEY, c.stored);
        TrackerService service(store);
        const auto profile = service.with_tracker([](recognition::FightTracker& t) { return t.profile(); });
        EXPECT_EQ(profile.fight_result_token, c.token) << c.stored;
        EXPECT_FALSE(profile.map_token) << c.stored;  // a profile without a token is ignored whole
        // An empty text in the table means that nothing at all may be logged.
        if (*c.log) {
            EXPECT_THAT(logs.text(), HasSubstr(c.log));
        } else {
            EXPECT_EQ(logs.text(), "");
        }
    }
}

// Follows the status through a failed start, a successful one and a stop. A capture that was never
// started reports no error and no capture figures.
TEST(TrackerService, StatusAndCaptureErrors) {
    storage::Store store(":memory:");
    TrackerService service(store, "no-such-interface0");
    ServiceStatus s = service.status();
    EXPECT_FALSE(s.capturing);
    EXPECT_FALSE(s.capture);
    EXPECT_FALSE(s.capture_error);
    EXPECT_FALSE(s.storage_error);
    EXPECT_TRUE(s.to_json()["storage_error"].is_null());
    EXPECT_GE(s.uptime_s, 0);
    EXPECT_EQ(s.database, ":memory:");
    EXPECT_EQ(s.fights, 0);
    EXPECT_TRUE(s.to_json()["capture"].is_null());

    // The failure is thrown to the caller and also kept in the status, so that someone who merely
    // polls the status sees it.
    EXPECT_THROW(service.start_capture(), capture::CaptureError);
    s = service.status();
    EXPECT_FALSE(s.capturing);
    ASSERT_TRUE(s.capture_error);
    EXPECT_THAT(*s.capture_error, HasSubstr("no-such-interface0"));

    // The interface is read at the next start, so the same service can recover from a wrong
    // choice.
    service.iface = "lo";
    try {
        service.start_capture();
    } catch (const capture::CaptureError& e) {
        // Capturing on lo needs rights that not every machine grants, so a refusal skips the rest
        // instead of failing it.
        GTEST_SKIP() << "live capture on lo is refused here: " << e.what();
    }
    s = service.status();
    EXPECT_TRUE(s.capturing);
    // A successful start clears the error left by the failed one.
    EXPECT_FALSE(s.capture_error);
    EXPECT_TRUE(s.capture);
    service.start_capture();  // already capturing: nothing happens
    service.stop_capture();
    EXPECT_FALSE(service.status().capturing);
}

// Keeps apart the interface chosen for the next start and the one the running capture uses, which
// differ once the setting is changed during a capture.
TEST(TrackerService, AFailedStartSaysWhyAndTheStatusFollowsTheRunningCaptureNotTheNextChoice) {
    storage::Store store(":memory:");
    TrackerService service(store, "tw-no-such0");
    EXPECT_THROW(service.start_capture(), capture::CaptureError);
    ServiceStatus s = service.status();
    // The cause is a value that code can act on, and the device is named even though it never
    // opened.
    EXPECT_EQ(s.capture_cause, capture::CaptureCause::no_such_interface);
    EXPECT_EQ(s.capture_device, "tw-no-such0");
    // In JSON the cause is written as its name, so readers do not depend on the enum's numbers.
    EXPECT_EQ(s.to_json()["capture_cause"], "no_such_interface");

    service.iface = "lo";
    try {
        service.start_capture();
    } catch (const capture::CaptureError& e) {
        GTEST_SKIP() << "live capture on lo is refused here: " << e.what();
    }
    s = service.status();
    EXPECT_FALSE(s.capture_cause);
    EXPECT_EQ(s.capture_interface, "lo");
    EXPECT_EQ(s.capture_device, "lo");
    // The settings choose another interface while capture runs: it is the next start's.
    service.iface = std::nullopt;
    s = service.status();
    // interface follows the setting at once, while capture_interface and capture_device stay with
    // lo until the capture ends.
    EXPECT_EQ(s.interface, std::nullopt);
    EXPECT_EQ(s.capture_interface, "lo");
    EXPECT_EQ(s.capture_device, "lo");
    service.stop_capture();
    // Nothing is running any more, so no interface is reported as in use.
    EXPECT_FALSE(service.status().capture_interface);
}

}  // namespace
}  // namespace tallywick::service
