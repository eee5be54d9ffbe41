/*
 * Tests the hand-over from an old process to a newly started command. wait_and_start polls a
 * process id until it is gone, then, after an update, polls the updater check too, and starts the
 * command; it returns 0 once the command is started and 1 if it is not. The timing tests run real
 * child processes that write time stamps to files, so that an exit and a start in different
 * processes can be compared. The remaining tests check the decisions alone: which executable to
 * start, and which task list rows count as an updater.
 */
#include "tallywick/shell/relaunch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "tallywick/shell/process.h"
#include "tallywick_test/temp_dir.h"

namespace fs = std::filesystem;

namespace tallywick::relaunch {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// The wall-clock time a shell_child stamp wrote, waiting up to 10 s for the file to appear.
std::optional<std::int64_t> read_stamp(const fs::path& file, std::chrono::milliseconds patience = 10s) {
    // The steady clock measures the patience, so setting the system time cannot stretch or shorten
    // it.
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    std::int64_t ns = 0;
    std::ifstream(file) >> ns;
    return ns;
}

// An id that named a process a moment ago and names none now.
std::int64_t gone_pid() {
    // Waiting reaps the child and so frees its id; an unreaped child would remain as a zombie that
    // still holds it. The system may give the id to a new process later, so callers use it
    // straight away.
    ChildProcess child({"/bin/true"});
    child.wait();
    return child.pid();
}

TEST(Relaunch, StartsTheCommandSoonAfterTheOldProcessExits) {
    test::TempDir dir;
    const fs::path exited = dir.path() / "exited", started = dir.path() / "started";
    ChildProcess old({TW_SHELL_CHILD, "stamp-after", "3000", exited.string()});
    // Reaped as soon as it ends, as its real parent (the operating system's init) would.
    std::thread reaper([&] { old.wait(); });

    WaitSettings settings;
    settings.command = {TW_SHELL_CHILD, "stamp", started.string()};
    EXPECT_EQ(wait_and_start(old.pid(), false, settings), 0);
    // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
    // joinable thread ends the program.
    reaper.join();

    const auto exit_ns = read_stamp(exited), start_ns = read_stamp(started);
    ASSERT_TRUE(exit_ns && start_ns);
    EXPECT_GT(*start_ns, *exit_ns) << "never while the old process is alive";
    // About half a second (the poll interval), with room for a loaded machine.
    EXPECT_LT(*start_ns - *exit_ns, std::chrono::nanoseconds(1500ms).count());
}

TEST(Relaunch, AProcessIdThatDoesNotExistStartsAtOnce) {
    test::TempDir dir;
    WaitSettings settings;
    settings.command = {TW_SHELL_CHILD, "stamp", (dir.path() / "started").string()};
    const std::int64_t pid = gone_pid();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_and_start(pid, false, settings), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "no poll interval was slept";
    EXPECT_TRUE(read_stamp(dir.path() / "started"));
}

TEST(Relaunch, AProcessThatOutlivesTheDeadlineIsNeverJoined) {
    test::TempDir dir;
    ChildProcess old({TW_SHELL_CHILD, "hold"});
    WaitSettings settings;
    settings.timeout = 1s;
    settings.command = {TW_SHELL_CHILD, "stamp", (dir.path() / "started").string()};
    EXPECT_EQ(wait_and_start(old.pid(), false, settings), 1);
    // One second of patience instead of ten: the file is expected to stay absent, so the whole
    // wait is spent on each passing run.
    EXPECT_FALSE(read_stamp(dir.path() / "started", 1s));
}

TEST(Relaunch, AfterAnUpdateItWaitsForTheUpdaterUntilTheDeadline) {
    test::TempDir dir;
    int asked = 0;
    WaitSettings settings;
    settings.timeout = 1s;
    settings.poll = 50ms;
    settings.command = {TW_SHELL_CHILD, "stamp", (dir.path() / "started").string()};
    // Calls one and two answer true and the third false, so the wait ends with asked at exactly 3,
    // well before the deadline of 1 s at a poll of 50 ms.
    settings.updater_running = [&] { return ++asked < 3; };
    EXPECT_EQ(wait_and_start(gone_pid(), true, settings), 0);
    EXPECT_EQ(asked, 3);

    // An installer still running at the deadline does not stop the restart.
    fs::remove(dir.path() / "started");
    asked = 0;
    // True on each call, so only the deadline can end this wait. The exact count depends on the
    // machine's load, hence the loose check that it asked more than once.
    settings.updater_running = [&] { return ++asked > 0; };
    EXPECT_EQ(wait_and_start(gone_pid(), true, settings), 0);
    EXPECT_GT(asked, 1);
    EXPECT_TRUE(read_stamp(dir.path() / "started"));

    // Without --after-update the updater is not asked about.
    asked = 0;
    EXPECT_EQ(wait_and_start(gone_pid(), false, settings), 0);
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(updater_running()) << "only Windows has updater processes";
}

TEST(Relaunch, AFailedStartIsStatusOne) {
    WaitSettings settings;
    settings.command = {"/nonexistent/tallywick"};
    // The wait itself succeeds here, so the status can only come from the failed start.
    EXPECT_EQ(wait_and_start(gone_pid(), false, settings), 1);
}

TEST(Relaunch, IsRunning) {
    EXPECT_TRUE(is_running(process::current_pid()));
    EXPECT_FALSE(is_running(gone_pid()));
    // Not process groups, not everyone.
    for (std::int64_t pid : {0LL, -1LL, -static_cast<long long>(process::current_pid()), 1LL << 40}) {
        // To POSIX kill, 0 and negative ids stand for process groups or for every process, so
        // passing them on would find something running. 1LL << 40 cut down to 32 bits is 0 as
        // well, so an id has to be checked for range before it is narrowed.
        EXPECT_FALSE(is_running(pid)) << pid;
    }
}

TEST(Relaunch, CommandsPreferTheSiblingExecutables) {
    test::TempDir dir;
    const fs::path exe = dir.path() / "tallywick";
    std::ofstream(exe) << "";
    // With no sibling there, both commands fall back to the given executable, the helper adding
    // its wait-and-start arguments. Once the siblings exist the two part: the application is
    // started through Tallywick.exe, the waiting is done by tallywick-cli.exe.
    EXPECT_EQ(command_for(exe), (std::vector<std::string>{exe.string()}));
    EXPECT_EQ(helper_command_for(exe, 4242, false),
              (std::vector<std::string>{exe.string(), "wait-and-start", "--pid", "4242"}));

    std::ofstream(dir.path() / "Tallywick.exe") << "";
    std::ofstream(dir.path() / "tallywick-cli.exe") << "";
    EXPECT_EQ(command_for(exe), (std::vector<std::string>{(dir.path() / "Tallywick.exe").string()}));
    EXPECT_EQ(helper_command_for(exe, 4242, true),
              (std::vector<std::string>{(dir.path() / "tallywick-cli.exe").string(), "wait-and-start", "--pid", "4242",
                                        "--after-update"}));
    EXPECT_EQ(command(), (std::vector<std::string>{process::executable().string()}));
}

// Names are compared without regard to case, and one matching row anywhere in the list is enough:
// in the fourth case the first row does not count and the second does. The row with the caller's
// own id, 4000, is left out, or a waiting helper would wait for itself until the deadline.
TEST(Relaunch, TaskListRowsThatCountAsAnUpdater) {
    const std::int64_t own = 4000;
    const struct {
        std::string csv;
        bool updater;
    } cases[] = {
        {"", false},
        {"\"explorer.exe\",\"1200\",\"Console\",\"1\",\"80,120 K\"\r\n", false},
        {"\"Tallywick-Setup-0.6.0.exe\",\"1300\",\"Services\",\"0\",\"9,000 K\"\r\n", true},
        {"\"is-X1.tmp\",\"1\",\"x\"\r\n\"TALLYWICK-SETUP.EXE\",\"77\",\"x\"\r\n", true},
        {"\"tallywick-cli.exe\",\"1400\",\"Console\",\"1\",\"5,000 K\"\r\n", true},
        // Itself, a pid that is not all digits, a row of one column: none counts.
        {"\"tallywick-cli.exe\",\"4000\",\"Console\",\"1\",\"5,000 K\"\r\n"
         "\"tallywick-cli.exe\",\"N/A\",\"Console\"\r\n"
         "\"tallywick-cli.exe\"\r\n"
         "INFO: No tasks are running which match the specified criteria.\r\n",
         false},
        // Tallywick.exe is the application, not an updater.
        {"\"Tallywick.exe\",\"1500\",\"Console\",\"1\",\"60,000 K\"\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(updater_in_task_list(c.csv, own), c.updater) << c.csv;
}

}  // namespace
}  // namespace tallywick::relaunch
