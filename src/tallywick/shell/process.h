// Starting outside programs and asking about processes, for the relaunch helper and the updater.
//
// Every program is started from an argument vector, each argument passed as itself: on POSIX through
// posix_spawn, on Windows through CreateProcess with a command line quoted by windows_command_line()
// (the quoting rules of the Microsoft C runtime, which the programs started here parse by). Nothing
// goes through a shell, and no file handle of ours is inherited.
//
// The Windows text formats (command lines, tasklist's CSV) are handled by pure functions that are
// tested on every platform; the system calls around them stay thin.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::process {

using Argv = std::vector<std::string>;

// This process's id.
std::int64_t current_pid();
// The running executable's file, links resolved.
std::filesystem::path executable();
// Whether this is a packaged build (installer, portable zip, AppImage) rather than a development run;
// fixed when the program is built (CMake option TALLYWICK_PACKAGED).
bool packaged();

struct SpawnOptions {
    std::optional<std::filesystem::path> cwd{};
    // Windows: give the program a console without a window (for command scripts, whose tools would
    // otherwise each open a console window) instead of no console at all. Ignored elsewhere.
    bool hidden_console = false;
};

// Starts argv[0] with the other arguments as a process that outlives this one: in a new session
// (POSIX) or detached from our console (Windows), standard streams on the null device, no other
// handle inherited. argv[0] without a folder is looked up in PATH. Throws std::system_error when the
// program cannot be started.
void spawn_detached(const Argv& argv, const SpawnOptions& options = {});

struct RunResult {
    int status = 0;  // exit status; on POSIX 128 + the signal number for a program killed by a signal
    std::string out;
    std::string err;
};

class ProcessTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs a program to completion without a window, capturing its output as text. Throws
// std::system_error when it cannot be started and ProcessTimeout (after killing it) when it has not
// finished within `timeout`.
RunResult run(const Argv& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));
#ifdef _WIN32
// The same from a command line written by the caller, for a program that parses its command line by
// rules of its own (an installer).
RunResult run_command_line(const std::string& command_line, std::chrono::milliseconds timeout);
#endif

// One argument quoted for a Windows command line, so that the C runtime's parser gives it back
// unchanged: as is when it is not empty and has no blank, tab, line feed, vertical tab or double
// quote; otherwise in double
// quotes, with each double quote escaped and the backslashes before a quote (or before the closing
// quote) doubled.
std::string windows_quote(std::string_view argument);
// The arguments quoted and joined by blanks.
std::string windows_command_line(const Argv& argv);

// Rows of comma-separated values: fields may be in double quotes (then holding commas, line breaks
// and doubled quotes); lines end in LF or CR LF; empty lines give no row.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

}  // namespace tallywick::process
