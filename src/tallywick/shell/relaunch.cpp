/*
 * Hands a restart over from one process to another: the exiting one builds a helper command line
 * and spawns it detached, and the helper polls the old process id, then if asked the updater
 * processes, before it spawns the application. The process id and the flag travel in the helper's
 * arguments. A failed spawn is caught and logged, and comes back as false or 1 instead of an
 * exception. On Windows the updater check reads tasklist output; elsewhere it finds nothing
 * running.
 */
#include "tallywick/shell/relaunch.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "tallywick/common/log.h"
#include "tallywick/common/text.h"
#include "tallywick/shell/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <signal.h>
#endif

namespace fs = std::filesystem;

namespace tallywick::relaunch {

namespace {

bool is_file(const fs::path& path) {
    // The error_code overload turns a failed lookup into false instead of an exception, so the
    // command builders fall back to the executable itself.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Serves only the log line: parts are not quoted, so {"a b", "c"} reads as a b c. Start programs
// from the vector, not from this text.
std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& part : argv) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

}  // namespace

fs::path app_executable() {
#ifndef _WIN32
    if (process::packaged()) {
        const char* image = std::getenv("APPIMAGE");
        // An unset or empty APPIMAGE falls through to the running executable.
        if (image != nullptr && *image != 0) return fs::path(image);
    }
#endif
    return process::executable();
}

std::vector<std::string> command_for(const fs::path& executable) {
    const fs::path windowed = executable.parent_path() / WINDOWED_EXE;
    return {is_file(windowed) ? windowed.string() : executable.string()};
}

std::vector<std::string> command() { return command_for(app_executable()); }

std::vector<std::string> helper_command_for(const fs::path& executable, std::int64_t pid, bool wait_for_updater) {
    const fs::path console = executable.parent_path() / CONSOLE_EXE;
    // For pid 42 with the updater wait, the arguments after the program are wait-and-start, --pid,
    // 42 and --after-update.
    std::vector<std::string> argv = {is_file(console) ? console.string() : executable.string(), "wait-and-start",
                                     "--pid", std::to_string(pid)};
    if (wait_for_updater) argv.emplace_back("--after-update");
    return argv;
}

bool schedule(bool wait_for_updater) {
    const std::int64_t pid = process::current_pid();
    try {
        // The command is built inside the try, so a failure to find the executable also ends as
        // false.
        process::spawn_detached(helper_command_for(app_executable(), pid, wait_for_updater));
    } catch (const std::exception& e) {
        log::of<"relaunch">()->warn("could not arrange a restart: {}", e.what());
        return false;
    }
    log::of<"relaunch">()->info("restart scheduled, waiting on pid {}", pid);
    return true;
}

int wait_and_start(std::int64_t pid, bool after_update) { return wait_and_start(pid, after_update, WaitSettings{}); }

int wait_and_start(std::int64_t pid, bool after_update, const WaitSettings& settings) {
    // One deadline covers both waits: if the old process takes 100 of 120 seconds, the updater
    // wait has about 20 left. The steady clock keeps a change of the system time from stretching
    // or cutting it.
    const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
    auto before_deadline = [&] { return std::chrono::steady_clock::now() < deadline; };

    while (is_running(pid) && before_deadline()) std::this_thread::sleep_for(settings.poll);
    // Asked again because the loop ends on exit or on the deadline; a process that went away
    // during the last sleep still counts as gone.
    if (is_running(pid)) {
        log::of<"relaunch">()->warn("pid {} never exited; not starting a second instance", pid);
        return 1;
    }
    if (after_update) {
        const auto& busy = settings.updater_running ? settings.updater_running : std::function<bool()>(updater_running);
        // An installer still running at the deadline does not stop the restart.
        while (busy() && before_deadline()) std::this_thread::sleep_for(settings.poll);
    }

    std::vector<std::string> argv;
    try {
        // Looked up after the waits, so the check for the windowed program sees the files as the
        // update left them.
        argv = settings.command.empty() ? command() : settings.command;
        log::of<"relaunch">()->info("starting {}", joined(argv));
        process::spawn_detached(argv);
    } catch (const std::exception& e) {
        log::of<"relaunch">()->error("could not start Tallywick again: {}", e.what());
        return 1;
    }
    return 0;
}

bool is_running(std::int64_t pid) {
#ifdef _WIN32
    // Without the upper bound the cast to a 32-bit DWORD would wrap: 0x100000004 would ask about
    // process 4.
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    ::CloseHandle(process);
    return true;
#else
    // kill() reads 0 and negative ids as process groups: they name no single process here.
    if (pid <= 0 || pid > INT_MAX) return false;
    // Signal 0 makes kill() run its checks without delivering anything, so the process is not
    // disturbed.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

bool updater_in_task_list(std::string_view csv, std::int64_t own_pid) {
    const std::string own = std::to_string(own_pid);
    for (const auto& row : process::parse_csv(csv)) {
        // Guards row[1] below; a line of plain text without a comma parses to a single field.
        if (row.size() < 2) continue;
        const std::string& pid = row[1];
        // The cast to unsigned char matters, as isdigit() is undefined for negative char values.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            continue;
        }
        // The helper itself runs as tallywick-cli.exe: counting it would make every wait last until
        // the deadline.
        if (pid == own) continue;
        // Both sides are lowered, so an image named TALLYWICK-SETUP-x64.exe matches
        // Tallywick-Setup.
        const std::string image = common::lower(row[0]);
        for (std::string_view name : UPDATER_PROCESSES) {
            if (image.find(common::lower(name)) != std::string::npos) return true;
        }
    }
    return false;
}

bool updater_running() {
#ifdef _WIN32
    try {
        // The limit keeps a hanging tasklist from holding the helper; the timeout it throws is
        // caught below.
        const process::RunResult listing = process::run({"tasklist", "/nh", "/fo", "csv"}, std::chrono::seconds(20));
        return updater_in_task_list(listing.out, process::current_pid());
    } catch (const std::exception& e) {
        log::of<"relaunch">()->debug("could not list processes: {}", e.what());
        // A failed listing counts as no updater, which lets the restart go ahead.
        return false;
    }
#else
    return false;
#endif
}

}  // namespace tallywick::relaunch
