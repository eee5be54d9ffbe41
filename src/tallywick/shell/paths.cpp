#include "tallywick/shell/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#ifndef TALLYWICK_DATA_FROM_BIN
#error "TALLYWICK_DATA_FROM_BIN must name the installed data folder relative to the binary's (set by the build)"
#endif

namespace fs = std::filesystem;

namespace tallywick::paths {
namespace {

// The value of an environment variable, absent when unset or empty.
std::optional<fs::path> env_path(const char* name) {
#ifdef _WIN32
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = ::_wgetenv(wide_name.c_str());
#else
    const char* value = std::getenv(name);
#endif
    if (value == nullptr || *value == 0) return std::nullopt;
    return fs::path(value);
}

fs::path home_dir() {
#ifdef _WIN32
    if (auto profile = env_path("USERPROFILE")) return *profile;
#else
    if (auto home = env_path("HOME")) return *home;
    // No HOME (a service or a stripped environment): ask the password database.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return fs::path(found->pw_dir);
    }
#endif
    return fs::current_path();
}

fs::path base_dir() {
    if (auto local = env_path("LOCALAPPDATA")) return *local;
    return home_dir() / ".local" / "share";
}

fs::path created(fs::path folder) {
    fs::create_directories(folder);
    return folder;
}

std::optional<fs::path> exe_dir() {
    std::error_code ec;
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) return std::nullopt;
        if (size < buffer.size()) {
            buffer.resize(size);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const fs::path exe(buffer);
#else
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
#endif
    return exe.parent_path();
}

fs::path read_only_dir(std::string_view name) {
    if (auto dir = exe_dir()) return read_only_dir_for(*dir, name);
#ifdef TALLYWICK_SOURCE_DIR
    return fs::path(TALLYWICK_SOURCE_DIR) / name;
#else
    return fs::path(name);
#endif
}

}  // namespace

fs::path data_dir() {
    const fs::path base = base_dir();
    const fs::path wanted = base / APP_NAME;
    const fs::path legacy = base / LEGACY_APP_NAME;
    // On a case-insensitive file system both names are one folder: it exists, so nothing is renamed.
    if (!fs::exists(wanted) && fs::exists(legacy)) {
        std::error_code ec;
        fs::rename(legacy, wanted, ec);
        // Another process may hold the folder open: keep using it until a later start can rename it.
        if (ec) return legacy;
    }
    return created(wanted);
}

fs::path log_dir() {
    return created(data_dir() / "logs");
}

fs::path icon_cache_dir() {
    return created(data_dir() / "icons");
}

fs::path default_db_path() {
    return data_dir() / "tallywick.db";
}

fs::path config_path() {
    return data_dir() / "settings.json";
}

fs::path instance_lock_path() {
    return data_dir() / "instance.lock";
}

// The build tree and a portable unpack keep the data beside the executable, an installation keeps it
// in its data folder; a development build may also find it in the source tree.
fs::path read_only_dir_for(const fs::path& exe_dir, std::string_view name) {
    std::vector<fs::path> candidates = {exe_dir / name, (exe_dir / TALLYWICK_DATA_FROM_BIN / name).lexically_normal()};
#ifdef TALLYWICK_SOURCE_DIR
    candidates.push_back(fs::path(TALLYWICK_SOURCE_DIR) / name);
#endif
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (fs::is_directory(candidate, ec)) return candidate;
    }
    return candidates.front();
}

fs::path asset_dir() {
    return read_only_dir("assets");
}

fs::path locale_dir() {
    return read_only_dir("locales");
}

std::optional<fs::path> app_icon_path() {
    fs::path icon = asset_dir() / "icon.png";
    std::error_code ec;
    if (fs::is_regular_file(icon, ec)) return icon;
    return std::nullopt;
}

}  // namespace tallywick::paths
