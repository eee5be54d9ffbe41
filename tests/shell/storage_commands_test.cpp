// The storage commands driven through the real binary on a generated evening: replay (twice), dump,
// dedupe, rebuild and items sync, with DofusDB unreachable.
#include "tallywick/shell/storage_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/storage/backup.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/fights.h"
#include "tallywick_binary.h"
#include "tallywick_test/temp_dir.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::storage_commands {
namespace {

using testing::HasSubstr;

// Runs the program with these arguments, its data folder in `home`, DofusDB on a closed local port.
test::Finished run(const test::TempDir& home, const std::vector<std::string>& args) {
    return test::run_tallywick(home, args);
}

// The steps share one database and build on each other: the dump of a missing file has to run
// before the first replay creates it, and the later commands work on the fights which that replay
// stored.
TEST(StorageCommands, ReplayDumpDedupeRebuildAndSync) {
    test::TempDir home;
    trafficgen::Options o;
    o.seed = 31;
    o.fights = 5;
    o.noise = 0.3;
    const trafficgen::Scenario s = trafficgen::generate(o);
    const std::string capture = home.file("evening.pcap");
    trafficgen::write_pcap(s, capture);
    const std::string db = home.file("t.db");
    const std::string n = std::to_string(s.fights.size());

    test::Finished missing = run(home, {"dump", "--db", db});
    EXPECT_EQ(missing.exit_code(), 1);
    EXPECT_THAT(missing.output, HasSubstr("There is no database at " + db + "."));

    test::Finished first = run(home, {"replay", capture, "--db", db});
    EXPECT_EQ(first.exit_code(), 0) << first.output;
    EXPECT_THAT(first.output, HasSubstr(n + " fights ingested, 0 already known"));
    EXPECT_THAT(first.output, HasSubstr("'messages': "));
    // Replaying the same capture must recognise each fight as stored: with n fights the counts
    // swap from "n ingested, 0 known" to "0 ingested, n known".
    test::Finished second = run(home, {"replay", capture, "--db", db});
    EXPECT_THAT(second.output, HasSubstr("0 fights ingested, " + n + " already known"));

    test::Finished dumped = run(home, {"dump", "--db", db});
    EXPECT_EQ(dumped.exit_code(), 0) << dumped.output;
    EXPECT_THAT(dumped.output, HasSubstr("raw structure"));
    EXPECT_THAT(dumped.output, HasSubstr("  decoded: "));
    EXPECT_THAT(run(home, {"dump", "999", "--db", db}).output, HasSubstr("No such fight."));

    EXPECT_THAT(run(home, {"dedupe", "--db", db}).output, HasSubstr("No duplicate fights."));

    // Collects what a rebuild must leave unchanged: end time, session, map, flow and each
    // fighter's shown name with kamas, such as "Ana/13". Row ids are not part of the tuple, so the
    // comparison does not depend on them. The store is opened inside the lambda and closed on
    // return, before the next command runs.
    auto snapshot = [&db] {
        storage::Store store(db);
        std::vector<std::tuple<double, std::optional<std::int64_t>, std::optional<std::int64_t>, std::string, std::vector<std::string>>> rows;
        for (const auto& row : store.list_fights(std::nullopt, 100)) {
            const auto detail = store.fight_detail(row.id);
            std::vector<std::string> names;
            for (const auto& f : detail->fighters) names.push_back(f.display_name + "/" + std::to_string(f.kamas));
            rows.emplace_back(row.ended_at, row.session_id, row.map_id, row.flow_label.value_or(""), names);
        }
        // Sorted by the tuple, end time first, so the two snapshots compare equal whatever order
        // the fights are listed in.
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const auto before = snapshot();
    // Checked before the rebuild, since two empty snapshots would compare equal and prove nothing.
    ASSERT_EQ(before.size(), s.fights.size());
    test::Finished rebuilt = run(home, {"rebuild", "--db", db});
    EXPECT_EQ(rebuilt.exit_code(), 0) << rebuilt.output;
    EXPECT_THAT(rebuilt.output, HasSubstr(n + " fights re-decoded"));
    EXPECT_EQ(snapshot(), before);

    // DofusDB is on a closed port here, so no id can be resolved, yet the command still has to
    // exit with 0.
    test::Finished sync = run(home, {"items", "sync", "--db", db});
    EXPECT_EQ(sync.exit_code(), 0) << sync.output;
    EXPECT_THAT(sync.output, HasSubstr("item ids via DofusDB\u2026"));
    EXPECT_THAT(sync.output, HasSubstr("0 resolved, "));
}

// A level the fight result does not carry came from a name message when the fight was recorded: a
// rebuild keeps it, while a level in the result wins.
TEST(StorageCommands, RebuildKeepsLevelsLearnedFromNameMessages) {
    test::TempDir home;
    const std::string db = home.file("t.db");
    constexpr std::uint64_t ANA = 5300000001;
    struct Case {
        std::optional<std::uint64_t> in_result;
        std::optional<std::int64_t> stored;
        // Each case reads as level in the raw result, level stored with the fight, level expected
        // after the rebuild. The first keeps 57 because the result has none, the second takes 31
        // from the result over 57, and the third stays without a level.
        std::optional<std::int64_t> rebuilt;
    } cases[] = {{std::nullopt, 57, 57}, {31, 57, 31}, {std::nullopt, std::nullopt, std::nullopt}};
    {
        // The inner block closes this store before rebuild opens the same file.
        storage::Store store(db);
        double ended_at = 1765800000;
        for (const auto& c : cases) {
            recognition::FightRecord r;
            r.source_client = "test-host";
            r.flow_label = "10.0.0.2:50000";
            // Advances the shared clock and stores it in one step, so the cases end at 1765800060,
            // 1765800120 and 1765800180. The distinct times keep otherwise similar fights apart
            // and fix the order in which they are listed later.
            r.ended_at = ended_at += 60;
            // The raw payload carries the result's level while the fighter below carries the
            // stored one; the two differ on purpose, so the rebuilt value shows which source was
            // used.
            r.raw = test::result({test::player(ANA, 2, 13, {test::group(490, {test::item(17123, 3)})}, c.in_result), test::monster(-1)});
            recognition::FighterResult ana;
            ana.fighter_id = static_cast<std::int64_t>(ANA);
            ana.is_player = true;
            ana.name = "Ana";
            ana.level = c.stored;
            ana.kamas = 13;
            ana.loot = {{17123, 3}};
            r.fighters = {ana};
            ASSERT_TRUE(store.add_fight(r));
        }
    }
    EXPECT_EQ(rebuild(db, false), 0);
    storage::Store store(db);
    const auto rows = store.list_fights(std::nullopt, 10);  // newest first
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows come newest first and the cases were stored oldest first, so the index is mirrored:
        // with three cases, row 0 is checked against case 2.
        const auto& c = cases[std::size(cases) - 1 - i];
        const auto detail = store.fight_detail(rows[i].id);
        ASSERT_TRUE(detail);
        ASSERT_FALSE(detail->fighters.empty());
        EXPECT_EQ(detail->fighters[0].name, "Ana");
        EXPECT_EQ(detail->fighters[0].level, c.rebuilt) << i;
    }
}

// Both the fighter rows and the ledger have to follow the name: the same id is stored first
// unnamed, then as Ana, and a rebuild must fill in the earlier fight and carry the fee over to
// her.
TEST(StorageCommands, RebuildGivesUnnamedPlayersTheNameALaterFightHolds) {
    test::TempDir home;
    const std::string db = home.file("t.db");
    constexpr std::uint64_t ANA = 5300000001;
    {
        storage::Store store(db);
        // Recorded before the recorder had seen Ana's name, then after; the ledger billed "#5300000001".
        for (const bool named : {false, true}) {
            recognition::FightRecord r;
            r.source_client = "test-host";
            r.flow_label = "10.0.0.2:50000";
            r.ended_at = named ? 1765800120 : 1765800060;
            r.raw = test::result({test::player(ANA, 2, 13, {test::group(490, {test::item(17123, 3)})}, 57), test::monster(-1)});
            recognition::FighterResult ana;
            ana.fighter_id = static_cast<std::int64_t>(ANA);
            ana.is_player = true;
            if (named) ana.name = "Ana";
            ana.kamas = 13;
            ana.loot = {{17123, 3}};
            r.fighters = {ana};
            ASSERT_TRUE(store.add_fight(r));
        }
        // The fee is filed under the label that stands for the unnamed player, "#" plus the id, so
        // the rebuild has to move it to "Ana" for the ledger check below to hold.
        store.set_deal(*store.current_session_id(), "#5300000001", storage::DealKind::fee, 700);
    }
    EXPECT_EQ(rebuild(db, false), 0);
    storage::Store store(db);
    EXPECT_TRUE(store.unnamed_players().empty());
    for (const auto& row : store.list_fights(std::nullopt, 10)) EXPECT_EQ(store.fight_detail(row.id)->fighters[0].name, "Ana");
    // The role of self goes to a name that is in neither fight, which leaves Ana to be counted as
    // a client.
    store.set_character_role("Tallyra", storage::Role::self);
    const auto ledger = store.ledger();
    // One client with the fee of 700 shows that the old label and the name were merged; an entry
    // left under "#5300000001" would make two.
    ASSERT_EQ(ledger.clients.size(), 1u);
    EXPECT_EQ(ledger.clients[0].name, "Ana");
    EXPECT_EQ(ledger.clients[0].fee_kamas, 700);
}

TEST(StorageCommands, CounterMappingAndIds) {
    const std::vector<std::pair<std::string, std::uint64_t>> counters = {{"packets", 3}, {"streams", 1}};
    // The mapping takes 28 characters on one line, so it fits a width of 80; at a width of 10 it
    // is broken into one counter per line.
    EXPECT_EQ(format_counter_mapping(counters, 80), "{'packets': 3, 'streams': 1}");
    EXPECT_EQ(format_counter_mapping(counters, 10), "{\n    'packets': 3,\n    'streams': 1\n}");
    EXPECT_EQ(format_ids({3, 5, 8}), "[3, 5, 8]");
    EXPECT_EQ(format_ids({}), "[]");
}

// A fight of two named players with loot, ending at `ended_at`.
recognition::FightRecord two_players(double ended_at) {
    recognition::FightRecord r;
    r.source_client = "test-host";
    r.flow_label = "10.0.0.2:50000";
    r.ended_at = ended_at;
    r.raw = capture::Bytes(40, 7);
    for (std::int64_t f = 0; f < 2; ++f) {
        recognition::FighterResult fighter;
        fighter.fighter_id = 5300000001 + f;
        fighter.name = f == 0 ? "Ana" : "Bix";
        fighter.is_player = true;
        // Makes kamas depend on the end time, so fights at different times differ in content too:
        // 1700000000 gives 106 and 1700000100 gives 101.
        fighter.kamas = 100 + static_cast<std::int64_t>(ended_at) % 7;
        fighter.loot = {{17123, 1 + f}};
        r.fighters.push_back(fighter);
    }
    return r;
}

// Every row of the tables that carry history, in a stable order.
std::vector<std::string> history(const std::string& path) {
    // Reads the tables through a plain connection instead of Store, so that every column is
    // compared, including ones the store's own queries might not return.
    storage::sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    std::vector<std::string> out;
    for (const char* table : {"session", "fight", "fighter", "loot"}) {
        auto select = db.prepare(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
        while (select.step()) {
            std::string line = table;
            // NULL is written out as a word, so a missing value differs from an empty text in the
            // comparison.
            for (int c = 0; c < select.column_count(); ++c) line += "|" + (select.is_null(c) ? "NULL" : select.text(c));
            out.push_back(line);
        }
    }
    return out;
}

TEST(StorageCommands, DedupeBacksUpTheDatabaseBeforeDeletingAndOnlyThen) {
    test::TempDir home;
    const std::string db = home.file("tallywick.db");
    {
        storage::Store store(db);
        store.add_fight(two_players(1700000000.0));
        store.add_fight(two_players(1700000100.0));
    }
    // The second argument asks for the deletion itself; false makes it a dry run. The two fights
    // are 100 s apart and differ in kamas, so nothing counts as a copy yet.
    EXPECT_EQ(dedupe(db, true), 0);
    EXPECT_TRUE(storage::list_backups(db).empty()) << "nothing to delete, nothing copied";
    {
        // A copy stored 0.2 s after the first, as two recorders wrote it before copies were refused.
        storage::sqlite::Connection raw(db, SQLITE_OPEN_READWRITE);
        // The copy of fight 1 becomes fight 3, as ids 1 and 2 are taken, and the second statement
        // relies on that number to attach its fighters. Adding another fight above would shift it.
        raw.exec(
            "INSERT INTO fight (session_id, source_client, flow_label, fight_uid, fingerprint, started_at, ended_at,"
            " duration_s, map_id, monsters_json, raw_payload)"
            " SELECT session_id, source_client, flow_label, fight_uid, fingerprint, started_at, ended_at + 0.2,"
            " duration_s, map_id, monsters_json, raw_payload FROM fight WHERE id = 1;"
            "INSERT INTO fighter (fight_id, fighter_id, name, level, outcome, xp, kamas, is_player)"
            " SELECT 3, fighter_id, name, level, outcome, xp, kamas, is_player FROM fighter WHERE fight_id = 1;");
    }
    // Taken after the copy is inserted, so it holds all three fights, the state that the backup
    // has to preserve.
    const auto before = history(db);
    EXPECT_EQ(dedupe(db, false), 0);
    EXPECT_TRUE(storage::list_backups(db).empty()) << "a dry run deletes nothing, so copies nothing";

    EXPECT_EQ(dedupe(db, true), 0);
    const auto copies = storage::list_backups(db);
    ASSERT_EQ(copies.size(), 1u);
    // The backup must equal the state before the deletion and the live file must not, which proves
    // that the copy was made first and that rows were then removed.
    EXPECT_EQ(history(copies[0].string()), before);
    EXPECT_NE(history(db), before);
    storage::Store store(db);
    // Three fights less the one copy leaves two.
    EXPECT_EQ(store.summary().fights, 2);
}

// Here the second argument of rebuild decides the fate of a fight without a raw payload: false
// leaves it in place and makes no backup, true drops it after copying the database.
TEST(StorageCommands, RebuildBacksUpTheDatabaseBeforeDroppingFights) {
    test::TempDir home;
    const std::string db = home.file("tallywick.db");
    {
        storage::Store store(db);
        auto old = two_players(1700000000.0);
        old.raw.reset();  // stored before raw payloads were kept: it cannot be re-decoded
        store.add_fight(old);
    }
    const auto before = history(db);
    EXPECT_EQ(rebuild(db, false), 0);
    EXPECT_TRUE(storage::list_backups(db).empty()) << "nothing re-decoded or dropped, nothing copied";
    EXPECT_EQ(rebuild(db, true), 0);
    const auto copies = storage::list_backups(db);
    ASSERT_EQ(copies.size(), 1u);
    // The dropped fight cannot be decoded again, so the backup has to hold every row of it as it
    // was.
    EXPECT_EQ(history(copies[0].string()), before);
    storage::Store store(db);
    EXPECT_EQ(store.summary().fights, 0);
}

}  // namespace
}  // namespace tallywick::storage_commands
