/*
 * Checks the logging layer on top of spdlog: logger naming, the line format, and the outputs and
 * level shared by all loggers. Formatting is tested directly on hand-made messages, while routing
 * is tested by swapping the process-wide outputs for a string. Because that state is global, tests
 * which change it put it back through CapturedLog, and the start-up defaults are examined in a
 * separate process.
 */
#include "tallywick/common/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

namespace tallywick::log {
namespace {

// Runs the formatter alone, with no logger or sink involved, so the result doesn't depend on the
// configured outputs or level.
std::string format_line(spdlog::level::level_enum level, std::string_view logger, std::string_view message,
                        std::chrono::system_clock::time_point when = std::chrono::system_clock::now()) {
    spdlog::details::log_msg msg(spdlog::source_loc{}, logger, level, message);
    // The message stamps itself with the current time when built, so the wanted time has to be set
    // afterwards.
    msg.time = when;
    spdlog::memory_buf_t out;
    LineFormatter().format(msg, out);
    return std::string(out.data(), out.size());
}

// Routes every logger to a string for the test's lifetime.
class CapturedLog {
public:
    CapturedLog() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_formatter(std::make_unique<LineFormatter>());
        set_outputs({sink});
    }
    // The sink refers to stream_, so it is taken out of use here, before the members are
    // destroyed. The level is reset too, since a test may have changed it for every logger.
    ~CapturedLog() {
        set_outputs({});
        set_level(spdlog::level::info);
    }
    std::string text() {
        // Pushes out anything still buffered before the string is read.
        flush();
        return stream_.str();
    }

private:
    std::ostringstream stream_;
};

TEST(Log, LoggersAreNamedBelowTallywickAndShared) {
    EXPECT_EQ(get("store")->name(), "tallywick.store");
    EXPECT_EQ(get("gui.app")->name(), "tallywick.gui.app");
    EXPECT_EQ(get("")->name(), "tallywick");
    // Compares the loggers themselves, not their names: asking twice gives the same one.
    EXPECT_EQ(get("store"), get("store"));
    EXPECT_NE(get("store"), get("config"));
}

// Shorter names are filled up to seven characters, so INFO gets three extra spaces. CRITICAL has
// eight and is neither cut nor padded, which moves its logger name one column right. Trace is
// printed as DEBUG.
TEST(LineFormatter, PadsLevelNamesToSevenCharacters) {
    const struct {
        spdlog::level::level_enum level;
        std::string expected_tail;
    } cases[] = {
        {spdlog::level::trace, " DEBUG   tallywick.store: hi\n"},
        {spdlog::level::debug, " DEBUG   tallywick.store: hi\n"},
        {spdlog::level::info, " INFO    tallywick.store: hi\n"},
        {spdlog::level::warn, " WARNING tallywick.store: hi\n"},
        {spdlog::level::err, " ERROR   tallywick.store: hi\n"},
        {spdlog::level::critical, " CRITICAL tallywick.store: hi\n"},
    };
    for (const auto& c : cases) {
        const std::string line = format_line(c.level, "tallywick.store", "hi");
        // The date, a space and the time take 10 + 1 + 8 = 19 characters. Asserting the length
        // first matters because substr throws when the start lies past the end.
        ASSERT_GE(line.size(), 19 + c.expected_tail.size());
        EXPECT_EQ(line.substr(19), c.expected_tail) << line;
    }
}

TEST(LineFormatter, StartsWithLocalDateAndTime) {
    const std::time_t when = 1714590187;  // a fixed instant; its local rendering depends on TZ
    std::tm local{};
    ::localtime_r(&when, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);

    // One formatter serves both passes; a new one each time would have nothing cached.
    LineFormatter formatter;
    for (int repeat = 0; repeat < 2; ++repeat) {  // the second pass goes through the cached second
        spdlog::details::log_msg msg(spdlog::source_loc{}, "tallywick", spdlog::level::info, "x");
        // The second message is 400 ms later but within the same second, so both lines must be
        // identical.
        msg.time = std::chrono::system_clock::from_time_t(when) + std::chrono::milliseconds(400 * repeat);
        spdlog::memory_buf_t out;
        formatter.format(msg, out);
        EXPECT_EQ(std::string(out.data(), out.size()), std::string(expected) + " INFO    tallywick: x\n");
    }
}

TEST(Log, OutputsSetLaterReachLoggersCreatedBefore) {
    // Fetched before the outputs change, so the logger has to follow the switch rather than keep
    // the outputs it was created with.
    const auto early = get("early");
    CapturedLog log;
    early->info("after the switch");
    EXPECT_NE(log.text().find("INFO    tallywick.early: after the switch\n"), std::string::npos);
}

TEST(Log, LevelAppliesToPresentAndFutureLoggersButHttpStaysAtWarning) {
    CapturedLog log;
    const auto present = get("present");
    const auto http = get("http");
    // Placed between the two get calls so that one logger exists already and the other has to pick
    // the level up on creation.
    set_level(spdlog::level::debug);
    const auto future = get("future");

    present->debug("present debug");
    future->debug("future debug");
    http->info("http info");
    http->warn("http warning");

    const std::string text = log.text();
    EXPECT_NE(text.find("tallywick.present: present debug"), std::string::npos);
    EXPECT_NE(text.find("tallywick.future: future debug"), std::string::npos);
    EXPECT_EQ(text.find("http info"), std::string::npos);
    EXPECT_NE(text.find("WARNING tallywick.http: http warning"), std::string::npos);
    // Lowering the general level to debug leaves this logger's own threshold where it was.
    EXPECT_EQ(http->level(), spdlog::level::warn);
}

TEST(LogDeathTest, BeforeConfigurationOnlyWarningsReachStandardError) {
    // A fresh process, so no earlier test has replaced the outputs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so a printed "quiet" line would make the match fail as
    // surely as a missing "loud" one.
    EXPECT_EXIT(
        {
            get("probe")->info("quiet");
            get("probe")->warn("loud");
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} WARNING tallywick\\.probe: loud\n$");
}

}  // namespace
}  // namespace tallywick::log
