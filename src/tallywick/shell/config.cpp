#include "tallywick/shell/config.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tallywick/common/log.h"
#include "tallywick/shell/paths.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace tallywick::config {
namespace {

// Settings text is UTF-8; paths are native. These keep Windows paths with non-ASCII letters intact.
fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_from_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

void warn_unreadable(const fs::path& path) {
    log::get("config")->warn("Settings at {} are unreadable; using defaults", utf8_from_path(path));
}

std::optional<std::string> optional_text(const ordered_json& value, std::optional<std::string> fallback) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return std::nullopt;
    return fallback;
}

void apply(Settings& settings, const std::string& key, const ordered_json& value) {
    if (key == "interface") {
        settings.interface = optional_text(value, settings.interface);
    } else if (key == "autostart_capture") {
        if (value.is_boolean()) settings.autostart_capture = value.get<bool>();
    } else if (key == "database") {
        settings.database = optional_text(value, settings.database);
    } else if (key == "check_for_updates") {
        if (value.is_boolean()) settings.check_for_updates = value.get<bool>();
    } else if (key == "language") {
        if (value.is_string()) settings.language = value.get<std::string>();
    } else {
        settings.unknown[key] = value;
    }
}

[[noreturn]] void throw_write_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Writes `text` to a sibling temporary file, forces it to disk, then renames it over `target`: a full
// disk or a crash part-way leaves the previous settings rather than a truncated file.
void replace_file(const fs::path& target, const std::string& text) {
#ifdef _WIN32
    const int pid = ::_getpid();
#else
    const int pid = static_cast<int>(::getpid());
#endif
    fs::path temporary = target;
    temporary += "." + std::to_string(pid) + ".tmp";

#ifdef _WIN32
    std::FILE* file = ::_wfopen(temporary.c_str(), L"wb");
#else
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
#endif
    if (file == nullptr) throw_write_error("cannot create the settings file", temporary, errno);

    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
#ifdef _WIN32
    written = written && ::_commit(::_fileno(file)) == 0;
#else
    written = written && ::fsync(::fileno(file)) == 0;
#endif
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    std::error_code ignored;
    if (!written) {
        fs::remove(temporary, ignored);
        throw_write_error("cannot write the settings file", temporary, error);
    }
    std::error_code renamed;
    fs::rename(temporary, target, renamed);
    if (renamed) {
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot replace the settings file", temporary, target, renamed);
    }
}

}  // namespace

std::optional<fs::path> Settings::db_path() const {
    if (database && !database->empty()) return path_from_utf8(*database);
    return std::nullopt;
}

Settings load(std::optional<fs::path> path) {
    Settings settings;
    fs::path file;
    try {
        file = path ? *path : paths::config_path();
    } catch (const fs::filesystem_error& e) {
        // The data folder itself cannot be made: there is no file to read.
        warn_unreadable(e.path1());
        return settings;
    }

    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return settings;

    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        warn_unreadable(file);
        return settings;
    }
    // Parsing also rejects text that is not valid UTF-8.
    const ordered_json document = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        warn_unreadable(file);
        return settings;
    }
    if (!document.is_object()) return settings;

    for (auto it = document.begin(); it != document.end(); ++it) apply(settings, it.key(), it.value());
    return settings;
}

void save(const Settings& settings, std::optional<fs::path> path) {
    const fs::path file = path ? *path : paths::config_path();

    ordered_json document = ordered_json::object();
    document["interface"] = settings.interface ? ordered_json(*settings.interface) : ordered_json(nullptr);
    document["autostart_capture"] = settings.autostart_capture;
    document["database"] = settings.database ? ordered_json(*settings.database) : ordered_json(nullptr);
    document["check_for_updates"] = settings.check_for_updates;
    document["language"] = settings.language;
    if (settings.unknown.is_object()) {
        for (auto it = settings.unknown.begin(); it != settings.unknown.end(); ++it) {
            // A known key wrongly placed among the unknown ones must not override its field.
            if (!document.contains(it.key())) document[it.key()] = it.value();
        }
    }
    // Serialise before touching the disk: text that is not UTF-8 throws here and changes nothing.
    const std::string text = document.dump(2, ' ', /*ensure_ascii=*/false);

    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    replace_file(file, text);
}

}  // namespace tallywick::config
