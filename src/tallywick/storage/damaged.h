// Setting a damaged database file aside, so that a fresh one can take its place without anything of
// the old one being lost: the file and its -wal and -shm companions are renamed, never deleted.
#pragma once

#include <filesystem>

namespace tallywick::storage {

// Renames `database` to "<name>.damaged-YYYYMMDD-HHMMSS" (local time; "-2", "-3", ... appended when
// that name is taken) and its "-wal" and "-shm" files to the same name followed by "-wal" and "-shm".
// Returns the new name of the database file. Throws std::filesystem::filesystem_error when a rename
// fails; files already renamed stay so (nothing is lost either way).
std::filesystem::path move_damaged_aside(const std::filesystem::path& database);

}  // namespace tallywick::storage
