/*
 * Tests logging from configuration to the bytes on disk: configure() sets up the outputs, records
 * go in through log::get(), and the tests read the file or captured standard error back. They
 * cover the line format, level filtering, rotation, the fallback to standard error and crash
 * records. Outputs and level are shared by the whole process, so the fixture resets them after
 * each of its tests.
 */
#include "tallywick/shell/logging_setup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "scoped_env.h"
#include "tallywick/common/log.h"
#include "tallywick_test/temp_dir.h"

namespace fs = std::filesystem;

namespace tallywick::logging_setup {
namespace {

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// in the caller. Binary mode keeps the bytes as written.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

class LoggingSetup : public testing::Test {
protected:
    // The body runs before the members are destroyed, so the outputs are replaced while the
    // temporary folder still exists. The level is reset because a verbose run would otherwise
    // affect later tests.
    ~LoggingSetup() override {
        log::set_outputs({});
        log::set_level(spdlog::level::info);
    }

    std::string logged() {
        log::flush();
        return read_text(log_file());
    }

    test::TempDir dir_;
    // Must stay below dir_, whose path it reads while being constructed.
    test::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
};

TEST_F(LoggingSetup, TheLogFileIsInTheLogsFolder) {
    EXPECT_EQ(log_file(), dir_.path() / "Tallywick" / "logs" / "tallywick.log");
}

TEST_F(LoggingSetup, AnInfoRecordIsOneLineOfDateTimeLevelNameAndMessage) {
    configure();
    log::get("store")->info("Opened {}", "tallywick.db");
    const std::string text = logged();
    const std::string shape = "0000-00-00 00:00:00";  // 0 stands for any digit
    // Guards the indexing in the loop: the text must be longer than the 19 characters of the
    // shape.
    ASSERT_GT(text.size(), shape.size()) << text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        EXPECT_TRUE(shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                    : text[i] == shape[i])
            << text;
    }
    // The level is padded to seven characters and followed by a space, so INFO has four spaces
    // after it and WARNING one. Comparing the whole rest also proves that configure() wrote no
    // record of its own.
    EXPECT_EQ(text.substr(shape.size()), " INFO    tallywick.store: Opened tallywick.db\n");
}

TEST_F(LoggingSetup, AnInfoRecordIsInTheFileBeforeAnyFlush) {
    configure();
    log::get("store")->info("written at once");
    // Read behind the logger's back: nothing is flushed or closed first.
    EXPECT_NE(read_text(log_file()).find("INFO    tallywick.store: written at once\n"), std::string::npos);
}

TEST_F(LoggingSetup, VerboseAddsDebugButNeverHttpChatter) {
    for (const bool verbose : {false, true}) {
        configure(verbose);
        // The run's name goes into each message, so that text left from the quiet run cannot be
        // counted for the verbose one.
        const std::string run = verbose ? "verbose" : "quiet";
        log::get("service")->debug("debug in the {} run", run);
        log::get("http")->info("http info in the {} run", run);
        log::get("http")->warn("http warning in the {} run", run);
        const std::string text = logged();
        EXPECT_EQ(count(text, "debug in the " + run), verbose ? 1u : 0u);
        // Searched without the run's name, so this covers both runs: verbose lowers the threshold
        // for "service" but not for "http".
        EXPECT_EQ(count(text, "http info"), 0u);
        EXPECT_EQ(count(text, "http warning in the " + run), 1u);
    }
}

TEST_F(LoggingSetup, ConfiguringTwiceLeavesOneFileAndAtMostOneConsoleOutput) {
    testing::internal::CaptureStderr();
    configure();
    configure();
    log::get("store")->warn("once only");
    log::flush();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(logged(), "once only"), 1u);
    // The console copy may be absent; only a duplicate is an error.
    EXPECT_LE(count(console, "once only"), 1u);
}

TEST_F(LoggingSetup, RotationKeepsThreeBackupsBelowTheSizeLimit) {
    testing::internal::CaptureStderr();  // the console copy of 9 MB is noise here
    configure();
    const auto logger = log::get("bench");
    const std::string filler(1000, 'x');
    // A record takes 1053 bytes: 45 up to the message, 6 digits, a space, 1000 filler characters
    // and a newline. The total therefore exceeds four full files, which forces a fourth rotation
    // and makes the oldest backup drop out.
    for (int record = 0; record < 4 * static_cast<int>(MAX_BYTES / 1000) + 500; ++record) {
        logger->info("{:06} {}", record, filler);
    }
    log::flush();
    testing::internal::GetCapturedStderr();

    const fs::path base = log_file();
    auto first_record = [](const fs::path& file) {
        const std::string text = read_text(file);
        // The colons in the time are followed by digits, so the first ": " is the one after the
        // logger name, right before the six-digit record number.
        return std::stoi(text.substr(text.find(": ") + 2, 6));
    };
    auto last_record = [](const fs::path& file) {
        const std::string text = read_text(file);
        // The filler contains no ": ", so the last one in the file belongs to the last record.
        const auto start = text.rfind(": ", text.size() - 2);
        return std::stoi(text.substr(start + 2, 6));
    };
    // Ordered from oldest to newest, since a higher suffix means an older backup; the boundary
    // check below relies on it.
    const fs::path files[] = {base.string() + ".3", base.string() + ".2", base.string() + ".1", base};
    for (const fs::path& file : files) {
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        EXPECT_LT(fs::file_size(file), MAX_BYTES) << file;
    }
    EXPECT_FALSE(fs::exists(base.string() + ".4"));
    // Oldest to newest without a lost record at any boundary.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(last_record(files[i]) + 1, first_record(files[i + 1])) << files[i];
}

