// The console commands that work on the database: replay, dump, rebuild, dedupe and items sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallywick::storage_commands {

// Why a command that only reads the database cannot run on `db` (an empty path, no file there), or
// nothing when it can. Such a command creates nothing: an empty database made by a typo would show
// zeros as if they were the user's accounts.
std::optional<std::string> missing_database(const std::filesystem::path& db);

// The exit status of a replay stopped by a signal is this plus the signal's number, as a shell reports
// a process a signal ended: 130 for Ctrl+C (SIGINT), 143 for SIGTERM, 129 for SIGHUP.
inline constexpr int STOPPED_BY_SIGNAL_STATUS = 128;

// Each returns the exit status; output goes to standard output. `replay` stops on SIGINT, SIGTERM or
// SIGHUP between two packets: the fights read so far are committed whole, and replaying the file
// again stores the rest (the pre-scan for the map message, on a file that can be read twice, runs to
// its end first).
int replay(const std::filesystem::path& db, const std::string& capture_file, bool verbose);
int dump(const std::filesystem::path& db, std::optional<std::int64_t> fight_id);
int rebuild(const std::filesystem::path& db, bool drop_unrebuildable);
int dedupe(const std::filesystem::path& db, bool apply);
int items_sync(const std::filesystem::path& db);

// "{'packets': 1, ...}" when it fits in `width` columns, else one counter per line.
std::string format_counter_mapping(const std::vector<std::pair<std::string, std::uint64_t>>& counters,
                                   std::size_t width);
// "[3, 5, 8]".
std::string format_ids(const std::vector<std::int64_t>& ids);

}  // namespace tallywick::storage_commands
