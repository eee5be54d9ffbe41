// Starting the application again once this process has gone.
//
// After a change of language (texts are looked up when widgets are built) and after an update of an
// all-users installation (done by a scheduled task that cannot show a window), the application must
// come back by itself. It must not start before the old process has exited, or it would meet the
// single-instance lock, be refused, and seem never to return. So the exiting process starts a detached
// helper, this same program run with the hidden command `wait-and-start`, which waits for the old
// process id to disappear and then starts the application.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::relaunch {

// The longest the helper waits, for the old process and an installer together.
inline constexpr std::chrono::seconds WAIT_TIMEOUT_S{120};
inline constexpr std::chrono::milliseconds POLL_INTERVAL_MS{500};
// Image names, matched as parts of a name without regard to case, of the processes an update runs.
inline constexpr std::array<std::string_view, 2> UPDATER_PROCESSES = {"tallywick-cli.exe", "Tallywick-Setup"};
inline constexpr std::string_view WINDOWED_EXE = "Tallywick.exe";
inline constexpr std::string_view CONSOLE_EXE = "tallywick-cli.exe";

// The file a user would start to run this application: the AppImage named by APPIMAGE in a packaged
// Linux build (the executable inside it lives on a mount that ends with the image's process),
// otherwise the running executable, links resolved.
std::filesystem::path app_executable();

// How to start the application again: WINDOWED_EXE beside app_executable() if it exists, else
// app_executable() itself; no arguments.
std::vector<std::string> command();
// The same, for a given executable.
std::vector<std::string> command_for(const std::filesystem::path& executable);
// The helper's command for a given executable: CONSOLE_EXE beside it if it exists, else the
// executable itself, then "wait-and-start", "--pid", the id, and "--after-update" when asked.
std::vector<std::string> helper_command_for(const std::filesystem::path& executable, std::int64_t pid,
                                            bool wait_for_updater);

// Arranges for the application to start once this process has exited; whether the helper was
// started. The caller quits either way: failing to come back beats refusing to close.
bool schedule(bool wait_for_updater = false);

struct WaitSettings {
    std::chrono::milliseconds timeout = WAIT_TIMEOUT_S;
    std::chrono::milliseconds poll = POLL_INTERVAL_MS;
    std::vector<std::string> command;       // what to start; command() when empty
    std::function<bool()> updater_running;  // updater_running() when empty
};

// The helper's work: waits (at most WAIT_TIMEOUT_S) for `pid` to exit, with `after_update` also for
// any installer or updater process, then starts command(). 0 when started; 1 when the old process
// never exited (nothing is started then) or the start failed.
int wait_and_start(std::int64_t pid, bool after_update = false);
int wait_and_start(std::int64_t pid, bool after_update, const WaitSettings& settings);

// Whether a process with this id exists. Ids that cannot name one process (zero, negative) never do.
bool is_running(std::int64_t pid);

// Whether another process of an update is running (Windows; elsewhere always false).
bool updater_running();
// The decision on tasklist's "/nh /fo csv" output: some row other than `own_pid`'s, with a process id
// of digits only, has an image name containing one of UPDATER_PROCESSES (case ignored).
bool updater_in_task_list(std::string_view csv, std::int64_t own_pid);

}  // namespace tallywick::relaunch
