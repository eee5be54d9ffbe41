// Health checks: can this machine record, and is something else already recording?
//
// A fixed list of self-tests that return data rather than printing: the console command `doctor`
// prints them and the window's health dialog shows them. Each failed check says what is wrong (a
// translated sentence) and, where it can, what to do about it. The checks that make recording
// impossible (decoder, capture backend, a configured interface that does not exist, database) fail
// as errors; those that only degrade it (no interface chosen or none verifiable, another instance,
// roles unknown) as warnings. No check throws: every failure of the capture layer or the database
// becomes a failed Check.
//
// What the checks ask of the capture layer and of the database goes through Probes, so a test can
// stand in for a machine without a capture driver or with a broken database file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallywick/capture/capture.h"

namespace tallywick::diagnostics {

// Where the capture check sends a Windows user without the capture driver.
inline constexpr std::string_view NPCAP_URL = "https://npcap.com/#download";

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

// Where the Debian package installs the program (scripts/package installs under /usr, and
// packaging/CMakeLists.txt puts the program in its bin folder).
inline constexpr std::string_view PACKAGE_BINARY = "/usr/bin/tallywick";

// How a check came out: passed, failed without stopping the recording, or failed.
enum class Level { ok, warning, error };
constexpr std::string_view to_string(Level level) {
    switch (level) {
        case Level::ok: return "ok";
        case Level::warning: return "warning";
        case Level::error: return "error";
    }
    return "error";
}

struct Check {
    std::string name;  // decoder, capture, interface, database, instance or roles
    bool ok = false;
    std::string message;
    std::optional<std::string> fix{};
    std::optional<std::string> url{};
    bool fatal = true;  // whether a failure stops recording

    // ok when ok; otherwise error when fatal, else warning.
    Level level() const;
};

// What the database check reads: the file's path and its summary.
struct DatabaseSummary {
    std::filesystem::path path;
    std::int64_t fights = 0;
    std::int64_t loot_lines = 0;
};

// What the roles check reads: the names of the characters with the role "self", and the fight count.
struct RolesSummary {
    std::vector<std::string> self_names;
    std::int64_t fights = 0;
};

struct Probes {
    // The capture interfaces (capture::list_interfaces); throws when capture is unavailable.
    std::function<std::vector<capture::InterfaceInfo>()> interfaces;
    // Each opens the database at the path (the default database when absent), reads, and closes it;
    // any failure throws.
    std::function<DatabaseSummary(const std::optional<std::filesystem::path>&)> database;
    std::function<RolesSummary(const std::optional<std::filesystem::path>&)> roles;
    // SQLite's own check of an existing database file (never created here): its report, one line per
    // problem found, {"ok"} when it found none; empty when there is no file yet (opening creates it).
    // Throws when the file cannot be opened or read. Left empty, the database check skips it.
    std::function<std::vector<std::string>(const std::filesystem::path&)> integrity{};
    // Opens the interface (the default one when absent) for live capture and closes it at once
    // (capture::probe_capture): what capture needs beyond a list of interfaces, the right to open
    // one. Left empty, the capture check only lists the interfaces.
    std::function<capture::CaptureProbe(const std::optional<std::string>&)> open_capture{};
};

// Files up to this size get SQLite's full integrity_check; larger ones its quick_check, which skips
// the comparison of indexes with their tables and so takes a fraction of the time.
inline constexpr std::uintmax_t FULL_INTEGRITY_CHECK_MAX_BYTES = 256ull * 1024 * 1024;
// The problems the check reports at most, and the first of them a damaged file's message shows.
inline constexpr int INTEGRITY_LINES_READ = 20;
inline constexpr std::size_t INTEGRITY_LINES_SHOWN = 3;

// The real capture layer and the real database (storage::Store).
Probes default_probes();

// A fight-result message built by hand, of the shape the game sends: a fight uid, one player who
// looted an item and kamas, one monster who looted nothing.
std::vector<std::uint8_t> decoder_probe();

// This program's own file, links resolved: the file capture rights are granted to.
std::filesystem::path program_path();
// The command that grants `binary` the rights to capture.
std::string setcap_command(const std::filesystem::path& binary);
// What to do without the rights to capture: on Windows, the capture driver installed without its
// administrators-only mode, or the program run as administrator; elsewhere the setcap line for
// `binary` and, when it is not the installed package's, the line for the package's file too.
std::string capture_rights_fix(bool on_windows = ON_WINDOWS, const std::filesystem::path& binary = program_path());

Check check_decoder();
// Lists the interfaces, then opens the configured one (when it is listed; the default one otherwise)
// for capture: missing rights, an interface that is down or cannot be opened are errors, with the fix.
Check check_capture_backend(const Probes& probes = default_probes(), bool on_windows = ON_WINDOWS,
                            const std::optional<std::string>& interface = std::nullopt);
Check check_interface(const std::optional<std::string>& name, const Probes& probes = default_probes());
// The database at the path (the default database when absent): SQLite's integrity check of an existing
// file, then opening it and reading its summary. A damaged file (the check found problems, or SQLite
// calls it malformed or not a database) says so with its path and the check's first lines and suggests
// moving it aside; a file that cannot be opened says so with its path; any other failure keeps the
// general advice.
Check check_database(const std::optional<std::filesystem::path>& path = std::nullopt,
                     const Probes& probes = default_probes());
Check check_single_instance();
Check check_roles(const std::optional<std::filesystem::path>& path = std::nullopt,
                  const Probes& probes = default_probes());

// The six checks in the order a first-time user needs the answers: decoder, capture backend,
// interface, database, single instance, roles.
std::vector<Check> run_all(const std::optional<std::string>& interface = std::nullopt,
                           const std::optional<std::filesystem::path>& db = std::nullopt,
                           const Probes& probes = default_probes());

}  // namespace tallywick::diagnostics
