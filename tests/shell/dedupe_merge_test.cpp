// `tallywick dedupe` on a database merged by hand from two recorders' files: the same evening was
// recorded twice, the second recorder stamping every packet a fraction of a second later, so the merge
// holds each of its fights twice. The command finds exactly those copies, keeps the copy that has a
// map, else the earlier one, and leaves fights further apart than the window alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "evening_catalogue.h"
#include "tallywick/storage/sqlite.h"
#include "tallywick/storage/store.h"
#include "tallywick_binary.h"
#include "tallywick_test/temp_dir.h"
#include "trafficgen/trafficgen.h"

namespace tallywick {
namespace {

struct Evening {
    trafficgen::Scenario scenario;
    // Path of the packet capture that the replay command reads.
    std::string capture;
};

// The seed decides the content and the offset just shifts the clock, so two calls with the same
// seed give the same fights at different times.
Evening evening(const test::TempDir& dir, const std::string& name, std::uint32_t seed,
                double clock_offset_s) {
    trafficgen::Options o;
    o.seed = seed;
    o.fights = 7;
    o.noise = 0.3;
    o.start_time += clock_offset_s;
    Evening e{trafficgen::generate(o), dir.file(name + ".pcap")};
    trafficgen::write_pcap(e.scenario, e.capture);
    return e;
}

// First column of the first row; a query without a row throws instead of passing for 0.
std::int64_t scalar(storage::sqlite::Connection& db, const char* sql) {
    auto query = db.prepare(sql);
    if (!query.step()) throw std::runtime_error(std::string("no row: ") + sql);
    return query.int64(0);
}

// What a user does to put two files together: copy every session, fight, fighter and loot line of
// `other` into `db` under fresh ids, and the name cache where it adds something.
void merge(const std::string& db, const std::string& other) {
    storage::sqlite::Connection conn(db, SQLITE_OPEN_READWRITE);
    conn.exec("PRAGMA foreign_keys = ON");
    // The path is bound as a value, so quotes in it need no escaping.
    conn.prepare("ATTACH DATABASE ? AS other").bind(1, other).run();
    // The highest ids are read before anything is copied. Adding them to the other file's ids
    // avoids clashes: if the last fight here is 7, the other file's fight 1 becomes 8. An empty
    // table gives 0.
    const std::int64_t sessions = scalar(conn, "SELECT coalesce(max(id), 0) FROM session");
    const std::int64_t fights = scalar(conn, "SELECT coalesce(max(id), 0) FROM fight");
    const std::int64_t fighters = scalar(conn, "SELECT coalesce(max(id), 0) FROM fighter");
    const std::int64_t loot = scalar(conn, "SELECT coalesce(max(id), 0) FROM loot");
    storage::sqlite::Transaction tx(conn);
    conn.prepare(
            "INSERT INTO session (id, name, started_at, ended_at)"
            " SELECT id + ?1, name, started_at, ended_at FROM other.session")
        .bind(1, sessions)
        .run();
    // session_id moves by the same amount as the session ids above, so each fight stays with its
    // copied session. The uid and fingerprint are copied unchanged.
    conn.prepare(
            "INSERT INTO fight (id, session_id, source_client, flow_label, fight_uid, fingerprint,"
            " started_at, ended_at, duration_s, map_id, fight_type, contain_boss, reward_rate,"
            " monsters_json, raw_payload)"
            " SELECT id + ?1, session_id + ?2, source_client, flow_label, fight_uid, fingerprint,"
            " started_at, ended_at, duration_s, map_id, fight_type, contain_boss, reward_rate,"
            " monsters_json, raw_payload FROM other.fight")
        .bind_all(fights, sessions)
        .run();
    // Only id and fight_id are shifted. fighter_id is plain data, not the row id that loot refers
    // to.
    conn.prepare(
            "INSERT INTO fighter (id, fight_id, fighter_id, name, level, breed_id, team, outcome, alive,"
            " xp, kamas, is_player)"
            " SELECT id + ?1, fight_id + ?2, fighter_id, name, level, breed_id, team, outcome, alive,"
            " xp, kamas, is_player FROM other.fighter")
        .bind_all(fighters, fights)
        .run();
    // A loot line points to both its fight and its fighter's row, so it needs three shifts, bound
    // in the order loot, fights, fighters.
    conn.prepare(
            "INSERT INTO loot (id, fight_id, fighter_pk, item_gid, quantity)"
            " SELECT id + ?1, fight_id + ?2, fighter_pk + ?3, item_gid, quantity FROM other.loot")
        .bind_all(loot, fights, fighters)
        .run();
    // Items and maps keep their own ids in both files. Where both have a row, the one already here
    // stays.
    conn.exec(
        "INSERT OR IGNORE INTO item (gid, name_fr, name_en, level, type_name, image_url, fetched_at)"
        " SELECT gid, name_fr, name_en, level, type_name, image_url, fetched_at FROM other.item;"
        "INSERT OR IGNORE INTO map (id, pos_x, pos_y, sub_area_id, sub_area_name, fetched_at)"
        " SELECT id, pos_x, pos_y, sub_area_id, sub_area_name, fetched_at FROM other.map;");
    tx.commit();
    // After the commit, since a database still taking part in a transaction cannot be detached.
    conn.exec("DETACH DATABASE other");
}

// The id of the one stored fight of that connection that ended at `ended_at`.
std::int64_t id_of(const std::vector<storage::FightRow>& rows, const trafficgen::TruthFight& truth) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) {
        // The times are floating-point numbers, so they are compared with a tolerance, one far
        // below the 0.3 s between two copies.
        if (row.flow_label == truth.flow_label && std::abs(row.ended_at - truth.ended_at) < 1e-6)
            ids.push_back(row.id);
    }
    // Records a failure without stopping the test; -1 then stands for a fight that was not found.
    EXPECT_EQ(ids.size(), 1u) << std::fixed << truth.ended_at;
    return ids.empty() ? -1 : ids.front();
}

