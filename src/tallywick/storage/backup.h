// Dated copies of the database, taken before the operations that delete or rewrite what it holds:
// removing duplicate fights, re-decoding stored fights, and changing the schema of an existing file.
//
// A copy sits beside the database as "<stem>.backup-YYYYMMDD-HHMMSS.db" (the time in UTC, so that the
// names sort in the order taken whatever the time zone or a change of the clocks; a second copy in the
// same second gets "-2", "-3", ... after the time). It is made with SQLite's online backup API from the
// open connection, so it is one consistent state of the file, pages still in the write-ahead log
// included, and is written under a temporary name first: a copy interrupted half way never carries a
// backup's name. Only the newest BACKUPS_KEPT copies of a database are kept; older ones are removed
// when a new one is made.
//
// Usage:
//     const auto copy = storage::backup_database(connection, "/data/tallywick.db");
//     // "/data/tallywick.backup-20261215-234500.db"
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <vector>

#include "tallywick/storage/sqlite.h"

namespace tallywick::storage {

// How many copies of one database are kept: enough to step back over a few maintenance runs, few
// enough that a large history is not copied without end.
inline constexpr std::size_t BACKUPS_KEPT = 5;

// The name of the copy of `db` taken at `when` (UTC); `sequence` above 1 adds "-<sequence>".
std::filesystem::path backup_path(const std::filesystem::path& db, std::time_t when, int sequence = 1);

// The copies of `db` that lie beside it, oldest first.
std::vector<std::filesystem::path> list_backups(const std::filesystem::path& db);

// Copies the database open on `source` (whose file is `db`) to a new dated copy beside it, then
// removes the oldest copies past BACKUPS_KEPT. Returns the copy's path. Throws SqliteError when SQLite
// cannot make the copy (nothing is left under a backup's name then), std::filesystem::filesystem_error
// when the folder cannot be written.
std::filesystem::path backup_database(sqlite::Connection& source, const std::filesystem::path& db);

}  // namespace tallywick::storage
