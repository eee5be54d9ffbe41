/*
 * Tests for the shell's health checks and the doctor command that prints them. Most cases build a
 * Probes object whose functions give fixed answers or throw, pass it to one check, and compare the
 * resulting level, message, fix and URL with the message catalogue. Others use the real probes on
 * databases made in a temporary folder, on the loopback interface, or against a child process that
 * holds the instance lock. The doctor tests save settings first, run the command into a temporary
 * file and compare the printed text and the exit status. Tests on the Diagnostics fixture share a
 * redirected data folder and give up the instance lock at the end.
 */
#include "tallywick/shell/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "child_process.h"
#include "scoped_env.h"
#include "tallywick/shell/config.h"
#include "tallywick/shell/doctor.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/instance.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"

namespace fs = std::filesystem;

namespace tallywick::diagnostics {
namespace {

using capture::CaptureError;
using capture::InterfaceInfo;

// The list most tests share. Its size is the count of 2 in the capture message, and "eth0" is also
// the name refusing() reports when no interface is asked for, so changing either breaks
// expectations further down.
std::vector<InterfaceInfo> two_interfaces() {
    return {{"eth0", "Ethernet", "192.168.1.20", true, true, false}, {"lo", "", "127.0.0.1", true, true, true}};
}

// Probes that answer from fixed values, or fail.
Probes probes(std::function<std::vector<InterfaceInfo>()> interfaces,
              std::function<DatabaseSummary(const std::optional<fs::path>&)> database = nullptr,
              std::function<RolesSummary(const std::optional<fs::path>&)> roles = nullptr) {
    // open_capture is not set here. A test about opening an interface assigns it afterwards, as
    // refusing() does.
    Probes p;
    p.interfaces = std::move(interfaces);
    // An empty std::function, which is what the nullptr default becomes, selects the fixed summary
    // of 12 fights and 30 lines. A test passes its own function only when the answer matters to
    // it.
    p.database = database ? std::move(database) : [](const std::optional<fs::path>&) {
        return DatabaseSummary{"/data/tallywick.db", 12, 30};
    };
    // The names are out of alphabetical order on purpose: the doctor test expects "Arno, Zoé", so
    // it also shows that the check sorts them.
    p.roles = roles ? std::move(roles) : [](const std::optional<fs::path>&) { return RolesSummary{{"Zoé", "Arno"}, 12}; };
    return p;
}

// The return type has to be written out. A body that only throws would be deduced as void, and the
// lambda would then not convert to the std::function that probes() takes.
const auto no_driver = []() -> std::vector<InterfaceInfo> { throw CaptureError("no capture driver"); };
const auto no_interfaces = [] { return std::vector<InterfaceInfo>{}; };

// Gives each test its own data folder, so the default database, the settings and the instance lock
// do not depend on the user's real ones.
class Diagnostics : public testing::Test {
protected:
    // Gives up the instance lock in case the test left this process holding it. TearDown runs
    // before the members are destroyed, so the temporary folder and the variable still exist at
    // this point.
    void TearDown() override { instance::release(); }
    test::TempDir base_;
    // Must stay declared after base_, because its initialiser reads base_.path() and members are
    // built in declaration order. Destruction runs the other way, so the variable is restored
    // before the folder goes.
    test::ScopedEnv local_app_data_{"LOCALAPPDATA", base_.path().string()};
};

// A failed check is fatal unless its sixth field says otherwise: the three-value form gives
// "error", and the same check with a final false gives "warning". ok wins over both.
TEST(Check, LevelFollowsOkAndFatal) {
    EXPECT_EQ(to_string((Check{"x", true, "m"}).level()), "ok");
    EXPECT_EQ(to_string((Check{"x", false, "m"}).level()), "error");
    EXPECT_EQ(to_string((Check{"x", false, "m", std::nullopt, std::nullopt, false}).level()), "warning");
}

// The bytes are compared with a literal written by hand, not with another run of the encoder. A
// change in the encoding therefore fails here even if the decoder would still accept its own new
// output.
TEST(Decoder, TheProbeIsTheHandBuiltFightResultAndIsRecognised) {
    // Field 3 = 5501; a player (5300000001: item 17123 x3, 490 kamas, outcome 2); a monster (-1, nothing, 0).
    const std::string expected_hex =
        "18fd2a"
        "3a1d" "0a0f" "100d" "1a0b" "08ea03" "1206" "08e38501" "2003"
               "1a08" "0801" "2081aa9edf13"
               "2002"
        "3a11" "1a0d" "0801" "20ffffffffffffffffff01"
               "2000";
    std::string hex;
    for (std::uint8_t byte : decoder_probe()) {
        // Two digits and the terminating zero. The 02 in the format keeps a leading zero, so a
        // byte of value 10 becomes "0a"; a lone "a" would shift everything after it.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    EXPECT_EQ(hex, expected_hex);

    const Check check = check_decoder();
    EXPECT_EQ(check.name, "decoder");
    EXPECT_EQ(to_string(check.level()), "ok");
    EXPECT_EQ(check.message, i18n::t("check.decoder.ok"));
}

// Goes through listing results only. Listing that throws and listing that comes back empty are
// different errors with different fixes, and the platform flag changes only the fix and whether a
// URL is given.
TEST(Capture, EachOutcomeWithItsLevelTextFixAndAddress) {
    const struct {
        std::function<std::vector<InterfaceInfo>()> lister;
        bool on_windows;
        std::string level, message;
        std::optional<std::string> fix, url;
    } cases[] = {
        {two_interfaces, false, "ok", i18n::t("check.capture.ok", {{"count", 2}}), std::nullopt, std::nullopt},
        {no_interfaces, false, "error", i18n::t("check.capture.no_interfaces"), i18n::t("check.capture.no_interfaces_fix"),
         std::nullopt},
        {no_driver, false, "error", i18n::t("check.capture.missing", {{"error", "no capture driver"}}),
         i18n::t("check.capture.fix_linux"), std::nullopt},
        {no_driver, true, "error", i18n::t("check.capture.missing", {{"error", "no capture driver"}}),
         i18n::t("check.capture.fix_windows"), "https://npcap.com/#download"},
    };
    for (const auto& c : cases) {
        // The platform is an argument, so the Windows advice can be tested on Linux and the other
        // way round.
        const Check check = check_capture_backend(probes(c.lister), c.on_windows);
        EXPECT_EQ(check.name, "capture");
        EXPECT_EQ(to_string(check.level()), c.level) << c.message;
        EXPECT_EQ(check.message, c.message);
        EXPECT_EQ(check.fix, c.fix) << c.message;
        EXPECT_EQ(check.url, c.url) << c.message;
    }
    // The table compares with catalogue text built from the same argument, which would still match
    // if that text dropped its placeholder. This looks for the library's words directly.
    EXPECT_NE(check_capture_backend(probes(no_driver), false).message.find("no capture driver"), std::string::npos);
}

// A machine where listing works but opening an interface for capture does not, for this cause.
Probes refusing(capture::CaptureCause cause, std::vector<std::optional<std::string>>* asked = nullptr) {
    // Listing succeeds here, so a failure can only come from the opening step.
    Probes p = probes(two_interfaces);
    // The pointer is captured by value, so the vector behind it must outlive the returned Probes.
    // A request without a name is recorded as nullopt, which lets a test tell "use the default"
    // from a named interface.
    p.open_capture = [cause, asked](const std::optional<std::string>& interface) {
        if (asked != nullptr) asked->push_back(interface);
        return capture::CaptureProbe{interface.value_or("eth0"), cause, "eth0: socket: Operation not permitted"};
    };
    return p;
}

TEST(Capture, MissingRightsAreAFatalFailureWithTheSetcapLineForThisBinary) {
    const Check check = check_capture_backend(refusing(capture::CaptureCause::rights), false);
    EXPECT_EQ(check.name, "capture");
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(to_string(check.level()), "error");
    // No interface was passed, so the fake answers for "eth0" and the message must take the name
    // from the probe's result, not from the request.
    EXPECT_EQ(check.message, i18n::t("check.capture.rights", {{"interface", "eth0"}}));
    // Asserted, not expected, because the lines below dereference fix.
    ASSERT_TRUE(check.fix);
    // The real file of the running program (links resolved), not the name it was started by.
    const fs::path binary = fs::canonical("/proc/self/exe");
    EXPECT_NE(check.fix->find("sudo setcap cap_net_raw,cap_net_admin=eip " + binary.string()), std::string::npos) << *check.fix;
    // This test binary is not the installed package's: its line is given too.
    EXPECT_NE(check.fix->find(i18n::t("check.capture.rights_fix_package",
                                      {{"command", "sudo setcap cap_net_raw,cap_net_admin=eip /usr/bin/tallywick"}})),
              std::string::npos)
        << *check.fix;
    // The library's wording is in the probe result, yet must not reach the user when the cause is
    // known. Compare the "other" cause below, where the message goes on after the catalogue's
    // opening.
    EXPECT_EQ(check.message.find("Operation not permitted"), std::string::npos) << "the library's text stays in the log";
    EXPECT_FALSE(check.url);
}

// A running file at /usr/bin/tallywick gets exactly one command. A file anywhere else gets its own
// command first and then, on a new line, the one for the package.
TEST(Capture, TheRightsFixNamesThePackageOnlyWhenItIsAnotherFile) {
    const std::string installed = capture_rights_fix(false, "/usr/bin/tallywick");
    EXPECT_EQ(installed, i18n::t("check.capture.rights_fix_linux",
                                 {{"command", "sudo setcap cap_net_raw,cap_net_admin=eip /usr/bin/tallywick"}}));
    const std::string built = capture_rights_fix(false, "/home/zoé/tally wick/build/bin/tallywick");
    EXPECT_NE(built.find("sudo setcap cap_net_raw,cap_net_admin=eip '/home/zoé/tally wick/build/bin/tallywick'"),
              std::string::npos)
        << built << ": a path with a blank is quoted for the shell";
    EXPECT_NE(built.find("\n"), std::string::npos);
    // A single quote cannot be escaped inside single quotes in a shell, so each one closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The doubled
    // backslash in the literal is C++ escaping for one.
    EXPECT_EQ(setcap_command("/opt/it's/tallywick"), "sudo setcap cap_net_raw,cap_net_admin=eip '/opt/it'\\''s/tallywick'");
}

// The cause is the same as in the Linux test, but setcap does not exist on Windows, so the fix is
// another text and comes with the driver's URL.
TEST(Capture, OnWindowsMissingRightsSendToTheDriverOrAdministrator) {
    const Check check = check_capture_backend(refusing(capture::CaptureCause::rights), true);
    EXPECT_EQ(to_string(check.level()), "error");
    EXPECT_EQ(check.fix, i18n::t("check.capture.rights_fix_windows"));
    EXPECT_EQ(check.url, std::string(NPCAP_URL));
}

TEST(Capture, EachCauseOfAFailedOpeningHasItsText) {
    EXPECT_EQ(check_capture_backend(refusing(capture::CaptureCause::interface_down), false).message,
              i18n::t("check.capture.interface_down", {{"interface", "eth0"}}));
    EXPECT_EQ(check_capture_backend(refusing(capture::CaptureCause::interface_down), false).fix,
              i18n::t("check.capture.interface_down_fix"));
    EXPECT_EQ(check_capture_backend(refusing(capture::CaptureCause::no_such_interface), false).message,
              i18n::t("check.capture.no_such_interface", {{"interface", "eth0"}}));
    // The cause no_interface shares its message with an empty listing, so the user reads the same
    // thing whichever step found nothing.
    EXPECT_EQ(check_capture_backend(refusing(capture::CaptureCause::no_interface), false).message,
              i18n::t("check.capture.no_interfaces"));
    const Check other = check_capture_backend(refusing(capture::CaptureCause::other), false);
    EXPECT_EQ(to_string(other.level()), "error");
    // rfind with position 0 can match only at the start, which makes this a starts-with test. The
    // message may then go on with the library's own wording.
    EXPECT_EQ(other.message.rfind(i18n::t("check.capture.open_failed", {{"interface", "eth0"}, {"error", ""}}), 0), 0u)
        << other.message;
}

// "lo" is in the list and is opened by name. "wlan9" is not, so the probe gets nullopt and picks
// its default, just as when nothing is configured. The unknown name is left for check_interface to
// report.
TEST(Capture, OpensTheConfiguredInterfaceWhenListedElseTheDefaultOne) {
    std::vector<std::optional<std::string>> asked;
    const Probes p = refusing(capture::CaptureCause::rights, &asked);
    check_capture_backend(p, false, std::string("lo"));
    check_capture_backend(p, false, std::string("wlan9"));
    check_capture_backend(p, false);
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"lo", std::nullopt, std::nullopt}));
    // run_all hands the interface on.
    asked.clear();
    EXPECT_EQ(run_all(std::string("lo"), std::nullopt, p).size(), 6u);
    // Exactly one entry: of the six checks only the capture one opens an interface, and it does so
    // once.
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"lo"}));
}

