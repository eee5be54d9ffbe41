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

    // `database` when it is a non-empty text; absent otherwise (the store then uses the default path).
    std::optional<std::filesystem::path> db_path() const;
};

// Reads `path` (default: paths::config_path()). Never fails: a missing file, a file that is not a JSON
// object, or one that cannot be read or parsed (logged as a warning) gives the defaults. A known key
// holding a value of the wrong JSON type keeps its default.
Settings load(std::optional<std::filesystem::path> path = {});

// Writes `settings` to `path` (default: paths::config_path()), creating its folder. The file is
// replaced as a whole, through a temporary file renamed over it, so a failed write leaves the
// previous file intact. File-system errors reach the caller.
void save(const Settings& settings, std::optional<std::filesystem::path> path = {});

}  // namespace tallywick::config
