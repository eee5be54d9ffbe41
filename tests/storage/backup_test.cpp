// Dated copies of the database beside it, the newest few kept.
#include "tallywick/storage/backup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sample_fights.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using Lines = std::vector<std::string>;

// Every row of the tables that carry history, in a stable order.
Lines contents(const std::string& path) {
    auto db = test::open_raw(path);
    Lines out;
    for (const char* table : {"session", "fight", "fighter", "loot", "meta"}) {
        for (auto& row : test::rows(db, std::string("SELECT * FROM ") + table + " ORDER BY rowid"))
            out.push_back(std::string(table) + ": " + row);
    }
    return out;
}

TEST(Backup, NamesSayTheDatabaseAndTheTimeInUtc) {
    // 2026-12-15 23:45:00 UTC
    EXPECT_EQ(backup_path("/data/tallywick.db", 1797378300), std::filesystem::path("/data/tallywick.backup-20261215-234500.db"));
    EXPECT_EQ(backup_path("/data/tallywick.db", 1797378300, 3),
              std::filesystem::path("/data/tallywick.backup-20261215-234500-3.db"));
}

TEST(Backup, ACopyHoldsWhatTheDatabaseHeldIncludingTheWriteAheadLog) {
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    Store store(path);
    for (int i = 0; i < 5; ++i) store.add_fight(test::sample_fight(i, 1700000000.0 + 10 * i));
    // The fights are still in the write-ahead log: the store has not checkpointed.
    const auto copy = store.backup();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->parent_path(), std::filesystem::path(path).parent_path());
    EXPECT_EQ(copy->filename().string().rfind("tallywick.backup-", 0), 0u) << *copy;
    EXPECT_EQ(list_backups(path), std::vector<std::filesystem::path>{*copy});
    store.close();
    EXPECT_EQ(contents(copy->string()), contents(path));
    std::int64_t loot_lines = 0;
    for (int i = 0; i < 5; ++i) loot_lines += test::loot_lines_of(i);
    // One session, five fights of eight fighters, their loot, the schema version.
    EXPECT_EQ(static_cast<std::int64_t>(contents(copy->string()).size()), 1 + 5 + 5 * 8 + loot_lines + 1);
}

TEST(Backup, TheNewestFiveAreKept) {
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    // Copies of another database beside it are not this one's to remove.
    std::ofstream(dir.file("other.backup-20200101-000000.db")) << "x";
    Store store(path);
    std::vector<std::filesystem::path> made;
    for (std::size_t i = 0; i < BACKUPS_KEPT + 1; ++i) {
        store.set_meta("copy", std::to_string(i));
        made.push_back(*store.backup());
    }
    const std::vector<std::filesystem::path> kept(made.begin() + 1, made.end());
    EXPECT_EQ(list_backups(path), kept);
    EXPECT_FALSE(std::filesystem::exists(made.front()));
    EXPECT_TRUE(std::filesystem::exists(dir.file("other.backup-20200101-000000.db")));
    auto newest = test::open_raw(kept.back().string());
    EXPECT_EQ(test::rows(newest, "SELECT value FROM meta WHERE key = 'copy'"), Lines{std::to_string(BACKUPS_KEPT)});
}

TEST(Backup, AnInMemoryDatabaseHasNoCopy) {
    Store store(":memory:");
    EXPECT_FALSE(store.backup().has_value());
}

TEST(Backup, OpeningANewOrCurrentDatabaseMakesNoCopy) {
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    Store(path).close();
    Store(path).close();
    EXPECT_TRUE(list_backups(path).empty());
}

}  // namespace
}  // namespace tallywick::storage