TEST(Capture, AnOpeningThatWorksIsOk) {
    Probes p = probes(two_interfaces);
    // A result with no failure cause is a success, whatever the other fields hold.
    p.open_capture = [](const std::optional<std::string>&) { return capture::CaptureProbe{"eth0", std::nullopt, ""}; };
    EXPECT_EQ(to_string(check_capture_backend(p, false).level()), "ok");
}

// Touches the real capture library, so the outcome depends on the rights of the process running
// the tests.
TEST(Capture, TheRealProbeOpensLoopback) {
    const capture::CaptureProbe probe = default_probes().open_capture(std::string("lo"));
    // Skips for missing rights alone; with another failure the test goes on and fails below.
    // GTEST_SKIP returns from the test, so the unknown interface is not tried either.
    if (!probe.ok() && probe.failure == capture::CaptureCause::rights) GTEST_SKIP() << "no capture right here";
    EXPECT_TRUE(probe.ok()) << probe.library_text;
    EXPECT_EQ(probe.device, "lo");
    const capture::CaptureProbe missing = default_probes().open_capture(std::string("tw-no-such0"));
    EXPECT_EQ(missing.failure, capture::CaptureCause::no_such_interface) << missing.library_text;
}

// An absent name and an empty one both count as "not chosen", which is a warning. When listing
// throws, the name can be neither confirmed nor denied, so the result is a warning without a fix;
// the missing driver itself is the capture check's error. Only a name missing from a list that was
// read is an error.
TEST(Interface, EachOutcomeWithItsLevel) {
    const struct {
        std::optional<std::string> name;
        std::function<std::vector<InterfaceInfo>()> lister;
        std::string level, message;
        std::optional<std::string> fix;
    } cases[] = {
        {std::nullopt, two_interfaces, "warning", i18n::t("check.interface.none"), i18n::t("check.interface.none_fix")},
        {"", two_interfaces, "warning", i18n::t("check.interface.none"), i18n::t("check.interface.none_fix")},
        {"eth0", no_driver, "warning", i18n::t("check.interface.unverifiable", {{"name", "eth0"}}), std::nullopt},
        {"eth0", two_interfaces, "ok", i18n::t("check.interface.ok", {{"name", "eth0"}}), std::nullopt},
        {"wlan9", two_interfaces, "error", i18n::t("check.interface.missing", {{"name", "wlan9"}}),
         i18n::t("check.interface.missing_fix")},
    };
    for (const auto& c : cases) {
        const Check check = check_interface(c.name, probes(c.lister));
        EXPECT_EQ(check.name, "interface");
        EXPECT_EQ(to_string(check.level()), c.level) << c.message;
        EXPECT_EQ(check.message, c.message);
        EXPECT_EQ(check.fix, c.fix) << c.message;
    }
}

