/*
 * Covers the thread wrapper's whole life: naming, running a body that receives a stop token,
 * reporting an escaped exception, and the ways of ending it by destructor, move assignment or a
 * timed join. Bodies that wait on a stop token end when asked; one ignores the token to show what
 * happens when the join times out. Results come back through promises, atomics or captured log
 * text.
 */
#include "tallywick/common/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tallywick/common/log.h"

namespace tallywick::common {
namespace {

using namespace std::chrono_literals;

TEST(NamedThread, NamesTheThreadForTheProgramAndTheSystem) {
    const struct {
        std::string name;
        std::string system_name;
    } cases[] = {
        {"capture", "capture"}, {"item-name-resolver", "item-name-resol"},  // the system keeps 15 bytes
    };
    for (const auto& c : cases) {
        std::promise<std::pair<std::string, std::string>> seen;
        // Capturing the promise by reference works because it is declared first, so the thread
        // object is destroyed, and its body waited for, before the promise goes away.
        NamedThread thread(c.name, [&seen](std::stop_token) {
            char system_name[16] = {};
            ::pthread_getname_np(::pthread_self(), system_name, sizeof system_name);
            seen.set_value({current_thread_name(), system_name});
        });
        // Blocks until the body has reported both names, so neither is read too early.
        const auto [program_name, system_name] = seen.get_future().get();
        EXPECT_EQ(program_name, c.name);
        EXPECT_EQ(system_name, c.system_name);
        EXPECT_EQ(thread.name(), c.name);
    }
}

TEST(NamedThread, OtherThreadsAreUnknownAndTheMainThreadIsNamed) {
    EXPECT_EQ(current_thread_name(), "MainThread");  // GoogleTest runs tests on the initial thread
    std::string name;
    // A plain std::thread registers no name, hence the "?". The join makes reading the string
    // afterwards free of a race.
    std::thread([&name] { name = current_thread_name(); }).join();
    EXPECT_EQ(name, "?");
}

TEST(NamedThread, AnExceptionEscapingTheBodyIsLoggedAndEndsTheThread) {
    // A standard exception is described by its type and message; any other thrown value has no
    // message, so just its type appears.
    const struct {
        std::function<void()> thrower;
        std::string description;
    } cases[] = {
        {[] { throw std::runtime_error("boom"); }, "std::runtime_error: boom"},
        {[] { throw 42; }, "int"},
    };
    for (const auto& c : cases) {
        std::ostringstream captured;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
        sink->set_formatter(std::make_unique<log::LineFormatter>());
        log::set_outputs({sink});

        NamedThread thread("pack-alerts", [thrower = c.thrower](std::stop_token) { thrower(); });
        // The report is written on the other thread, so it must have ended before the captured
        // text is read.
        EXPECT_TRUE(thread.join_for(STOP_TIMEOUT));
        EXPECT_TRUE(thread.finished());
        // Detaches the sink while the stream it writes to still exists; both are local to this
        // iteration.
        log::set_outputs({});

        EXPECT_NE(captured.str().find(" CRITICAL tallywick: Unhandled exception in thread pack-alerts\n" +
                                      c.description + "\n"),
                  std::string::npos)
            << captured.str();
    }
}

TEST(NamedThread, StopRequestReachesTheBodyAndTheDestructorJoins) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    {
        NamedThread thread("waiter", [stopped](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            // The predicate is constantly false, so spurious wake-ups go back to waiting and a
            // stop request is the one way out.
            never.wait(lock, stop, [] { return false; });
            *stopped = stop.stop_requested();
        });
        // Holds however the threads are scheduled, because nothing has requested a stop yet.
        EXPECT_FALSE(thread.finished());
    }
    // The flag is set as the body's last step, so seeing it here means the destructor requested
    // the stop and then waited.
    EXPECT_TRUE(*stopped);
}

TEST(NamedThread, MoveAssignmentStopsTheThreadHeldBefore) {
    auto first_stopped = std::make_shared<std::atomic<bool>>(false);
    NamedThread thread("first", [first_stopped](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait(lock, stop, [] { return false; });
        *first_stopped = true;
    });
    thread = NamedThread("second", [](std::stop_token) {});
    // Checked right after the assignment with no wait of its own, so the assignment must have
    // stopped and joined the first thread already.
    EXPECT_TRUE(*first_stopped);
    EXPECT_EQ(thread.name(), "second");
    EXPECT_TRUE(thread.join_for(STOP_TIMEOUT));
}

TEST(NamedThread, JoinForGivesUpOnABodyThatIgnoresStopAndDetachesIt) {
    // Shared ownership: the body outlives the NamedThread once it is detached.
    auto release = std::make_shared<std::latch>(1);
    NamedThread thread("stubborn", [release](std::stop_token) { release->wait(); });
    thread.request_stop();
    // The body is stuck on the latch, so the 20 ms run out. Afterwards the object is no longer
    // joinable, though the body is still running and finished() stays false.
    EXPECT_FALSE(thread.join_for(20ms));
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(thread.finished());
    // Lets the detached body return; it has to come after the checks above, which rely on the body
    // still waiting.
    release->count_down();
}

}  // namespace
}  // namespace tallywick::common
