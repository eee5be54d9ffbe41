/*
 * Runs Store on new, older, newer, damaged and write-protected SQLite files and checks what is on
 * disk afterwards. Most tests take the same path: a file is prepared, constructing a Store brings
 * its schema up to date, close() ends that use, and a separate raw connection reads the result.
 * snapshot() turns a database into text lines, so that the states before and after can be
 * compared; file_bytes() does the same for files that must stay identical to the byte. Files live
 * in a TempDir of the test's own, so no test depends on what another left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tallywick/storage/backup.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/log_capture.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using test::rows;
using Lines = std::vector<std::string>;

// The tables whose rows snapshot() copies. A table missing from this list, as summary is, still
// shows up there through its schema text, but changes to its rows go unnoticed by the comparisons.
const char* const TABLES[] = {"session",        "fight", "fighter",    "loot",
                              "character_role", "deal",  "fight_pack", "item_exclusion",
                              "item",           "map",   "meta"};

// Everything a database holds: its schema text and every row of every table that exists.
Lines snapshot(const std::string& path) {
    auto db = test::open_raw(path);
    // An index that SQLite makes by itself, such as the one behind meta's TEXT primary key, has a
    // NULL sql. Without COALESCE the whole concatenated line would become NULL and the index name
    // would be lost.
    Lines out =
        rows(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    for (const char* table : TABLES) {
        // A file of the earlier version lacks tables such as deal and item, and selecting from a
        // missing table is an error. Asking sqlite_master first lets one function read a database
        // both before and after its migration.
        if (test::scalar(
                db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'") == 0) {
            continue;
        }
        // The rowid order makes two snapshots of the same rows equal line by line. The table name
        // in front, as in "meta: schema_version|2", lets a test pick out the lines of one table by
        // their prefix.
        for (auto& row : rows(db, std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
            out.push_back(std::string(table) + ": " + row);
        }
    }
    return out;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A database as an earlier version wrote it: no fingerprint or raw payload, no sub-area names, a
// natural key on the game's fight id, tables of later features missing.
constexpr const char* EARLIER_VERSION = R"sql(
CREATE TABLE session (id INTEGER PRIMARY KEY, name TEXT NOT NULL, started_at REAL NOT NULL, ended_at REAL);
CREATE TABLE fight (
    id INTEGER PRIMARY KEY, session_id INTEGER REFERENCES session (id) ON DELETE SET NULL,
    source_client TEXT NOT NULL, flow_label TEXT, fight_uid INTEGER NOT NULL, started_at REAL,
    ended_at REAL NOT NULL, duration_s INTEGER NOT NULL DEFAULT 0, map_id INTEGER, fight_type TEXT,
    contain_boss INTEGER NOT NULL DEFAULT 0, reward_rate INTEGER NOT NULL DEFAULT 100,
    monsters_json TEXT NOT NULL DEFAULT '[]');
CREATE TABLE fighter (
    id INTEGER PRIMARY KEY, fight_id INTEGER NOT NULL REFERENCES fight (id) ON DELETE CASCADE,
    fighter_id INTEGER NOT NULL, name TEXT, level INTEGER, breed_id INTEGER, team INTEGER, outcome TEXT,
    alive INTEGER NOT NULL DEFAULT 1, xp INTEGER NOT NULL DEFAULT 0, kamas INTEGER NOT NULL DEFAULT 0,
    is_player INTEGER NOT NULL DEFAULT 0);
CREATE TABLE loot (
    id INTEGER PRIMARY KEY, fight_id INTEGER NOT NULL REFERENCES fight (id) ON DELETE CASCADE,
    fighter_pk INTEGER NOT NULL REFERENCES fighter (id) ON DELETE CASCADE, item_gid INTEGER NOT NULL,
    quantity INTEGER NOT NULL);
CREATE TABLE map (id INTEGER PRIMARY KEY, pos_x INTEGER, pos_y INTEGER, sub_area_id INTEGER, fetched_at REAL);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE UNIQUE INDEX fight_natural_key ON fight (source_client, fight_uid, ended_at);
CREATE INDEX fighter_by_name ON fighter (name);
CREATE INDEX loot_by_item ON loot (item_gid);
INSERT INTO session VALUES (1, 'old evening', 1700000000, 1700003600);
INSERT INTO fight (id, session_id, source_client, flow_label, fight_uid, ended_at, monsters_json)
    VALUES (1, 1, 'pc-1', '10.0.0.2:50000', 0, 1700000100.25, '[494]'),
           (2, 1, 'pc-1', '10.0.0.2:50000', 0, 1700000200.5, '[]');
INSERT INTO fighter (id, fight_id, fighter_id, name, level, is_player, kamas) VALUES
    (1, 1, 5300000001, 'Tallyra', 200, 1, 0), (2, 1, 5300000002, 'Mirlaine', 50, 1, 120), (3, 2, -1, NULL, 40, 0, 0);
INSERT INTO loot (fight_id, fighter_pk, item_gid, quantity) VALUES (1, 2, 17123, 3), (1, 2, 456, 1);
INSERT INTO map VALUES (88080896, -30, -54, 450, 1700000000);
INSERT INTO meta VALUES ('schema_version', '2');
)sql";

// extra_sql runs after the whole earlier schema and its rows are in place, so a test can alter
// either before Store sees the file. The script creates its tables unconditionally, so a second
// call on the same folder would fail.
std::string earlier_version_db(const test::TempDir& dir, const char* extra_sql = "") {
    const std::string path = dir.file("tallywick.db");
    auto db = test::open_raw(path);
    db.exec(EARLIER_VERSION);
    db.exec(extra_sql);
    return path;
}

TEST(Schema, NewDatabaseHasEveryTableColumnDefaultAndKey) {
    test::TempDir dir;
    const std::string path = dir.file("nested/deeper/tallywick.db");  // missing folders are created
    Store(path).close();
    auto db = test::open_raw(path);
    // Each string is name|type|notnull|default|pk. The default is SQL text, so a string default
    // keeps its quotes, and NULL means there is none. The last number is the column's place in the
    // primary key, 0 when outside it: deal has session_id at 1 and client_name at 2, a key of two
    // columns.
    const std::map<std::string, Lines> columns = {
        {"session",
         {"id|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "started_at|REAL|1|NULL|0", "ended_at|REAL|0|NULL|0"}},
        {"fight",
         {"id|INTEGER|0|NULL|1", "session_id|INTEGER|0|NULL|0", "source_client|TEXT|1|NULL|0",
          "flow_label|TEXT|0|NULL|0", "fight_uid|INTEGER|1|NULL|0", "fingerprint|TEXT|1|''|0",
          "started_at|REAL|0|NULL|0", "ended_at|REAL|1|NULL|0", "duration_s|INTEGER|1|0|0",
          "map_id|INTEGER|0|NULL|0", "fight_type|TEXT|0|NULL|0", "contain_boss|INTEGER|1|0|0",
          "reward_rate|INTEGER|1|100|0", "monsters_json|TEXT|1|'[]'|0", "raw_payload|BLOB|0|NULL|0"}},
        {"fighter",
         {"id|INTEGER|0|NULL|1", "fight_id|INTEGER|1|NULL|0", "fighter_id|INTEGER|1|NULL|0",
          "name|TEXT|0|NULL|0", "level|INTEGER|0|NULL|0", "breed_id|INTEGER|0|NULL|0",
          "team|INTEGER|0|NULL|0", "outcome|TEXT|0|NULL|0", "alive|INTEGER|1|1|0", "xp|INTEGER|1|0|0",
          "kamas|INTEGER|1|0|0", "is_player|INTEGER|1|0|0"}},
        {"loot",
         {"id|INTEGER|0|NULL|1", "fight_id|INTEGER|1|NULL|0", "fighter_pk|INTEGER|1|NULL|0",
          "item_gid|INTEGER|1|NULL|0", "quantity|INTEGER|1|NULL|0"}},
        {"character_role",
         {"name|TEXT|0|NULL|1", "role|TEXT|1|NULL|0", "source|TEXT|1|NULL|0", "updated_at|REAL|1|NULL|0"}},
        {"deal",
         {"session_id|INTEGER|1|NULL|1", "client_name|TEXT|1|NULL|2", "kind|TEXT|1|'drops'|0",
          "fee_kamas|INTEGER|1|0|0", "settled_at|REAL|0|NULL|0", "note|TEXT|0|NULL|0"}},
        {"fight_pack",
         {"id|INTEGER|0|NULL|1", "client_name|TEXT|1|NULL|0", "kind|TEXT|1|'purchase'|0",
          "fights_paid|INTEGER|1|0|0", "kamas_paid|INTEGER|1|0|0", "bought_at|REAL|1|NULL|0",
          "note|TEXT|0|NULL|0"}},
        {"item_exclusion", {"item_gid|INTEGER|0|NULL|1", "added_at|REAL|1|NULL|0"}},
        {"item",
         {"gid|INTEGER|0|NULL|1", "name_fr|TEXT|0|NULL|0", "name_en|TEXT|0|NULL|0", "level|INTEGER|0|NULL|0",
          "type_name|TEXT|0|NULL|0", "image_url|TEXT|0|NULL|0", "fetched_at|REAL|0|NULL|0"}},
        {"map",
         {"id|INTEGER|0|NULL|1", "pos_x|INTEGER|0|NULL|0", "pos_y|INTEGER|0|NULL|0",
          "sub_area_id|INTEGER|0|NULL|0", "sub_area_name|TEXT|0|NULL|0", "fetched_at|REAL|0|NULL|0"}},
        {"meta", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0"}},
        {"summary",
         {"session_key|INTEGER|1|NULL|1", "kind|INTEGER|1|NULL|2", "fresh|INTEGER|1|NULL|0", "rows|BLOB|1|NULL|0"}},
    };
    for (const auto& [table, expected] : columns) {
        EXPECT_EQ(rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                               "')"),
                  expected)
            << table;
    }
    // The loop above looks only at tables it knows. The count catches an additional one, including
    // a table SQLite adds itself, such as sqlite_sequence for an AUTOINCREMENT key.
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").size(),
              columns.size());
    // The triggers that mark a session's summaries stale, whoever writes.
    EXPECT_EQ(rows(db, "SELECT tbl_name || '.' || name FROM sqlite_master WHERE type = 'trigger' ORDER BY 1"),
              (Lines{"deal.summary_deal_deleted", "deal.summary_deal_inserted", "deal.summary_deal_updated",
                     "fight.summary_fight_deleted", "fight.summary_fight_inserted", "fight.summary_fight_updated",
                     "fighter.summary_fighter_deleted", "fighter.summary_fighter_inserted",
                     "fighter.summary_fighter_updated", "loot.summary_loot_deleted", "loot.summary_loot_inserted",
                     "loot.summary_loot_updated"}));

    Lines keys;
    for (const char* table : {"fight", "fighter", "loot", "deal"}) {
        for (auto& key : rows(
                 db,
                 std::string("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('") +
                     table + "') ORDER BY \"from\"")) {
            keys.push_back(std::string(table) + "." + key);
        }
    }
    // These actions decide what a deletion takes along. Deleting a session keeps its fights, with
    // a NULL session_id, but removes its deals; deleting a fight removes its fighters and loot.
    EXPECT_EQ(keys, (Lines{"fight.session_id|session|id|SET NULL", "fighter.fight_id|fight|id|CASCADE",
                           "loot.fight_id|fight|id|CASCADE", "loot.fighter_pk|fighter|id|CASCADE",
                           "deal.session_id|session|id|CASCADE"}));

    // Indexes without SQL text are the automatic ones behind primary keys and are left out. The
    // rest are compared as literal text, so even a change of spacing in a CREATE INDEX statement
    // has to be repeated here.
    EXPECT_EQ(
        rows(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
        (Lines{"CREATE INDEX fight_by_end ON fight (ended_at DESC)",
               "CREATE INDEX fight_by_map ON fight (map_id)",
               "CREATE INDEX fight_by_session ON fight (session_id, ended_at DESC)",
               "CREATE UNIQUE INDEX fight_natural_key ON fight (source_client, fingerprint, ended_at)",
               "CREATE INDEX fighter_by_fight ON fighter (fight_id)",
               "CREATE INDEX fighter_by_fighter_id ON fighter (fighter_id)",
               "CREATE INDEX fighter_by_name ON fighter (name, fight_id)",
               "CREATE INDEX fighter_unnamed ON fighter (fighter_id) WHERE is_player = 1 AND (name IS NULL OR name = '')",
               "CREATE INDEX loot_by_fight ON loot (fight_id)",
               "CREATE INDEX loot_by_item ON loot (item_gid, fight_id)",
               "CREATE INDEX pack_by_client ON fight_pack (client_name, bought_at)"}));
    // WAL mode is recorded in the database file itself, which is why a new raw connection still
    // reports it after Store has closed.
    EXPECT_EQ(rows(db, "PRAGMA journal_mode"), Lines{"wal"});
    EXPECT_EQ(rows(db, "SELECT value FROM meta WHERE key = 'schema_version'"), Lines{"3"});
}

// Starting from the earlier version, which has no index on ended_at alone, makes this a check of
// the migration as well as of the query plan.
TEST(Schema, TheHistoryOfEverySessionReadsTheEndTimeIndex) {
    test::TempDir dir;
    const std::string path = earlier_version_db(dir);
    Store(path).close();  // an older file gains the index
    auto db = test::open_raw(path);
    // The page of the all-sessions listing: walked in end-time order, never sorted whole.
    const Lines plan = rows(db, "EXPLAIN QUERY PLAN SELECT f.id FROM fight f WHERE 1 ORDER BY f.ended_at DESC LIMIT 200");
    std::string text;
    for (const auto& line : plan) text += line + "\n";
    EXPECT_NE(text.find("fight_by_end"), std::string::npos) << text;
    // "TEMP B-TREE" is SQLite's wording for a separate sort. Such a sort would have to read every
    // fight before LIMIT 200 could cut the list, so its absence shows that the index supplies the
    // order.
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
}

// The earlier indexes hold only name or item_gid, so fetching fight_id would need a visit to the
// table row for each match. With fight_id in the index, SQLite reports a COVERING INDEX and leaves
// the table alone.
TEST(Schema, TheFightsOfANameOrAnItemComeFromTheirIndexAlone) {
    test::TempDir dir;
    const std::string path = earlier_version_db(dir);
    Store(path).close();  // an older file's indexes gain the fight
    auto db = test::open_raw(path);
    for (const auto& [query, index] :
         {std::pair{"SELECT x.fight_id FROM fighter x WHERE x.name IN ('Tallyra', 'Mirlaine')", "COVERING INDEX fighter_by_name"},
          std::pair{"SELECT l.fight_id FROM loot l WHERE l.item_gid IN (17123, 456)", "COVERING INDEX loot_by_item"}}) {
        std::string text;
        for (const auto& line : rows(db, std::string("EXPLAIN QUERY PLAN ") + query)) text += line + "\n";
        EXPECT_NE(text.find(index), std::string::npos) << text;
    }
}

TEST(Schema, EarlierVersionGainsColumnsAndKeyAndKeepsRows) {
    test::TempDir dir;
    const std::string path = earlier_version_db(dir);
    const Lines before = snapshot(path);
    Store(path).close();
    const Lines after = snapshot(path);
    // Every row stays; the added columns come last, empty fingerprint and null payload or sub-area name.
    for (const auto& line : before) {
        std::string expected = line;
        // The text appended is a separator, the empty fingerprint, a separator and the NULL
        // payload: fight 2, ending in "|[]", becomes "|[]||NULL". A new database has fingerprint
        // right after fight_uid instead, so the position of a column differs between new and
        // migrated files and SQL should name its columns.
        if (line.rfind("fight: ", 0) == 0) expected += "||NULL";
        if (line.rfind("map: ", 0) == 0) expected += "|NULL";
        if (line == "meta: schema_version|2") expected = "meta: schema_version|3";
        if (line.rfind("index fight_natural_key", 0) == 0) {
            expected =
                "index fight_natural_key CREATE UNIQUE INDEX fight_natural_key ON fight"
                " (source_client, fingerprint, ended_at)";
        }
        // The name and item indexes gain the fight, so that a search reads them alone.
        if (line.rfind("index fighter_by_name", 0) == 0) {
            expected = "index fighter_by_name CREATE INDEX fighter_by_name ON fighter (name, fight_id)";
        }
        if (line.rfind("index loot_by_item", 0) == 0) {
            expected = "index loot_by_item CREATE INDEX loot_by_item ON loot (item_gid, fight_id)";
        }
        // Skipping comes after the index cases, so index lines are still compared. The added
        // columns are covered by the row lines and by the queries further down.
        if (line.rfind("table ", 0) == 0) continue;  // their text gains the added columns
        // Looks for each old line instead of comparing whole lists, because the migration also
        // adds tables, indexes and triggers that have no counterpart in the earlier file.
        EXPECT_NE(std::find(after.begin(), after.end(), expected), after.end()) << expected;
    }
    // The search above would not notice an extra fight row, since it only asks whether the old
    // ones are present. The count does.
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const std::string& l) { return l.rfind("fight: ", 0) == 0; }),
              2);
    {
        // The inner block ends this raw connection's scope before the file is written and opened
        // by Store again.
        auto db = test::open_raw(path);
        EXPECT_EQ(rows(db, "SELECT id, fingerprint, raw_payload IS NULL FROM fight ORDER BY id"),
                  (Lines{"1||1", "2||1"}));
        EXPECT_EQ(rows(db, "SELECT sub_area_name IS NULL FROM map"), Lines{"1"});
    }

    // Opened again: only schema_version is written, with the same "3".
    test::open_raw(path).exec("UPDATE meta SET value = '2' WHERE key = 'schema_version'");
    const Lines migrated = snapshot(path);
    Store(path).close();
    Lines reopened = snapshot(path);
    Lines expected = migrated;
    // Only the version line may differ this time. The lists are then compared whole, so an added,
    // lost or reordered line fails here, unlike in the search after the first opening.
    std::replace(expected.begin(), expected.end(), std::string("meta: schema_version|2"),
                 std::string("meta: schema_version|3"));
    EXPECT_EQ(reopened, expected);
}

// SQLite keeps an index's text as it was written, line breaks included. The same columns in
// another layout must count as the current key, and the unchanged text at the end shows that the
// index was not rebuilt in the usual one-line form.
TEST(Schema, NaturalKeyWrappedOverLinesCountsAsCurrent) {
    test::TempDir dir;
    // The order of the statements matters: the index needs the fingerprint column to exist, and
    // its name is free only once the old index is dropped.
    const std::string path = earlier_version_db(
        dir,
        "ALTER TABLE fight ADD COLUMN fingerprint TEXT NOT NULL DEFAULT '';"
        "DROP INDEX fight_natural_key;"
        "CREATE UNIQUE INDEX fight_natural_key ON fight\n(source_client,\nfingerprint, ended_at);");
    Store(path).close();
    auto db = test::open_raw(path);
    EXPECT_EQ(
        rows(db, "SELECT sql FROM sqlite_master WHERE name = 'fight_natural_key'"),
        Lines{"CREATE UNIQUE INDEX fight_natural_key ON fight\n(source_client,\nfingerprint, ended_at)"});
}

// The setup sets fight_uid to the row id because the earlier key (source_client, fight_uid,
// ended_at) still applies during the UPDATE. With uids 1 and 2 the equal end times pass it; with
// both left at 0 the setup itself would fail.
TEST(Schema, NaturalKeyMeetingTwoCopiesRefusesToOpenAndChangesNothing) {
    test::TempDir dir;
    // Two rows of one source and one end time: with the empty fingerprint they collide on the new key.
    const std::string path =
        earlier_version_db(dir, "UPDATE fight SET ended_at = 1700000100.25, fight_uid = id;");
    const Lines before = snapshot(path);
    try {
        Store store(path);
        FAIL() << "opened";
    } catch (const SqliteError& e) {
        // The extended code tells a UNIQUE failure from other constraint errors, and the message
        // names fingerprint, so the error must come from building the new key and not from the old
        // one.
        EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_STREQ(e.what(),
                     "UNIQUE constraint failed: fight.source_client, fight.fingerprint, fight.ended_at");
    }
    // The new key cannot be built before the fingerprint column exists. An equal snapshot
    // therefore means that this earlier step was undone too, not only that the index is missing.
    EXPECT_EQ(snapshot(path), before);
}

TEST(Schema, UnusableFileFailsWithSqlitesErrorAndIsLeftAlone) {
    struct Case {
        const char* name;
        bool folder;  // a folder where the file should be, else a file of these bytes
        // Must not be empty in the file case, because SQLite accepts an empty file as a new
        // database. The folder case does not use it.
        std::string bytes;
        int code;
        const char* message;
    } cases[] = {
        {"not a database", false, std::string(4096, 'x'), SQLITE_NOTADB, "file is not a database"},
        {"folder", true, "", SQLITE_CANTOPEN, "unable to open database file"},
    };
    for (const auto& c : cases) {
        // A folder for each case, so that the count of directory entries at the end starts from
        // nothing.
        test::TempDir dir;
        const std::string path = dir.file("tallywick.db");
        if (c.folder) {
            std::filesystem::create_directory(path);
        } else {
            std::ofstream(path, std::ios::binary) << c.bytes;
        }
        try {
            Store store(path);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const SqliteError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        if (c.folder) {
            EXPECT_TRUE(std::filesystem::is_empty(path)) << c.name;
        } else {
            EXPECT_EQ(file_bytes(path), c.bytes) << c.name;
        }
        // Nothing was created beside it either.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name;
    }
}

// Makes a file unwritable even for root (the immutable attribute) for the scope.
class ReadOnlyFile {
  public:
    // For an ordinary user the mode bits are enough, and access() confirms it. Root may write
    // regardless of them, so access() still succeeds and the immutable attribute is tried. If that
    // is refused too, ok() stays false and the caller has to skip its test.
    explicit ReadOnlyFile(const std::string& path) : path_(path) {
        ::chmod(path.c_str(), 0444);
        if (::access(path.c_str(), W_OK) != 0) {
            ok_ = true;
            return;
        }
        ok_ = set_immutable(true);
        immutable_ = ok_;
    }
    // The attribute has to go first: an immutable file refuses a change of mode, and it could not
    // be deleted with its folder either.
    ~ReadOnlyFile() {
        if (immutable_) set_immutable(false);
        ::chmod(path_.c_str(), 0644);
    }
    bool ok() const { return ok_; }

  private:
    bool set_immutable(bool on) {
        // Opening for reading is enough for both ioctl calls, and it is the one mode that still
        // works once the file is write-protected.
        const int fd = ::open(path_.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            // Changes this one bit in the flags just read, because FS_IOC_SETFLAGS replaces the
            // whole set and would otherwise drop the file's other attributes.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    std::string path_;
    bool ok_ = false;
    // True only when this object set the attribute, so the destructor does not touch it after the
    // mode bits alone were enough.
    bool immutable_ = false;
};

TEST(Schema, ReadOnlyFileFailsWithSqlitesErrorAndIsLeftAlone) {
    test::TempDir dir;
    const std::string path = earlier_version_db(dir);
    const std::string bytes = file_bytes(path);
    // Declared after dir, hence destroyed before it: the file is writable again by the time the
    // folder is cleaned up.
    ReadOnlyFile read_only(path);
    if (!read_only.ok())
        GTEST_SKIP() << "cannot make a file read-only here (root without CAP_LINUX_IMMUTABLE)";
    try {
        Store store(path);
        FAIL() << "opened";
    } catch (const SqliteError& e) {
        // SQLite can still open a write-protected file for reading, so the refusal comes with the
        // first write and carries SQLITE_READONLY, not SQLITE_CANTOPEN. The earlier version is
        // used because its migration has to write.
        EXPECT_EQ(e.code(), SQLITE_READONLY);
        EXPECT_STREQ(e.what(), "attempt to write a readonly database");
    }
    EXPECT_EQ(file_bytes(path), bytes);
}

TEST(Schema, AFileFromANewerVersionOpensAndKeepsItsVersion) {
    test::TempDir dir;
    const std::string path = dir.file("t.db");
    Store(path).close();
    struct Case {
        // The stored value is put into the file before opening, and after is what must be there
        // once Store has closed. A text that is no number, "x", is handled like an older version:
        // it is replaced by "3" without a warning.
        const char* stored;
        const char* after;
        int warnings;
    };
    // Versions compare as numbers: "12" is newer than "3", "2" and "02" are older.
    for (const Case c : {Case{"12", "12", 1}, Case{"4", "4", 1}, Case{"2", "3", 0}, Case{"02", "3", 0}, Case{"x", "3", 0}}) {
        SCOPED_TRACE(c.stored);
        // All cases share one file, so each starts by overwriting the version the case before it
        // left.
        test::open_raw(path).exec(("UPDATE meta SET value = '" + std::string(c.stored) + "' WHERE key = 'schema_version'").c_str());
        // Has to exist before Store opens the file, since the warning is expected during that
        // opening.
        test::LogCapture logs;
        Store(path).close();
        auto db = test::open_raw(path);
        EXPECT_EQ(rows(db, "SELECT value FROM meta WHERE key = 'schema_version'"), Lines{c.after});
        const std::string log = logs.text();
        int warnings = 0;
        // Counts each occurrence instead of testing for one, so a warning logged twice for a
        // single opening fails as well.
        for (auto at = log.find("written by a newer version"); at != std::string::npos; at = log.find("written by a newer version", at + 1)) ++warnings;
        EXPECT_EQ(warnings, c.warnings) << log;
    }
}

TEST(Store, AnEmptyPathIsRefused) {
    // SQLite would open an anonymous temporary database, and everything stored in it would be lost.
    EXPECT_THROW(Store(""), std::invalid_argument);
}

// A key that was never set reads as nullopt, and setting it again replaces the value instead of
// failing on the primary key. schema_version is present without being set here because opening a
// database writes it, in memory too.
TEST(Meta, GetSetReplace) {
    Store store(":memory:");
    EXPECT_EQ(store.get_meta("protocol_profile"), std::nullopt);
    store.set_meta("protocol_profile", "{}");
    store.set_meta("protocol_profile", "{\"token\": \"jze\"}");
    EXPECT_EQ(store.get_meta("protocol_profile"), "{\"token\": \"jze\"}");
    EXPECT_EQ(store.get_meta("schema_version"), "3");
}

TEST(Store, UnusableAfterClose) {
    Store store(":memory:");
    EXPECT_EQ(store.path(), ":memory:");
    store.close();
    // A call after close() has to end in this exception instead of reaching the closed database.
    EXPECT_THROW(store.get_meta("schema_version"), std::logic_error);
}

TEST(Schema, AnEarlierVersionIsBackedUpBeforeItsSchemaChanges) {
    test::TempDir dir;
    const std::string path = earlier_version_db(dir);
    const Lines before = snapshot(path);
    Store(path).close();
    const auto copies = list_backups(path);
    // ASSERT stops the test here, because the following lines read copies[0] and an empty list
    // would make that undefined behaviour.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].parent_path(), std::filesystem::path(path).parent_path());
    EXPECT_EQ(snapshot(copies[0].string()), before);  // the file as it was before the migration
    // Shows that the migration did change the file. Without a difference, the equality above could
    // not tell a copy taken before it from one taken after.
    EXPECT_NE(snapshot(path), before);
    // Once up to date, opening it again changes nothing and copies nothing.
    Store(path).close();
    EXPECT_EQ(list_backups(path).size(), 1u);
}

}  // namespace
}  // namespace tallywick::storage