TEST(Database, SummaryOrFailure) {
    const Check ok = check_database("/data/tallywick.db", probes(two_interfaces));
    EXPECT_EQ(to_string(ok.level()), "ok");
    EXPECT_EQ(ok.message, i18n::t("check.database.ok", {{"path", "/data/tallywick.db"}, {"fights", 12}, {"lines", 30}}));

    // The check has to catch what the probe throws and turn it into a result. An exception that
    // escaped would end the whole run instead of giving one failed line.
    const Check failed = check_database(std::nullopt, probes(two_interfaces, [](const std::optional<fs::path>&) -> DatabaseSummary {
        throw std::runtime_error("disk I/O error");
    }));
    EXPECT_EQ(to_string(failed.level()), "error");
    EXPECT_EQ(failed.message, i18n::t("check.database.failed", {{"error", "disk I/O error"}}));
    EXPECT_EQ(failed.fix, i18n::t("check.database.failed_fix"));
}

TEST(Roles, EachOutcomeWithItsLevel) {
    // The summary is captured by value because the returned probe is called after this lambda's
    // parameter is gone.
    const auto with = [](RolesSummary summary) {
        return probes(two_interfaces, nullptr, [summary](const std::optional<fs::path>&) { return summary; });
    };
    const Check mine = check_roles(std::nullopt, with({{"Zoé", "Arno", "Bix"}, 3}));
    EXPECT_EQ(to_string(mine.level()), "ok");
    EXPECT_EQ(mine.message, i18n::t("check.roles.ok", {{"names", "Arno, Bix, Zoé"}}));

    // With no names known, the second value decides: 0 means there is nothing to tell yet and is
    // ok, while 5 below means fights exist without a known character of the user's, which is a
    // warning.
    const Check fresh = check_roles(std::nullopt, with({{}, 0}));
    EXPECT_EQ(to_string(fresh.level()), "ok");
    EXPECT_EQ(fresh.message, i18n::t("check.roles.no_fights"));

    const Check unknown = check_roles(std::nullopt, with({{}, 5}));
    EXPECT_EQ(to_string(unknown.level()), "warning");
    EXPECT_EQ(unknown.message, i18n::t("check.roles.unknown"));
    EXPECT_EQ(unknown.fix, i18n::t("check.roles.unknown_fix"));

    // The same kind of exception is an error in check_database but only a warning here, so one
    // unreadable file does not count as two fatal failures.
    const Check failed = check_roles(std::nullopt, probes(two_interfaces, nullptr, [](const std::optional<fs::path>&) -> RolesSummary {
        throw std::runtime_error("file is not a database");
    }));
    EXPECT_EQ(to_string(failed.level()), "warning");
    EXPECT_EQ(failed.message, i18n::t("check.roles.failed", {{"error", "file is not a database"}}));
    EXPECT_EQ(failed.fix, std::nullopt);
}

