#include "tallywick/shell/config.h"

#include <cerrno>
#include <cstdio>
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
    log::of<"config">()->warn("Settings at {} are unreadable; using defaults", utf8_from_path(path));
}

std::FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    const std::string narrow(mode);
    return ::_wfopen(path.c_str(), std::wstring(narrow.begin(), narrow.end()).c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

// The whole file, or nothing (with the reason in `error`) when it cannot be read.
std::optional<std::string> read_file(const fs::path& path, std::error_code& error) {
    std::FILE* file = open_file(path, "rb");
    if (file == nullptr) {
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    if (failed) error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    std::fclose(file);
    if (failed) return std::nullopt;
    return text;
}

bool parses(const std::string& text) {
    // Parsing also rejects text that is not valid UTF-8.
    return !ordered_json::parse(text, nullptr, /*allow_exceptions=*/false).is_discarded();
}

fs::path kept_aside_name(const fs::path& file, int index) {
    fs::path name = file;
    name += index == 1 ? std::string(".bad") : ".bad." + std::to_string(index);
    return name;
}

// Copies `bytes`, read from `file`, to the first free kept-aside name; that name, or the name of a copy
// that already holds these bytes. The copy is created exclusively, so an existing one is never
// overwritten, not even by another process doing the same at the same time. Throws when no copy can
// be made.
fs::path keep_aside(const fs::path& file, const std::string& bytes) {
    for (int index = 1; index <= MAX_KEPT_ASIDE; ++index) {
        const fs::path candidate = kept_aside_name(file, index);
        std::error_code ignored;
        if (fs::exists(candidate, ignored)) {
            if (read_file(candidate, ignored) == bytes) return candidate;
            continue;
        }
        std::FILE* out = open_file(candidate, "wbx");
        if (out == nullptr) {
            if (errno == EEXIST) continue;  // taken since the test above, or a dangling link
            throw fs::filesystem_error("cannot keep the unreadable settings file aside", file, candidate,
                                       std::error_code(errno, std::generic_category()));
        }
        bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0;
#ifdef _WIN32
        written = written && ::_commit(::_fileno(out)) == 0;
#else
        written = written && ::fsync(::fileno(out)) == 0;
#endif
        int error = errno;
        if (std::fclose(out) != 0 && written) {
            written = false;
            error = errno;
        }
        if (!written) {
            // Ours, half written: a partial copy would pass for the user's settings.
            fs::remove(candidate, ignored);
            throw fs::filesystem_error("cannot keep the unreadable settings file aside", file, candidate,
                                       std::error_code(error, std::generic_category()));
        }
        return candidate;
    }
    throw fs::filesystem_error("cannot keep the unreadable settings file aside: every name is taken", file,
                               std::make_error_code(std::errc::file_exists));
}

// The defaults stand in for `file`, which could not be read (`bytes` absent) or parsed: say so, and
// keep its bytes where no later save can replace them.
void note_unreadable(Settings& settings, const fs::path& file, const std::optional<std::string>& bytes) {
    warn_unreadable(file);
    settings.unreadable = Settings::Unreadable{file, std::nullopt};
    const auto& logger = log::of<"config">();
    if (!bytes) {
        logger->warn("The unreadable settings at {} cannot be copied aside; they are left as they are",
                     utf8_from_path(file));
        return;
    }
    try {
        settings.unreadable->kept_as = keep_aside(file, *bytes);
        logger->warn("A copy of the unreadable settings is kept at {}", utf8_from_path(*settings.unreadable->kept_as));
    } catch (const fs::filesystem_error& e) {
        logger->warn("The unreadable settings at {} are left as they are: {}", utf8_from_path(file), e.what());
    }
}

// Before a save replaces `file`: an existing file that cannot be read or parsed is kept aside first,
// or the save does not happen.
void keep_unreadable_before_replacing(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;  // nothing to lose; a folder there fails the rename
    const auto bytes = read_file(file, ec);
    if (!bytes) throw fs::filesystem_error("cannot read the settings file to keep it aside", file, ec);
    if (parses(*bytes)) return;
    keep_aside(file, *bytes);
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

    const std::optional<std::string> text = read_file(file, ec);
    if (!text) {
        note_unreadable(settings, file, std::nullopt);
        return settings;
    }
    // Parsing also rejects text that is not valid UTF-8.
    const ordered_json document = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        note_unreadable(settings, file, text);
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
    keep_unreadable_before_replacing(file);
    replace_file(file, text);
}

}  // namespace tallywick::config
