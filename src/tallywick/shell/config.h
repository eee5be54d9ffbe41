// The user's settings, in settings.json beside the database.
//
// The window and the console read the same file, so a console command learns the capture interface and
// the database without the GUI toolkit. Keys this build does not know are kept, in file order, and
// written back, so a file written by a newer build survives being saved by an older one.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tallywick::config {

struct Settings {
    std::optional<std::string> interface;  // absent: the capture layer's default interface
    bool autostart_capture = true;
    std::optional<std::string> database;  // absent or empty: tallywick.db in the data folder
    bool check_for_updates = false;
    std::string language = "fr";
    // Every other top-level key of the file with its value untouched, in file order.
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();

    // Set by load() when the file existed but could not be read or parsed, so the defaults stand in
    // for it: the window says so with the path. Never written to the file.
    struct Unreadable {
        std::filesystem::path file;
        // Where a copy of the file's bytes is kept (settings.json.bad, or .bad.2, .bad.3 ... when that
        // name holds other bytes); absent when no copy could be made.
        std::optional<std::filesystem::path> kept_as;
    };
    std::optional<Unreadable> unreadable;

    // `database` when it is a non-empty text; absent otherwise (the store then uses the default path).
    std::optional<std::filesystem::path> db_path() const;
};

// A settings file that cannot be read is copied aside before anything can replace it, under the first
// of these names that is free: `settings.json.bad`, then `settings.json.bad.2` up to this number. An
// existing copy is never overwritten; a file whose bytes are already kept is not copied again.
inline constexpr int MAX_KEPT_ASIDE = 99;

// Reads `path` (default: paths::config_path()). Never fails: a missing file, a file that is not a JSON
// object, or one that cannot be read or parsed (logged as a warning) gives the defaults. A known key
// holding a value of the wrong JSON type keeps its default. A file that cannot be read or parsed is
// also copied aside (see MAX_KEPT_ASIDE), logged as a warning with the copy's path (on standard error
// for a console command that does not configure logging), and reported in `unreadable`.
Settings load(std::optional<std::filesystem::path> path = {});

// Writes `settings` to `path` (default: paths::config_path()), creating its folder. The file is
// replaced as a whole, through a temporary file renamed over it, so a failed write leaves the
// previous file intact. File-system errors reach the caller. An existing file that cannot be read or
// parsed is copied aside first, unless its bytes are already kept; when no copy can be made, nothing
// is written and the error reaches the caller: the user's unreadable settings are never lost.
void save(const Settings& settings, std::optional<std::filesystem::path> path = {});

}  // namespace tallywick::config