TEST_F(Diagnostics, TheRealDatabaseProbesOpenTheFileAndReadIt) {
    const Probes real = default_probes();
    const fs::path db = base_.path() / "check.db";
    // No file exists at this path yet. The real probe still answers with zero fights and zero
    // lines, so a first start is not reported as a fault.
    const Check fresh_db = check_database(db, real);
    EXPECT_EQ(to_string(fresh_db.level()), "ok") << fresh_db.message;
    EXPECT_EQ(fresh_db.message, i18n::t("check.database.ok", {{"path", db}, {"fights", 0}, {"lines", 0}}));
    EXPECT_EQ(check_roles(db, real).message, i18n::t("check.roles.no_fights"));

    {
        // The inner scope destroys the store before the next check opens the same file.
        storage::Store store(db);
        store.set_character_role("Mirlaine", storage::Role::self);
        store.set_character_role("Bix", storage::Role::client);
    }
    // Only the character with the self role is named; "Bix", a client, is left out. The database
    // still has no fights, so a known name takes precedence over the "no fights" text.
    EXPECT_EQ(check_roles(db, real).message, i18n::t("check.roles.ok", {{"names", "Mirlaine"}}));

    // Without a path: the default database in the data folder.
    EXPECT_EQ(check_database(std::nullopt, real).message,
              i18n::t("check.database.ok", {{"path", base_.path() / "Tallywick" / "tallywick.db"}, {"fights", 0}, {"lines", 0}}));

    const fs::path garbage = base_.path() / "garbage.db";
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the checks open it.
    std::ofstream(garbage) << std::string(4096, 'x');
    EXPECT_EQ(to_string(check_database(garbage, real).level()), "error");
    EXPECT_EQ(to_string(check_roles(garbage, real).level()), "warning");
}

