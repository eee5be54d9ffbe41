/*
 * Checks the process helpers in two ways: the quoting and CSV functions against literal strings,
 * and the starting functions against real programs. The pure functions are tested with no process
 * started, so the Windows rules can be checked on any system. The tests share no state; the ones
 * that start programs rely on Unix commands and on the helper at TW_SHELL_CHILD, which reports
 * what it inherited through a file.
 */
#include "tallywick/shell/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "tallywick_test/temp_dir.h"

namespace fs = std::filesystem;

namespace tallywick::process {
namespace {

using namespace std::chrono_literals;

// Backslashes are doubled only where a quote follows, the added closing quote included.
// `C:\trailing dir\` has a space, so it is quoted and ends in two backslashes, since a single one
// would escape the closing quote; `C:\no\spaces\` is not quoted and stays as it is.
TEST(WindowsCommandLine, ArgumentsSurviveTheRuntimesParser) {
    const struct {
        std::string argument, quoted;
    } cases[] = {
        {"plain", "plain"},
        {"/MERGETASKS=x", "/MERGETASKS=x"},
        {"", "\"\""},
        {"C:\\Program Files\\Tallywick\\tallywick-cli.exe", "\"C:\\Program Files\\Tallywick\\tallywick-cli.exe\""},
        {"C:\\trailing dir\\", "\"C:\\trailing dir\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},
        {"100% (x) & y", "\"100% (x) & y\""},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_quote(c.argument), c.quoted) << c.argument;
    EXPECT_EQ(windows_command_line({"tasklist", "/nh", "/fo", "csv"}), "tasklist /nh /fo csv");
    EXPECT_EQ(windows_command_line({"schtasks", "/Query", "/TN", "Tallywick Updater"}),
              "schtasks /Query /TN \"Tallywick Updater\"");
}

TEST(Csv, QuotedFieldsCommasAndLineEnds) {
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(parse_csv(""), Rows{});
    EXPECT_EQ(parse_csv("\"a.exe\",\"12\",\"Console\",\"1\",\"12,345 K\"\r\n\r\nb,2\n"),
              (Rows{{"a.exe", "12", "Console", "1", "12,345 K"}, {"b", "2"}}));
    EXPECT_EQ(parse_csv("\"say \"\"hi\"\"\",x"), (Rows{{"say \"hi\"", "x"}}));
    // A line end inside quotes belongs to the field, and two commas make three fields, the last
    // two empty.
    EXPECT_EQ(parse_csv("\"two\nlines\",,\n"), (Rows{{"two\nlines", "", ""}}));
    EXPECT_EQ(parse_csv("INFO: nothing"), (Rows{{"INFO: nothing"}}));
}

TEST(Run, CapturesOutputAndStatusAndEnforcesTheTimeOut) {
    const RunResult echoed = run({"/bin/echo", "two words", "$HOME;|x"});
    EXPECT_EQ(echoed.status, 0);
    EXPECT_EQ(echoed.out, "two words $HOME;|x\n") << "passed as arguments, never through a shell";

    const RunResult failed = run({"ls", "/nonexistent-folder"});
    EXPECT_NE(failed.status, 0);
    EXPECT_FALSE(failed.err.empty());

    // A program that cannot be started throws, while one that starts and fails, like ls above, is
    // reported by its status.
    EXPECT_THROW(run({"/nonexistent/program"}), std::system_error);
    EXPECT_THROW(run({"sleep", "10"}, 300ms), ProcessTimeout);
}

TEST(SpawnDetached, StartsInANewSessionWithoutOurHandles) {
    test::TempDir dir;
    const fs::path out = dir.path() / "out";
    // A descriptor of ours that is not close-on-exec: the child must not get it all the same.
    std::FILE* ours = std::fopen((dir.path() / "ours").c_str(), "w");
    spawn_detached({TW_SHELL_CHILD, "describe", out.string(), std::to_string(fileno(ours))}, {.cwd = dir.path()});
    while (!fs::exists(out)) std::this_thread::sleep_for(10ms);
    std::fclose(ours);
    long session = 0;
    // Starts as true so that an empty report fails the check.
    bool inherited = true;
    std::string stdout_target, cwd;
    std::ifstream(out) >> session >> inherited >> stdout_target >> cwd;
    EXPECT_NE(session, ::getsid(0));
    EXPECT_FALSE(inherited);
    EXPECT_EQ(stdout_target, "/dev/null");
    EXPECT_EQ(cwd, dir.path().string());

    EXPECT_THROW(spawn_detached({"/nonexistent/program"}), std::system_error);
}

TEST(Executable, IsThisTestProgram) {
    EXPECT_EQ(executable().filename(), "tw_shell_tests");
    EXPECT_TRUE(executable().is_absolute());
    EXPECT_FALSE(packaged()) << "tests run a development build";
}

}  // namespace
}  // namespace tallywick::process