TEST_F(LoggingSetup, AnUnwritableLogFolderFallsBackToStandardErrorAndSaysSoOnce) {
    fs::create_directories(dir_.path() / "Tallywick");
    std::ofstream(dir_.path() / "Tallywick" / "logs") << "a file where the folder should be";
    // configure() itself throws; only configure_or_fall_back() turns the failure into a false
    // result.
    EXPECT_ANY_THROW(configure());

    testing::internal::CaptureStderr();
    EXPECT_FALSE(configure_or_fall_back());
    // The second attempt fails as well but must not repeat the warning, hence the counts of one
    // below.
    EXPECT_FALSE(configure_or_fall_back());
    log::get("store")->info("still logged");
    log::flush();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(console, "Cannot write the log file ("), 1u) << console;
    EXPECT_EQ(count(console, "logging to standard error only"), 1u) << console;
    EXPECT_EQ(count(console, "INFO    tallywick.store: still logged"), 1u) << console;
    ASSERT_TRUE(file_logging_failure().has_value());
    EXPECT_NE(file_logging_failure()->find("logs"), std::string::npos) << *file_logging_failure();

    // Once the folder can be made, the file is written again and the failure is gone.
    fs::remove(dir_.path() / "Tallywick" / "logs");
    // A past failure does not stick: the file is tried again, and success clears the stored
    // reason.
    EXPECT_TRUE(configure_or_fall_back());
    EXPECT_FALSE(file_logging_failure().has_value());
    log::get("store")->info("back in the file");
    EXPECT_EQ(count(logged(), "back in the file"), 1u);
}

TEST(RotatingFileSink, ASingleOversizedRecordDoesNotRotateAnEmptyFile) {
    test::TempDir dir;
    const fs::path path = dir.path() / "small.log";
    // The limit is 10 bytes with 3 backups. The first record exceeds it but goes into the empty
    // file, as rotating would only make an empty backup; the second finds the file filled and
    // moves it to ".1".
    auto sink = std::make_shared<RotatingFileSink>(path, 10, 3);
    sink->set_formatter(std::make_unique<log::LineFormatter>());
    spdlog::logger logger("tallywick.small", sink);

    logger.info("first record, longer than the limit");
    logger.flush();
    EXPECT_FALSE(fs::exists(path.string() + ".1"));

    logger.info("second record");
    logger.flush();
    EXPECT_NE(read_text(path.string() + ".1").find("first record"), std::string::npos);
    EXPECT_NE(read_text(path).find("second record"), std::string::npos);
}

TEST_F(LoggingSetup, AnExceptionReachingTerminateIsLoggedAsACrash) {
    const struct {
        std::function<void()> crash;
        std::string expected;
    } cases[] = {
        {[]() noexcept { std::rethrow_exception(std::make_exception_ptr(std::runtime_error("main"))); },
         "CRITICAL tallywick: Unhandled exception\nstd::runtime_error: main\n"},
        {[] { std::thread([] { throw std::runtime_error("other"); }).join(); },
         "CRITICAL tallywick: Unhandled exception in thread ?\nstd::runtime_error: other\n"},
    };
    for (const auto& c : cases) {
        std::string pattern;  // the text as a regular expression
        for (const char ch : c.expected) {
            // EXPECT_DEATH matches a regular expression, so special characters are escaped:
            // "thread ?" becomes "thread \?".
            if (std::string_view(".?*+()[]{}|^$\\").find(ch) != std::string_view::npos) pattern += '\\';
            pattern += ch;
        }
        // The statement runs in a child process, so the handlers and the crash stay out of this
        // one.
        EXPECT_DEATH(
            {
                configure();
                install_crash_handlers();
                c.crash();
            },
            pattern);
        // The child wrote this file, so the record must have reached it before the child died; a
        // flush here cannot help.
        EXPECT_NE(logged().find(c.expected), std::string::npos) << logged();
    }
}

}  // namespace
}  // namespace tallywick::logging_setup