// Counts lines, not quantities: 5 of one item in a single entry count once.
std::int64_t loot_lines(const trafficgen::TruthFight& fight) {
    std::int64_t n = 0;
    for (const auto& f : fight.fighters) n += static_cast<std::int64_t>(f.loot.size());
    return n;
}

TEST(DedupeMerged, RemovesExactlyTheSecondRecordersCopies) {
    // Holds the captures and the databases, and is passed to each run of the program.
    test::TempDir home;
    const Evening original = evening(home, "first", 61, 0);
    const Evening late = evening(home, "second", 61, 0.3);  // the same traffic, stamped 0.3 s later
    const Evening later = evening(home, "third", 61, 1.0);  // the same content, too far apart to be one fight
    const Evening other = evening(home, "other", 62, 0);
    const auto& truth = original.scenario.fights;
    ASSERT_GE(truth.size(), 5u);
    ASSERT_EQ(late.scenario.fights.size(), truth.size());
    // Makes sure that the two recordings differ in their stamps alone. If the generator ever broke
    // this, the test would stop here instead of blaming the command.
    for (std::size_t i = 0; i < truth.size(); ++i) {
        ASSERT_EQ(late.scenario.fights[i].fighters.size(), truth[i].fighters.size());
        for (std::size_t k = 0; k < truth[i].fighters.size(); ++k) {
            ASSERT_EQ(late.scenario.fights[i].fighters[k].kamas, truth[i].fighters[k].kamas);
            ASSERT_EQ(late.scenario.fights[i].fighters[k].loot, truth[i].fighters[k].loot);
        }
        ASSERT_NEAR(late.scenario.fights[i].ended_at - truth[i].ended_at, 0.3, 1e-3);
    }
    const auto with_map =
        std::count_if(truth.begin(), truth.end(), [](const auto& f) { return f.map_id.has_value(); });
    // Both survivor rules must come into play.
    ASSERT_GT(with_map, 0);
    ASSERT_LT(with_map, static_cast<std::ptrdiff_t>(truth.size()));

    // The first recorder never reached DofusDB, so its fights have no map; the second one did.
    const std::string merged = home.file("first.db");
    const std::string second = home.file("second.db");
    test::FakeDofusDb dofusdb;
    test::serve(dofusdb, test::catalogue_of(late.scenario));
    // The first recording goes into one database without map data. The other three share the
    // second database and get maps from the local server.
    for (const auto& [db, e, url] :
         {std::tuple{merged, &original, std::string(test::CLOSED_DOFUSDB_URL)},
          std::tuple{second, &late, dofusdb.base_url()}, std::tuple{second, &later, dofusdb.base_url()},
          std::tuple{second, &other, dofusdb.base_url()}}) {
        const test::Finished replayed = test::run_tallywick(home, {"replay", e->capture, "--db", db}, url);
        ASSERT_EQ(replayed.exit_code(), 0) << replayed.output;
        // Nothing may count as already known: the second file must really hold the recordings 0.3
        // s and 1.0 s late side by side.
        ASSERT_NE(replayed.output.find(std::to_string(e->scenario.fights.size()) +
                                       " fights ingested, 0 already known"),
                  std::string::npos)
            << replayed.output;
    }
    // Those two recordings are 0.7 s apart, which is already too far to be one fight, so
    // duplicates appear only with the merge.
    const test::Finished clean = test::run_tallywick(home, {"dedupe", "--db", second});
    EXPECT_EQ(clean.output, "No duplicate fights.\n");

    merge(merged, second);

    std::vector<std::int64_t> expected;
    std::int64_t total = 0;
    std::int64_t loot_left = 0;
    {
        storage::Store store(merged);
        const auto rows = store.list_fights(std::nullopt, 1000);
        total = static_cast<std::int64_t>(rows.size());
        // Three recordings of the same evening plus the other one: with 7 fights in each, 28 rows,
        // well under the limit of 1000.
        ASSERT_EQ(rows.size(), 3 * truth.size() + other.scenario.fights.size());
        for (std::size_t i = 0; i < truth.size(); ++i) {
            const std::int64_t first_copy = id_of(rows, truth[i]);
            const std::int64_t second_copy = id_of(rows, late.scenario.fights[i]);
            // The merge gives the second file's fights higher ids, so the order of ids tells the
            // two copies apart.
            ASSERT_LT(first_copy, second_copy);
            // These are the ids to be deleted. If the fight has a map, only the second recorder's
            // copy carries it, so the first copy goes. Without a map the copies are equal in that
            // respect and the later one goes.
            expected.push_back(truth[i].map_id ? first_copy : second_copy);
            // Counted once for each pair, since one of the two copies stays.
            loot_left += loot_lines(truth[i]);
            EXPECT_NE(id_of(rows, later.scenario.fights[i]), -1);
            loot_left += loot_lines(later.scenario.fights[i]);
        }
        for (const auto& f : other.scenario.fights) loot_left += loot_lines(f);
    }
    // The list mixes low ids from the first file with high ones from the second, while the command
    // prints them in ascending order.
    std::sort(expected.begin(), expected.end());
    const std::string k = std::to_string(expected.size());
    std::string ids = "[";
    // A length above 1 means that an id already follows the bracket, so a comma is needed: 3 and 9
    // give "[3, 9]".
    for (const std::int64_t id : expected) ids += (ids.size() > 1 ? ", " : "") + std::to_string(id);
    ids += "]";

    const test::Finished dry = test::run_tallywick(home, {"dedupe", "--db", merged});
    EXPECT_EQ(dry.exit_code(), 0);
    EXPECT_EQ(dry.output, k + " duplicate fights found: " + ids + "\nRe-run with --apply to delete them.\n");
    {
        storage::Store store(merged);
        EXPECT_EQ(store.summary().fights, total) << "a dry run deletes nothing";
    }

    const test::Finished applied = test::run_tallywick(home, {"dedupe", "--db", merged, "--apply"});
    EXPECT_EQ(applied.exit_code(), 0);
    // With 28 fights and 7 copies deleted, 21 remain.
    EXPECT_EQ(applied.output, k + " duplicate fights deleted: " + ids + "\n" +
                                  std::to_string(total - static_cast<std::int64_t>(expected.size())) +
                                  " fights remain\n");
    {
        storage::Store store(merged);
        const auto rows = store.list_fights(std::nullopt, 1000);
        std::set<std::int64_t> left;
        for (const auto& row : rows) left.insert(row.id);
        // The count alone could be right with the wrong copies gone, so each id is looked up as
        // well.
        for (const std::int64_t id : expected) EXPECT_FALSE(left.contains(id)) << id;
        EXPECT_EQ(rows.size(), 2 * truth.size() + other.scenario.fights.size());
        // Their fighters and loot went with them.
        EXPECT_EQ(store.summary().loot_lines, loot_left);
    }

    // A second run finds nothing: the fights left from the same evening are at least 0.7 s apart.
    EXPECT_EQ(test::run_tallywick(home, {"dedupe", "--db", merged}).output, "No duplicate fights.\n");
}

}  // namespace
}  // namespace tallywick