TEST_F(Diagnostics, SingleInstanceIsAWarningWhenAnotherHoldsTheLock) {
    // The check must not keep the lock after answering ok, or the child started next could not
    // take it.
    EXPECT_EQ(to_string(check_single_instance().level()), "ok");
    test::ChildProcess holder({TW_SHELL_CHILD, "hold"});
    // Waiting for this line orders the two processes: the check below must not run before the
    // child has the lock. Without it the rest proves nothing, so the test stops here.
    ASSERT_EQ(holder.read_line(), "held");
    const Check other = check_single_instance();
    EXPECT_EQ(to_string(other.level()), "warning");
    EXPECT_EQ(other.message, i18n::t("check.instance.other"));
    EXPECT_EQ(other.fix, i18n::t("check.instance.other_fix"));
}

TEST_F(Diagnostics, RunAllGivesSixResultsInOrderAndPassesTheInterfaceAndDatabase) {
    std::vector<std::optional<fs::path>> seen;
    const auto checks = run_all("eth0", fs::path("/x.db"),
                                probes(two_interfaces,
                                       [&](const std::optional<fs::path>& p) {
                                           seen.push_back(p);
                                           return DatabaseSummary{*p, 0, 0};
                                       },
                                       [&](const std::optional<fs::path>& p) {
                                           seen.push_back(p);
                                           return RolesSummary{};
                                       }));
    std::vector<std::string> names;
    for (const auto& c : checks) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"decoder", "capture", "interface", "database", "instance", "roles"}));
    // Index 2 is the interface check in the order asserted above. It is ok because "eth0" reached
    // it and is in the list.
    EXPECT_EQ(to_string(checks[2].level()), "ok");
    EXPECT_EQ(seen, (std::vector<std::optional<fs::path>>{fs::path("/x.db"), fs::path("/x.db")}));
}

