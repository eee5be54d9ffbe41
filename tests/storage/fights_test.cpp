/*
 * Exercises the life of a fight in the store: adding, refusing duplicates, listing, reading in
 * detail, replacing and deleting. Tests that must inspect tables or prepare rows the store would
 * not write use a file database with a second raw connection; the others use a store in memory.
 * Fight times are chosen around the half-second window in which equal content from one source
 * counts as the same fight. Later tests cover failed writes, several threads on one store and
 * damaged monster lists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sample_fights.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/log_capture.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using recognition::FightRecord;
using test::fight;
using test::monster;
using test::player;
using Lines = std::vector<std::string>;

// A quarter of a second is exact in binary, so stored times can be compared for equality and T +
// 0.5 lies precisely on the edge of the duplicate window.
constexpr double T = 1700000000.25;

// A store on a file, with a second connection to inspect and prepare it.
struct FileStore {
    // The order of the members matters: the directory must exist before the store creates its
    // file, and the raw connection opens after that. Destruction runs backwards, so both
    // connections are closed before the directory goes.
    test::TempDir dir;
    Store store{dir.file("t.db")};
    sqlite::Connection db = test::open_raw(dir.file("t.db"));
    // A table name cannot be bound as a parameter, so it is joined into the SQL; the callers pass
    // literals.
    std::int64_t count(const char* table) {
        return test::scalar(db, std::string("SELECT COUNT(*) FROM ") + table);
    }
};

// Two players and one loot line, the numbers the row counts below rest on. Changing the kamas
// changes the content and with it the fingerprint, while changing the source leaves the content
// alone.
FightRecord small(double ended_at, std::int64_t kamas = 10, std::string source = "pc-1") {
    return fight(
        ended_at,
        {player(5300000001, "Tallyra", 200), player(5300000002, "Mirlaine", 50, kamas, {{17123, 3}})},
        std::move(source));
}

TEST(AddFight, StoresEveryFieldOfTheRecord) {
    FileStore s;
    FightRecord r =
        fight(T, {monster(-1, 5, {{8, 1}}), player(5300000002, "Mirlaine", 50, 120, {{17123, 3}, {456, 1}}),
                  player(5300000001, "", 200)});
    // A name that is absent must be stored as NULL, which differs from an empty name; the detail
    // test below covers the empty one.
    r.fighters[2].name.reset();
    r.fighters[0].team = 1;
    r.fighters[0].breed_id = 7;
    // The start is 42 seconds before the end, which gives the duration of 42 expected in the row.
    r.started_at = T - 42;
    r.map_id = 88080896;
    r.fight_type = "PvM";
    r.contain_boss = true;
    r.reward_rate = 150;
    r.monsters = {494, 489};
    // The zero byte in the middle shows that the payload is stored by length and not cut at the
    // first NUL. The expected string is built with an explicit length for the same reason.
    r.raw = capture::Bytes{0x0a, 0x00, 0xff};
    const std::int64_t session = s.store.start_session("s");
    const auto id = s.store.add_fight(r, session);
    ASSERT_TRUE(id);
    EXPECT_EQ(test::rows(s.db, "SELECT * FROM fight"),
              Lines{std::to_string(*id) + "|1|pc-1|192.168.1.10:50000|0|" + r.fingerprint() +
                    "|1699999958.25|1700000000.25|42|88080896|PvM|1|150|[494, 489]|" +
                    std::string("\x0a\x00\xff", 3)});
    EXPECT_EQ(
        test::rows(s.db,
                   "SELECT fight_id, fighter_id, name, level, breed_id, team, outcome, alive, xp, kamas,"
                   " is_player FROM fighter ORDER BY id"),
        (Lines{"1|-1|NULL|40|7|1|RESULT_LOST|1|0|5|0",
               "1|5300000002|Mirlaine|50|NULL|NULL|RESULT_VICTORY|1|50000|120|1",
               "1|5300000001|NULL|200|NULL|NULL|RESULT_VICTORY|1|200000|0|1"}));
    // Loot points to the row id of its fighter, not to the id in the game: the monster -1 was
    // stored first, so its line carries 1.
    EXPECT_EQ(test::rows(s.db, "SELECT fight_id, fighter_pk, item_gid, quantity FROM loot ORDER BY id"),
              (Lines{"1|1|8|1", "1|2|17123|3", "1|2|456|1"}));
}

TEST(AddFight, NoLootNoMonstersStoresNoLootRowsAndAnEmptyList) {
    FileStore s;
    ASSERT_TRUE(s.store.add_fight(fight(T, {player(1, "A", 10), monster(-1)})));
    EXPECT_EQ(s.count("loot"), 0);
    // No monsters are stored as an empty JSON list, whereas a missing payload is NULL.
    EXPECT_EQ(test::rows(s.db, "SELECT monsters_json, raw_payload IS NULL FROM fight"), Lines{"[]|1"});
}

TEST(AddFight, SameFightWithinHalfASecondIsStoredOnce) {
    // The window reaches both ways and includes its edge: 0.5 s is a duplicate, 0.6 s is not.
    // Source and content must both match as well, so a fight seen by two clients is stored twice.
    struct Case {
        const char* name;
        FightRecord second;
        bool stored;
    } cases[] = {
        {"same record", small(T), false},         {"0.5 s later", small(T + 0.5), false},
        {"0.5 s earlier", small(T - 0.5), false}, {"0.6 s later", small(T + 0.6), true},
        {"0.6 s earlier", small(T - 0.6), true},  {"other source", small(T, 10, "pc-2"), true},
        {"other content", small(T, 11), true},
    };
    for (const auto& c : cases) {
        FileStore s;
        ASSERT_TRUE(s.store.add_fight(small(T)));
        const Summary before = s.store.summary();
        const auto second = s.store.add_fight(c.second);
        EXPECT_EQ(second.has_value(), c.stored) << c.name;
        // A refused fight must leave no trace, such as a newly started session, so the whole
        // summary is compared and not just the number of fights.
        if (!c.stored) {
            EXPECT_EQ(s.store.summary(), before) << c.name;
        }
        EXPECT_EQ(s.count("fight"), c.stored ? 2 : 1) << c.name;
        EXPECT_EQ(s.count("fighter"), c.stored ? 4 : 2) << c.name;
    }
}

TEST(AddFight, GoesToTheGivenOrElseTheOpenSession) {
    Store store(":memory:");
    const auto first = store.add_fight(small(T));  // starts a session
    ASSERT_TRUE(first);
    const auto session = store.current_session_id();
    ASSERT_TRUE(session);
    EXPECT_EQ(store.fight_detail(*first)->session_id, session);
    EXPECT_EQ(store.fight_detail(*store.add_fight(small(T + 10)))->session_id, session);
    const std::int64_t other = store.start_session("other");
    // A session given by the caller wins over the open one, even when it is older. The next fight
    // names none and goes to the newer, open session.
    EXPECT_EQ(store.fight_detail(*store.add_fight(small(T + 20), *session))->session_id, session);
    EXPECT_EQ(store.fight_detail(*store.add_fight(small(T + 30)))->session_id, other);
}

TEST(AddFight, UnknownSessionIsAnErrorNotADuplicate) {
    Store store(":memory:");
    try {
        // A duplicate is reported as an empty result, but a session that does not exist must
        // throw. Both would be refused by constraints, so the extended code is checked to tell the
        // foreign key apart.
        store.add_fight(small(T), 999);
        FAIL() << "stored";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
    EXPECT_EQ(store.summary().fights, 0);
}

// A write failing after the fight row: nothing of the fight stays, and the store stays usable.
TEST(AddFight, FailureHalfwayStoresNothing) {
    FileStore s;
    // The trigger refuses negative fighter ids. Fighters are written in the order of the record,
    // so the fight and its player are already in when the monster fails.
    s.db.exec(
        "CREATE TRIGGER fail_on_monster BEFORE INSERT ON fighter WHEN NEW.fighter_id < 0"
        " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    try {
        s.store.add_fight(fight(T, {player(1, "A", 10, 0, {{5, 1}}), monster(-1)}));
        FAIL() << "stored";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_TRIGGER);
        EXPECT_STREQ(e.what(), "disk trouble");
    }
    EXPECT_EQ(s.count("fight") + s.count("fighter") + s.count("loot"), 0);
    // This fight has no monster and passes the trigger, which is still in place. It would fail if
    // the broken write had left its transaction open.
    EXPECT_TRUE(s.store.add_fight(small(T)));
}

TEST(SetFightMap, AttachesAMapToAStoredFight) {
    Store store(":memory:");
    const auto id = store.add_fight(small(T));
    store.set_fight_map(*id, 88080896);
    store.set_fight_map(999, 1);  // no such fight: nothing changes
    EXPECT_EQ(store.fight_detail(*id)->map_id, 88080896);
    EXPECT_EQ(store.summary().fights, 1);
}

TEST(RemoveDuplicateFights, KeepsOnePerClusterPreferringAMapThenTheEarliest) {
    struct Row {
        const char* source;
        const char* fingerprint;
        double ended_at;
        bool has_map;
    };
    // Neighbours are chained: fights at T, T + 0.4 and T + 0.8 form one cluster though its ends
    // are 0.8 s apart. Within a cluster a row with a map stays before one without, then the
    // earliest by end time, not by id. Empty fingerprints match each other but not "f".
    struct Case {
        const char* name;
        std::vector<Row> rows;  // ids 1, 2, ... in this order
        std::vector<std::int64_t> removed;
    } cases[] = {
        {"three copies, no map",
         {{"pc", "f", T, false}, {"pc", "f", T + 0.4, false}, {"pc", "f", T + 0.8, false}},
         {2, 3}},
        {"only the last has a map",
         {{"pc", "f", T, false}, {"pc", "f", T + 0.4, false}, {"pc", "f", T + 0.8, true}},
         {1, 2}},
        {"two have a map",
         {{"pc", "f", T, false}, {"pc", "f", T + 0.4, true}, {"pc", "f", T + 0.8, true}},
         {1, 3}},
        {"stored in another order", {{"pc", "f", T + 0.4, false}, {"pc", "f", T, false}}, {1}},
        {"0.6 s apart", {{"pc", "f", T, false}, {"pc", "f", T + 0.6, false}}, {}},
        {"other source or content",
         {{"pc", "f", T, false}, {"pc2", "f", T, false}, {"pc", "g", T + 0.1, false}},
         {}},
        {"written before fingerprints",
         {{"pc", "", T, false}, {"pc", "", T + 0.3, false}, {"pc", "f", T, false}},
         {2}},
        {"two clusters",
         {{"pc", "f", T, true},
          {"pc", "f", T + 0.2, false},
          {"pc", "f", T + 9, false},
          {"pc", "f", T + 9.5, false}},
         {2, 4}},
    };
    for (const auto& c : cases) {
        FileStore s;
        // The rows go in by raw SQL because add_fight would refuse the duplicates. Each case has a
        // new database, so ids start at 1 and match the order of the list.
        auto insert = s.db.prepare(
            "INSERT INTO fight (source_client, fight_uid, fingerprint, ended_at, map_id)"
            " VALUES (?, 0, ?, ?, ?)");
        for (const auto& row : c.rows) {
            insert
                .bind_all(row.source, row.fingerprint, row.ended_at,
                          row.has_map ? std::optional<std::int64_t>(7) : std::nullopt)
                .run();
            // The last row id belongs to the connection, so it has to be read from the one that
            // inserted the fight. One fighter for each fight lets the count below show that
            // fighters are removed along with their fight.
            s.db.prepare("INSERT INTO fighter (fight_id, fighter_id) VALUES (?, 1)")
                .bind(1, s.db.last_insert_rowid())
                .run();
        }
        const auto all = s.count("fight");
        // With true the call only reports: it returns the ids it would remove and the count stays
        // the same. The real run must then name the same ids.
        EXPECT_EQ(s.store.remove_duplicate_fights(true), c.removed) << c.name;
        EXPECT_EQ(s.count("fight"), all) << c.name;
        EXPECT_EQ(s.store.remove_duplicate_fights(), c.removed) << c.name;
        EXPECT_EQ(s.count("fight"), all - static_cast<std::int64_t>(c.removed.size())) << c.name;
        EXPECT_EQ(s.count("fighter"), s.count("fight")) << c.name;
        for (std::int64_t id : c.removed) EXPECT_FALSE(s.store.fight_detail(id)) << c.name << " " << id;
        // A second run finds nothing, since the first left one fight in each cluster.
        EXPECT_TRUE(s.store.remove_duplicate_fights().empty()) << c.name;
    }
}

TEST(ListFights, FiltersBySessionNewestFirstWithSums) {
    FileStore s;
    const std::int64_t one = s.store.start_session("one");
    const auto a =
        *s.store.add_fight(fight(T, {player(1, "A", 10, 5, {{1, 2}, {2, 3}}), monster(-1, 7)}), one);
    const auto b = *s.store.add_fight(fight(T + 100, {player(1, "A", 10)}), one);
    const std::int64_t two = s.store.start_session("two");
    const auto c = *s.store.add_fight(fight(T + 50, {player(1, "A", 11)}), two);
    const auto detached = *s.store.add_fight(fight(T + 200, {player(1, "A", 12)}), two);
    // add_fight puts a fight into a session, so one without a session has to be made by hand.
    s.db.prepare("UPDATE fight SET session_id = NULL WHERE id = ?").bind(1, detached).run();

    auto ids = [](const std::vector<FightRow>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids(s.store.list_fights(one)), (std::vector<std::int64_t>{b, a}));
    EXPECT_EQ(ids(s.store.list_fights(two)), (std::vector<std::int64_t>{c}));
    // The order follows the end time, not the id: c was stored after b but ended 50 seconds before
    // it. The fight without a session shows up only when no session is asked for.
    EXPECT_EQ(ids(s.store.list_fights()), (std::vector<std::int64_t>{detached, b, c, a}));
    // A limit of 2 after skipping 1 passes over the newest fight and gives b and c.
    EXPECT_EQ(ids(s.store.list_fights(std::nullopt, 2, 1)), (std::vector<std::int64_t>{b, c}));
    EXPECT_TRUE(s.store.list_fights(std::nullopt, 50, 4).empty());

    const FightRow row = s.store.list_fights(one).back();
    // The items are 2 + 3 = 5 and the kamas 5 + 7 = 12, the monster's share included. The player
    // has two loot lines, so summing kamas over a join with the loot would count the 5 twice and
    // give 17.
    EXPECT_EQ(row.items, 5);
    EXPECT_EQ(row.kamas, 12);
    EXPECT_EQ(row.session_id, one);
    EXPECT_EQ(row.flow_label, "192.168.1.10:50000");
    EXPECT_TRUE(row.monsters.empty());
    EXPECT_FALSE(row.has_raw);
    // A fight without loot must give 0 and not vanish from the list.
    EXPECT_EQ(s.store.list_fights(one).front().items, 0);
    EXPECT_EQ(s.store.list_fights(one).front().kamas, 0);
}

TEST(ListFights, MapLabels) {
    Store store(":memory:");
    store.upsert_maps({{88080896, -30, -54, 450, "Champs"},
                       {191104002, 4, 7, COMBAT_SUB_AREA_ID, std::nullopt},
                       {1000, 0, 0, 12, "Donjon des Bouftous"}});
    // Map id 0 is treated like no map at all. An id that is not cached gets a label but no
    // coordinates, while a cached position of 0,0 is passed on as zeros even though the label uses
    // the name.
    struct Case {
        std::optional<std::int64_t> map_id;
        std::optional<std::string> label;
        std::optional<std::int64_t> x, y;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {0, std::nullopt, std::nullopt, std::nullopt},
        {123, "#123", std::nullopt, std::nullopt},
        {88080896, "[-30,-54]", -30, -54},
        {191104002, "carte de combat", 4, 7},
        {1000, "Donjon des Bouftous", 0, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Ten seconds between the fights keep them from being duplicates and make the latest one
        // the first row of the list.
        auto r = small(T + static_cast<double>(i) * 10);
        r.map_id = cases[i].map_id;
        const auto id = *store.add_fight(r);
        const FightRow row = store.list_fights(std::nullopt, 1).front();
        const FightDetail detail = *store.fight_detail(id);
        // The list and the detail share this header, and both must fill it in the same way.
        for (const FightHeader& h :
             {static_cast<const FightHeader&>(row), static_cast<const FightHeader&>(detail)}) {
            EXPECT_EQ(h.map_label, cases[i].label) << i;
            EXPECT_EQ(h.map_x, cases[i].x) << i;
            EXPECT_EQ(h.map_y, cases[i].y) << i;
        }
    }
}

TEST(FightDetail, PlayersFirstWithTheirLootAndDisplayNames) {
    Store store(":memory:");
    EXPECT_FALSE(store.fight_detail(1));
    // Monsters and players are mixed on purpose. The detail puts players first and keeps the
    // stored order within each group, so -2 comes before -1.
    auto r = fight(T, {monster(-2, 0, {{9, 1}}), player(5300000002, "", 50, 3, {{17123, 3}, {456, 1}}),
                       monster(-1), player(5300000001, "Tallyra", 200)});
    r.raw = capture::Bytes{1, 2};
    r.monsters = {494};
    const auto id = *store.add_fight(r);
    const FightDetail d = *store.fight_detail(id);
    EXPECT_EQ(d.id, id);
    EXPECT_EQ(d.fingerprint, r.fingerprint());
    EXPECT_TRUE(d.has_raw);
    EXPECT_EQ(d.monsters, std::vector<std::int64_t>{494});
    EXPECT_EQ(d.ended_at, T);
    ASSERT_EQ(d.fighters.size(), 4u);
    Lines order;
    for (const auto& f : d.fighters) order.push_back(f.display_name + "|" + std::to_string(f.alive));
    EXPECT_EQ(order, (Lines{"#5300000002|1", "Tallyra|1", "#-2|1", "#-1|1"}));
    // The empty name is kept as stored; only the display name falls back to the id. The monster's
    // missing name stays null.
    EXPECT_EQ(d.fighters[0].name, "");
    EXPECT_EQ(d.fighters[0].loot, (std::vector<LootEntry>{{17123, 3}, {456, 1}}));
    EXPECT_TRUE(d.fighters[1].loot.empty());
    EXPECT_EQ(d.fighters[2].loot, (std::vector<LootEntry>{{9, 1}}));
    EXPECT_EQ(d.fighters[2].name, std::nullopt);
    EXPECT_EQ(d.fighters[2].is_player, 0);
    EXPECT_EQ(d.fighters[3].fight_id, id);
}

TEST(Summary, CountsRows) {
    Store store(":memory:");
    EXPECT_EQ(store.summary(), Summary{});
    store.add_fight(fight(T, {player(1, "A", 1, 0, {{1, 1}, {2, 5}})}));
    store.add_fight(fight(T + 10, {player(1, "A", 1, 0, {{1, 2}})}));
    store.upsert_items({{1, "Plume", std::nullopt, 1, std::nullopt, std::nullopt}});
    store.start_session("again");
    // Loot is counted in lines, 2 + 1 = 3, not in quantities, which would give 8. The two sessions
    // are the one started by the first fight and the one started by name.
    EXPECT_EQ(store.summary(), (Summary{2, 3, 1, 2}));
}

TEST(Maintenance, RawPayloadByIdOrLatest) {
    FileStore s;
    EXPECT_FALSE(s.store.raw_fight());
    auto later = small(T + 100);
    later.raw = capture::Bytes{7, 7};
    // The later fight is stored first, so picking the latest by row id would return the wrong one.
    const auto later_id = *s.store.add_fight(later);
    const auto earlier_id = *s.store.add_fight(small(T));  // stored after, ended before
    const auto latest = s.store.raw_fight();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->id, later_id);
    EXPECT_EQ(latest->ended_at, T + 100);
    EXPECT_EQ(latest->raw_payload, (capture::Bytes{7, 7}));
    // A fight without a payload is still found, with an empty payload; an unknown id gives no
    // record at all.
    EXPECT_EQ(s.store.raw_fight(earlier_id)->raw_payload, std::nullopt);
    EXPECT_FALSE(s.store.raw_fight(999));
}

TEST(Maintenance, StoredFightsAndDeletion) {
    FileStore s;
    const std::int64_t session = s.store.start_session("s");
    auto with_raw = small(T);
    with_raw.raw = capture::Bytes{1};
    const auto a = *s.store.add_fight(with_raw, session);
    const auto b = *s.store.add_fight(small(T + 10), session);
    const auto c = *s.store.add_fight(small(T + 20), session);
    // A fight without a session must still be listed, with its session empty.
    s.db.prepare("UPDATE fight SET session_id = NULL WHERE id = ?").bind(1, b).run();
    const auto stored = s.store.stored_fights();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].id, a);
    EXPECT_EQ(stored[0].raw_payload, capture::Bytes{1});
    EXPECT_EQ(stored[0].source_client, "pc-1");
    EXPECT_EQ(stored[0].flow_label, "192.168.1.10:50000");
    EXPECT_EQ(stored[0].ended_at, T);
    EXPECT_EQ(stored[1].session_id, std::nullopt);
    EXPECT_EQ(stored[2].session_id, session);

    // The result counts the rows really removed, so the unknown 999 adds nothing. What is left is
    // b with its two fighters and one loot line.
    EXPECT_EQ(s.store.delete_fights({a, c, 999}), 2);
    EXPECT_EQ(s.store.delete_fights({}), 0);
    EXPECT_EQ(s.count("fight"), 1);
    EXPECT_EQ(s.count("fighter"), 2);
    EXPECT_EQ(s.count("loot"), 1);
}

TEST(Maintenance, ReplaceKeepsTheSessionAndSwapsTheContent) {
    FileStore s;
    const std::int64_t session = s.store.start_session("s");
    const auto in_session = *s.store.add_fight(small(T), session);
    const auto detached = *s.store.add_fight(small(T + 10), session);
    s.db.prepare("UPDATE fight SET session_id = NULL WHERE id = ?").bind(1, detached).run();
    s.store.start_session("newer");  // the open session must not attract the replacements

    // Each old fight is paired with the session its replacement must have; the detached one has to
    // stay without a session.
    for (auto [old_id, expected_session] : {std::pair{in_session, std::optional<std::int64_t>(session)},
                                            std::pair{detached, std::optional<std::int64_t>()}}) {
        const auto old = *s.store.fight_detail(old_id);
        // The end time stays and the kamas change from 10 to 99, so the fingerprint must change
        // too.
        auto redecoded = small(old.ended_at, 99);
        const auto new_id = s.store.replace_fight(old_id, redecoded);
        ASSERT_TRUE(new_id);
        EXPECT_FALSE(s.store.fight_detail(old_id));
        const auto now = *s.store.fight_detail(*new_id);
        EXPECT_EQ(now.session_id, expected_session);
        EXPECT_EQ(now.fingerprint, redecoded.fingerprint());
        EXPECT_EQ(now.fighters[1].kamas, 99);
    }
    // Two fights and four fighters, as before the loop: the replaced rows are gone together with
    // their fighters.
    EXPECT_EQ(s.count("fight"), 2);
    EXPECT_EQ(s.count("fighter"), 4);
}

TEST(Maintenance, ReplaceByACopyOfAnotherFightRemovesTheOldRowOnly) {
    Store store(":memory:");
    const auto other = *store.add_fight(small(T, 50));
    // With 10 kamas instead of 50 this is a different fight and is stored, though it ended only
    // 0.2 s after the other.
    const auto old_id = *store.add_fight(small(T + 0.2, 10));
    // The replacement now has the content of the other fight within the window, so it is a
    // duplicate and no new id comes back, yet the old row is removed. An unknown id gives the same
    // empty result, so the return value alone does not tell the two apart.
    EXPECT_EQ(store.replace_fight(old_id, small(T + 0.2, 50)), std::nullopt);
    EXPECT_FALSE(store.fight_detail(old_id));
    EXPECT_TRUE(store.fight_detail(other));
    EXPECT_EQ(store.summary().fights, 1);

    EXPECT_EQ(store.replace_fight(999, small(T + 50)), std::nullopt);  // no such fight: nothing is stored
    EXPECT_EQ(store.summary().fights, 1);
}

TEST(Maintenance, ReplaceThatFailsKeepsTheOldFight) {
    FileStore s;
    const auto old_id = *s.store.add_fight(small(T));
    s.db.exec(
        "CREATE TRIGGER fail_on_monster BEFORE INSERT ON fighter WHEN NEW.fighter_id < 0"
        " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    auto redecoded = small(T);
    // The added monster sets off the trigger, so the write fails after the fight and its players
    // have gone in.
    redecoded.fighters.push_back(monster(-1));
    EXPECT_THROW(s.store.replace_fight(old_id, redecoded), SqliteError);
    // Removing the old fight and storing the new one must succeed or fail together; otherwise the
    // error would cost the old fight with its fighters and loot.
    const auto kept = s.store.fight_detail(old_id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->fighters.size(), 2u);
    EXPECT_EQ(s.count("fight"), 1);
    EXPECT_EQ(s.count("loot"), 1);
}

// Threads sharing one store: each fight once, readers never see half a fight.
TEST(Concurrency, ThreadsStoringTheSameFightsStoreEachOnce) {
    test::TempDir dir;
    Store store(dir.file("t.db"));
    constexpr int FIGHTS = 60;
    std::atomic<int> stored{0};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // The reader runs while the writers store. A sample fight has eight fighters and some loot, so
    // another number of fighters or an item sum of 0 means that a half-written fight was visible.
    std::thread reader([&] {
        while (!done) {
            for (const auto& row : store.list_fights(std::nullopt, 10)) {
                const auto d = store.fight_detail(row.id);
                if (d && (d->fighters.size() != 8 || row.items == 0)) ++torn;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < FIGHTS; ++i) {
                // Four threads offer the same 60 fights, 240 calls of which 60 may return an id.
                // The fights are one second apart, outside the duplicate window, so they do not
                // swallow each other.
                if (store.add_fight(test::sample_fight(i, T + i))) ++stored;
            }
        });
    }
    for (auto& t : writers) t.join();
    // The flag is set only after the writers have finished, so the reader covers the whole time of
    // writing. Joining it before the checks also makes the count of torn fights final.
    done = true;
    reader.join();
    EXPECT_EQ(stored, FIGHTS);
    EXPECT_EQ(store.summary().fights, FIGHTS);
    EXPECT_EQ(torn, 0);
}

TEST(ListFights, AMonsterListThatIsNotJsonShowsNoMonsters) {
    // The capture starts before the store exists, so the messages of the calls below are recorded.
    test::LogCapture logs;
    FileStore s;
    const auto good = s.store.add_fight(small(T));
    const auto bad = s.store.add_fight(small(T + 10, 11));
    const auto odd = s.store.add_fight(small(T + 20, 12));
    ASSERT_TRUE(good && bad && odd);
    // One list is cut off and is not JSON; the next is valid JSON but an object instead of a list.
    // Neither may make the reading fail.
    s.db.exec(("UPDATE fight SET monsters_json = '[12, 34' WHERE id = " + std::to_string(*bad)).c_str());
    s.db.exec(("UPDATE fight SET monsters_json = '{\"a\": 1}' WHERE id = " + std::to_string(*odd)).c_str());
    const auto rows = s.store.list_fights();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_TRUE(row.monsters.empty() || row.id == *good) << row.id;
    const auto detail = s.store.fight_detail(*bad);
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->monsters.empty());
    // A damaged monster list costs only the monsters; the fighters are still read.
    EXPECT_EQ(detail->fighters.size(), 2u);
    // Reported once, however many rows carry it.
    const std::string text = logs.text();
    const std::string line = "monster list is not valid JSON";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    // The second search starts one character after the first hit. The damaged row has been read by
    // both the list and the detail, and still the message may appear only once.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace tallywick::storage
