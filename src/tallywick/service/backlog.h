// Fights the database could not take yet, and the file that keeps them across runs.
//
// When the database refuses a fight (another recorder holds the write lock past the busy time-out, the
// disk is full, the file became read-only), the fight must neither be lost nor end the capture. The
// tracker service keeps such fights in memory, in arrival order, and retries them with back-off. The
// recovery file beside the database is the journal of what waits: each fight is appended to it (and
// synced) the moment it starts waiting, so a process that ends without warning (a lost display, a
// SIGKILL after a logout's time-out) loses nothing; a fight stored later is struck from it. Past
// MAX_WAITING_FIGHTS the file alone keeps them. The next start stores what the file holds; the store's
// duplicate check makes that safe to repeat, so a line is only removed once its fight is in the
// database.
//
// The journal's room is reserved ahead (JOURNAL_RESERVE_BYTES, without changing the file's size), so
// that a disk the database has filled still takes the fights that wait because of it. Where that
// cannot be had (a file system without reservation, or more waiting than reserved), the service falls
// back to a second file in the system's temporary folder (fallback_recovery_path), read back at the
// next start as well.
//
// Line format (keys in this order, written without blanks; optional values are null when absent):
//   {"session_id": 3, "source_client": "...", "flow_label": "...", "fight_uid": 0, "ended_at": 1765800000.25,
//    "duration_s": 41, "started_at": null, "map_id": null, "fight_type": null, "contain_boss": false,
//    "reward_rate": 100, "monsters": [-1, -2],
//    "fighters": [{"fighter_id": 7, "name": "Ana", "level": 200, "breed_id": null, "team": null,
//                  "outcome": "RESULT_VICTORY", "xp": 10, "kamas": 5, "is_player": true,
//                  "loot": [[311, 2]]}],
//    "raw": "0a03..."}            (the result message's bytes in lower-case hexadecimal, or null)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/recognition/models.h"
#include "tallywick/storage/sqlite.h"

namespace tallywick::service {

// Fights kept in memory while the database refuses them; later ones go to the recovery file.
inline constexpr std::size_t MAX_WAITING_FIGHTS = 2000;
// The wait before the first retry, doubled after each failed one up to the longest.
inline constexpr std::chrono::milliseconds FIRST_RETRY_MS{1000};
inline constexpr std::chrono::milliseconds LONGEST_RETRY_MS{30000};

// A fight waiting to be stored, with the session that was open when it arrived (absent: the session
// open when it is stored).
struct WaitingFight {
    recognition::FightRecord record;
    std::optional<std::int64_t> session_id;
    // Tells waiting fights apart while they are in memory (not written to the file).
    std::uint64_t number = 0;
    // Its line as journaled, and which journal holds it (-1: none could take it).
    std::string line{};
    int journal = -1;
    // Written again after its map arrived: applied to a stored copy that has none yet.
    bool map_update = false;
};

// A map that came back for a stored fight while the database refused writes: it waits with the fights.
struct WaitingMap {
    std::int64_t fight_id = 0;
    double ended_at = 0;      // the fight's, to find it again and to know it is the same fight
    std::int64_t map_id = 0;
    bool overwrite = true;    // false: only when the fight has no map yet
    std::string line{};
    int journal = -1;
};
std::string to_json_line(const WaitingMap& map);
// A line written by to_json_line(WaitingMap); absent when the line is not a map's.
std::optional<WaitingMap> map_from_json_line(const std::string& line);

// Room reserved for the journal: about 2 000 fights of 2 KiB, the largest lines real fights give.
inline constexpr std::uintmax_t JOURNAL_RESERVE_BYTES = 4u << 20;

// "<database file without its extension>.recovery.jsonl" beside the database; empty for ":memory:",
// which has no place for one.
std::filesystem::path recovery_path(const std::filesystem::path& database);

// The second place for the journal of `database` when the first cannot be written: the temporary
// folder, named after the database's absolute path so that each database finds its own; empty for
// ":memory:".
std::filesystem::path fallback_recovery_path(const std::filesystem::path& database);

// One line of the recovery file, without its line end.
std::string to_json_line(const WaitingFight& fight);
// Reads a line written by to_json_line. Throws std::invalid_argument when it is not one.
WaitingFight from_json_line(const std::string& line);

// Whether the error is about the database as a whole (locked, full, read-only, unreadable), so that
// every fight would fail alike and trying again later is the cure; otherwise the failure belongs to
// the one fight that caused it.
bool database_unavailable(const storage::SqliteError& error) noexcept;

// The recovery file. Not thread-safe: the service serialises its use.
class RecoveryFile {
public:
    explicit RecoveryFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const noexcept { return path_; }
    bool usable() const noexcept { return !path_.empty(); }
    // Whether the file exists and holds anything.
    bool has_lines() const;
    // Appends the lines and syncs them to the disk; throws std::runtime_error when they cannot all be
    // written, in which case the file is cut back to what it held, so that no half line is left to
    // run into the next one.
    void append(const std::vector<std::string>& lines) const;
    // Reserves room for `bytes` past the file's end without changing its size (created empty when
    // missing). False where the file system cannot reserve, or the disk has no room left.
    bool reserve(std::uintmax_t bytes) const;
    // Removes one occurrence of each line (lines not found are ignored); removes the file when
    // nothing is left. Throws std::runtime_error when the file cannot be rewritten, leaving it whole.
    void strike(const std::vector<std::string>& lines) const;
    // Every line, and the file size read (so that lines appended afterwards can be told apart).
    std::vector<std::string> read(std::uintmax_t& size_read) const;
    // Replaces the first `size_read` bytes of the file by `kept` (lines appended since are kept after
    // them), through a temporary file renamed over it; removes the file when nothing is left.
    void rewrite(const std::vector<std::string>& kept, std::uintmax_t size_read) const;

private:
    std::filesystem::path path_;
};

}  // namespace tallywick::service
