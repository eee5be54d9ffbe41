// Where every file lives.
//
// Everything written at run time (database, settings, logs, icon cache, instance lock) goes under one
// per-user data folder, because a packaged build may run from a read-only or temporary location. The
// read-only files shipped with the build (assets, locales) are looked up beside the executable.
//
// Each function that returns a folder under the data folder creates it (with missing parents) first,
// and lets a file-system error reach the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tallywick::paths {

inline constexpr std::string_view APP_NAME = "Tallywick";
// The folder's older spelling: looked for and renamed once, never created.
inline constexpr std::string_view LEGACY_APP_NAME = "TallyWick";

// <base>/Tallywick, where <base> is $LOCALAPPDATA when set and not empty, else ~/.local/share.
std::filesystem::path data_dir();
std::filesystem::path log_dir();
std::filesystem::path icon_cache_dir();
std::filesystem::path default_db_path();
std::filesystem::path config_path();
std::filesystem::path instance_lock_path();

// Read-only data: the first existing folder among <exe dir>/NAME, the installed data folder's NAME
// seen from <exe dir> (<exe dir>/../share/tallywick/NAME for the usual layout) and, when the build
// allows it, the source tree's NAME; the first of these when none exists. Never created.
std::filesystem::path read_only_dir_for(const std::filesystem::path& exe_dir, std::string_view name);
std::filesystem::path asset_dir();
std::filesystem::path locale_dir();
// assets/icon.png when it is a regular file.
std::optional<std::filesystem::path> app_icon_path();

}  // namespace tallywick::paths