// --- doctor

class Doctor : public Diagnostics {
protected:
    // Runs the command with uncoloured output into a temporary file and returns what it printed.
    // The exit status goes out through the reference, so one call gives both. db stands for the
    // --db option and is absent unless a test sets it.
    std::string run_doctor(const Probes& p, int& status, std::optional<std::string> db = std::nullopt) {
        std::FILE* file = std::tmpfile();
        const console::Printer out(file, false);
        status = doctor::run({db}, out, p);
        // Besides going back to the start, a positioning call is required by C between writing to
        // a stream and reading from it.
        std::rewind(file);
        std::string text;
        char buffer[4096];
        // fread gives a byte count and no terminator, so exactly got bytes are appended. The loop
        // ends at the first read that returns 0.
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
        std::fclose(file);
        return text;
    }
};

TEST_F(Doctor, ExitStatusIsOneExactlyWhenACheckFailsAsAnError) {
    config::Settings settings;
    settings.interface = "eth0";
    // The doctor takes the interface from the saved settings, not from an argument, so they have
    // to be saved before the run.
    config::save(settings);

    int status = -1;
    run_doctor(probes(two_interfaces), status);
    EXPECT_EQ(status, 0);

    // Only warnings: no interface chosen, roles unknown.
    config::save(config::Settings{});
    // Four fights and no names make the roles check a warning, and the settings just saved have no
    // interface, which is another. Neither may change the status from 0.
    run_doctor(probes(two_interfaces, nullptr, [](const std::optional<fs::path>&) { return RolesSummary{{}, 4}; }), status);
    EXPECT_EQ(status, 0);

    const std::string text = run_doctor(probes(no_driver), status);
    EXPECT_EQ(status, 1);
    // The fix goes on its own line, indented by seven spaces. The label is padded to four
    // characters plus a blank, as "OK   " and "FAIL " show.
    EXPECT_NE(text.find("FAIL " + i18n::t("check.capture.missing", {{"error", "no capture driver"}}) + "\n       " +
                        i18n::t("check.capture.fix_linux") + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Interface"), std::string::npos) << "no table without a capture layer";
}

TEST_F(Doctor, WithoutCaptureRightsItFailsWithTheSetcapLineNotOk) {
    config::save(config::Settings{});
    int status = -1;
    const std::string text = run_doctor(refusing(capture::CaptureCause::rights), status);
    EXPECT_EQ(status, 1);
    const std::string message = i18n::t("check.capture.rights", {{"interface", "eth0"}});
    EXPECT_NE(text.find("FAIL " + message + "\n"), std::string::npos) << text;
    // Listing still finds two interfaces in this setup. The ok line with that count must not
    // appear just because listing worked.
    EXPECT_EQ(text.find("OK   " + i18n::t("check.capture.ok", {{"count", 2}})), std::string::npos) << text;
    EXPECT_NE(text.find("sudo setcap cap_net_raw,cap_net_admin=eip " + fs::canonical("/proc/self/exe").string()),
              std::string::npos)
        << text;
    // Both lines of the fix are indented under the message.
    EXPECT_NE(text.find("\n       " + i18n::t("check.capture.rights_fix_package",
                                                {{"command", "sudo setcap cap_net_raw,cap_net_admin=eip /usr/bin/tallywick"}})),
              std::string::npos)
        << text;
}

TEST_F(Doctor, PrintsLabelsFixesAndTheInterfaceTable) {
    config::Settings settings;
    settings.interface = "wlan9";
    // A decoy: the run below is given another path, and the recorded calls show which one was
    // used.
    settings.database = (base_.path() / "ignored.db").string();
    config::save(settings);
    std::vector<std::optional<fs::path>> dbs;
    Probes p = probes(
        [] {
            // The description is 74 characters long. The table keeps the first 60, so "TAIL" must
            // not be printed.
            return std::vector<InterfaceInfo>{{"enp3s0", std::string(70, 'd') + "TAIL", "10.0.0.5"}, {"lo", "", "127.0.0.1"}};
        },
        [&](const std::optional<fs::path>& db) {
            dbs.push_back(db);
            return DatabaseSummary{"/d.db", 1, 2};
        });
    int status = -1;
    const std::string text = run_doctor(p, status, "/given.db");
    EXPECT_EQ(status, 1) << "the configured interface does not exist";
    EXPECT_EQ(dbs, (std::vector<std::optional<fs::path>>{fs::path("/given.db")})) << "--db, never the settings' database";

    const std::string expected_tail = "FAIL " + i18n::t("check.interface.missing", {{"name", "wlan9"}}) + "\n" +
                                      "       " + i18n::t("check.interface.missing_fix") + "\n" +
                                      "OK   " + i18n::t("check.database.ok", {{"path", "/d.db"}, {"fights", 1}, {"lines", 2}}) +
                                      "\n" + "OK   " + i18n::t("check.instance.ok") + "\n" + "OK   " +
                                      i18n::t("check.roles.ok", {{"names", "Arno, Zoé"}}) + "\n" +
                                      "Interface  IP         Description\n"
                                      "enp3s0     10.0.0.5   " + std::string(60, 'd') + "\n" +
                                      "lo         127.0.0.1\n";
    // The sizes are unsigned. If the output were shorter than the tail, the subtraction below
    // would wrap round and substr would throw.
    ASSERT_GE(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);

    const console::Printer colour(stdout, true);
    // The last field makes this a non-fatal failure, hence the yellow WARN. The fix and the URL
    // each get their own dimmed, indented line.
    EXPECT_EQ(doctor::format_check({"x", false, "m", "do this", "https://a", false}, colour),
              "\x1b[33mWARN\x1b[0m m\n       \x1b[2mdo this\x1b[0m\n       \x1b[2mhttps://a\x1b[0m\n");
    // The padding to four characters is inside the colour codes, so messages line up under FAIL
    // and WARN.
    EXPECT_EQ(doctor::format_check({"x", true, "m"}, colour), "\x1b[32mOK  \x1b[0m m\n");
    EXPECT_EQ(doctor::format_check({"x", false, "m"}, colour), "\x1b[31mFAIL\x1b[0m m\n");
}

// A real database of a few hundred fights, its pages written to the file.
fs::path filled_database(const fs::path& path) {
    storage::Store store(path);
    const auto session = store.start_session("evening");
    // 300 fights with 8 fighters and one loot entry each give the 300 fights and 2400 lines the
    // damage test expects. Changing a loop bound or the loot means changing those numbers.
    for (int i = 0; i < 300; ++i) {
        recognition::FightRecord record;
        record.source_client = "pc-1";
        record.ended_at = 1700000000.0 + i;
        for (int f = 0; f < 8; ++f) {
            recognition::FighterResult fighter;
            fighter.fighter_id = 5300000000 + f;
            fighter.name = "Fighter" + std::to_string(f);
            fighter.kamas = 100 + i;
            // Item numbers repeat after 50 but differ within a fight: for i = 49 and f = 3, 52 %
            // 50 is 2, so the item is 1002 with a quantity of 4.
            fighter.loot = {{1000 + (i + f) % 50, 1 + f}};
            fighter.is_player = true;
            record.fighters.push_back(fighter);
        }
        store.add_fight(record, session);
    }
    // damage_a_page measures and overwrites the main file directly, so rows still waiting in the
    // log would leave that file too small or hide the damage.
    store.close();  // the last connection's close moves the write-ahead log into the file
    return path;
}

// Writes garbage over one page in the middle of the file, as a failing disk or a bad copy would.
void damage_a_page(const fs::path& path) {
    constexpr std::uintmax_t PAGE = 4096;
    const std::uintmax_t pages = fs::file_size(path) / PAGE;
    // With at least 11 pages the damaged one has index 5 or higher, so the first page, which holds
    // SQLite's header, stays whole. Otherwise the file would be refused as not being a database at
    // all, which is another test.
    ASSERT_GT(pages, 10u);
    // Opening for both reading and writing keeps the existing content; writing alone would empty
    // the file first.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // The division drops the remainder before the multiplication, so the offset is on a page
    // boundary: 101 pages give 50 * 4096 = 204800.
    file.seekp(static_cast<std::streamoff>(pages / 2 * PAGE));
    const std::string garbage(PAGE, '\xa5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST_F(Doctor, ADamagedDatabaseIsNamedAndSaidDamagedAGoodOneOk) {
    Probes real = default_probes();
    // Only the listing is replaced; the other probes stay real, so the capture result still
    // depends on the machine.
    real.interfaces = two_interfaces;
    const fs::path good = filled_database(base_.path() / "good.db");
    const fs::path bad = filled_database(base_.path() / "bad.db");
    damage_a_page(bad);

    const Check ok = check_database(good, real);
    EXPECT_EQ(to_string(ok.level()), "ok") << ok.message;
    EXPECT_EQ(ok.message, i18n::t("check.database.ok", {{"path", good}, {"fights", 300}, {"lines", 2400}}));

    const Check damaged = check_database(bad, real);
    EXPECT_EQ(to_string(damaged.level()), "error");
    // The path, then the first lines of SQLite's report (whose wording is SQLite's).
    const std::string opening = i18n::t("check.database.damaged", {{"path", bad}, {"error", ""}});
    EXPECT_EQ(damaged.message.rfind(opening, 0), 0u) << damaged.message;
    // The message has to be longer than its fixed opening, which shows that SQLite's findings were
    // added to it.
    EXPECT_GT(damaged.message.size(), opening.size()) << "the check's findings are shown";
    EXPECT_NE(damaged.message.find(bad.string()), std::string::npos);
    EXPECT_EQ(damaged.fix, i18n::t("check.database.damaged_fix"));

    int status = -1;
    // The status is not compared for the good file, since a missing capture right would make it 1
    // as well. For the damaged file 1 is certain.
    const std::string good_text = run_doctor(real, status, good.string());
    EXPECT_NE(good_text.find("OK   " + ok.message + "\n"), std::string::npos) << good_text;
    const std::string bad_text = run_doctor(real, status, bad.string());
    EXPECT_EQ(status, 1);
    EXPECT_NE(bad_text.find("FAIL " + damaged.message + "\n       " + *damaged.fix + "\n"), std::string::npos) << bad_text;
}

TEST_F(Diagnostics, AFileThatIsNotADatabaseIsDamagedAndAFolderCannotBeOpened) {
    const Probes real = default_probes();
    const fs::path garbage = base_.path() / "garbage.db";
    std::ofstream(garbage) << std::string(4096, 'x');
    const Check not_a_database = check_database(garbage, real);
    EXPECT_EQ(to_string(not_a_database.level()), "error");
    // Here SQLite refuses the file on opening or first read, so the error text is one known phrase
    // and the whole message can be compared. The fix is the same as for a damaged page.
    EXPECT_EQ(not_a_database.message,
              i18n::t("check.database.damaged", {{"path", garbage}, {"error", "file is not a database"}}));
    EXPECT_EQ(not_a_database.fix, i18n::t("check.database.damaged_fix"));

    const fs::path folder = base_.path() / "folder.db";
    // The path exists but is a folder, so there is no content to call damaged. The check must tell
    // this apart and give the advice for a path that cannot be opened.
    fs::create_directories(folder);
    const Check folder_check = check_database(folder, real);
    EXPECT_EQ(to_string(folder_check.level()), "error");
    EXPECT_EQ(folder_check.message,
              i18n::t("check.database.unopenable", {{"path", folder}, {"error", "unable to open database file"}}));
    EXPECT_EQ(folder_check.fix, i18n::t("check.database.unopenable_fix"));
}

}  // namespace
}  // namespace tallywick::diagnostics
