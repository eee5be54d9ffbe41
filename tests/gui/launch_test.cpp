/*
 * Checks the decisions taken at start-up: whether a window can open, which executable takes over,
 * which settings a capture runs with, and what a refused start prints. The first three tests call
 * the functions directly, with the environment, the file system or the settings file supplied by
 * the test. The last two start real child processes whose LOCALAPPDATA is a temporary folder, then
 * look at their output, their exit status and the files left there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>

#include "child_process.h"
#include "scoped_env.h"
#include "tallywick/gui/launch.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/config.h"
#include "tallywick/shell/instance.h"
#include "tallywick/shell/launch.h"
#include "tallywick_test/temp_dir.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;

TEST(Launch, TheWindowNeedsADisplayOrAChosenPlatform) {
    struct Case {
        std::map<std::string, std::string> env;
        bool available;
    };
    // A variable that is set but empty counts as absent, as the second case shows. A chosen Qt
    // platform is enough without a display.
    const Case cases[] = {
        {{}, false},
        {{{"DISPLAY", ""}}, false},
        {{{"DISPLAY", ":0"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
    };
    for (const auto& c : cases) {
        // The lookup stands in for getenv and returns null for a missing name as getenv does, so
        // the result does not depend on the machine running the test.
        const bool got = gui::display_available([&c](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(got, c.available) << c.env.size();
    }
}

TEST(Launch, TheConsoleBuildHandsOverToTheWindowedBuildBesideIt) {
    const fs::path folder = "C:/Program Files/Tallywick";
    const auto beside = [&](bool present) {
        // The inner lambda copies both values because present is a parameter of the outer one and
        // is gone once that returns. It answers yes for a single exact path.
        return [present, folder](const fs::path& p) { return present && p == folder / "Tallywick.exe"; };
    };
    struct Case {
        fs::path exe;
        bool packaged;
        bool windowed_present;
        bool hands_over;
    };
    // The last three cases have the windowed build present and still expect no target: the running
    // program's name is compared without regard to case.
    const Case cases[] = {
        {folder / "tallywick-cli.exe", true, true, true},
        {folder / "tallywick-cli.exe", true, false, false},  // opens the window itself
        {folder / "tallywick-cli.exe", false, true, false},  // a development run
        {folder / "Tallywick.exe", true, true, false},       // never to itself
        {folder / "TALLYWICK.EXE", true, true, false},
        {folder / "tallywick.exe", true, true, false},
    };
    for (const auto& c : cases) {
        const auto target = launch::handover_target(c.exe, c.packaged, beside(c.windowed_present));
        EXPECT_EQ(target.has_value(), c.hands_over) << c.exe;
        if (target) {
            EXPECT_EQ(*target, folder / "Tallywick.exe");
        }
    }
}

TEST(Launch, CaptureAdjustsTheSettingsInMemoryOnly) {
    test::TempDir dir;
    const auto file = dir.path() / "settings.json";
    const std::string stored = R"({"interface": "eth0", "autostart_capture": false, "window": {"x": 3}})";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // config::load reads it.
    std::ofstream(file) << stored;
    cli::WindowOptions options;
    options.iface = "eth1";
    options.db = (dir.path() / "other.db").string();
    options.start_capture = true;
    const auto settings = gui::capture_settings(options, config::load(file));
    EXPECT_EQ(settings.interface, "eth1");
    EXPECT_TRUE(settings.autostart_capture);
    EXPECT_EQ(settings.db_path(), dir.path() / "other.db");
    EXPECT_EQ(settings.unknown["window"]["x"], 3) << "what this version does not know is kept";
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored) << "the file is not written";

    // Without the options, the file's interface and database stay.
    const auto plain = gui::capture_settings(cli::WindowOptions{}, config::load(file));
    EXPECT_EQ(plain.interface, "eth0");
    EXPECT_FALSE(plain.db_path().has_value());
    // The file stores false, so true comes from capture_settings itself.
    EXPECT_TRUE(plain.autostart_capture);
}

// The exit status of a wait status; -1 when the child did not exit by itself.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<std::string> environment_without_display(const fs::path& data) {
    std::vector<std::string> env{"LOCALAPPDATA=" + data.string()};
    for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        // A variable that is not set is left out: building a string from a null pointer is
        // undefined, and an empty value is not the same as none.
        if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    return env;
}

TEST(Launch, WithoutADisplayTheWindowCommandsSaySoAndExit) {
    test::TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{TALLYWICK_BINARY}, std::vector<std::string>{TALLYWICK_BINARY, "capture", "-i", "lo"}}) {
        test::ChildProcess child(args, {environment_without_display(dir.path()), true});
        const std::string out = child.read_all();
        // A crash would give -1 here, so 1 also proves that the child ended by itself.
        EXPECT_EQ(exit_code(child.wait()), 1);
        EXPECT_EQ(out, std::string(gui::NO_DISPLAY_MESSAGE) + "\n");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Tallywick" / "tallywick.db"));
}

TEST(Launch, ASecondInstanceIsRefusedWithoutOpeningTheDatabase) {
    test::TempDir dir;
    // Set before the claim, so this process and the child work with the same data folder.
    test::ScopedEnv data("LOCALAPPDATA", dir.path().string());
    ASSERT_TRUE(instance::claim());
    auto env = environment_without_display(dir.path());
    // With a platform chosen the display check passes, and the start gets as far as the instance
    // check.
    env.push_back("QT_QPA_PLATFORM=offscreen");
    test::ChildProcess child({TW_GUI_CHILD}, {env, false});
    std::string out;
    const bool answered = child.read_until(out, "\n", std::chrono::seconds(60));
    // A silent child is killed so that the wait below ends; exit_code then gives -1, which the
    // next line accepts, and the empty output fails the test instead.
    if (!answered) child.kill();
    EXPECT_EQ(exit_code(child.wait()), answered ? 0 : -1);
    instance::release();
    EXPECT_EQ(out, "box: " + i18n::t("instance.title") + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / "Tallywick" / "tallywick.db"));
    // The refusal is in the log file, for a user who asks why nothing opened.
    std::ifstream log(dir.path() / "Tallywick" / "logs" / "tallywick.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("another Tallywick instance is already running; refusing to start"), std::string::npos);
}

}  // namespace
}  // namespace tallywick
