// `tallywick sniff` on the loopback interface while the traffic generator plays an evening over real
// sockets on 127.0.0.1:5555: the fights it prints are the generator's fights.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "tallywick/shell/sniff.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::sniff {
namespace {

using namespace std::chrono_literals;

std::string expected_fights(const trafficgen::Scenario& s) {
    const console::Printer plain(stdout, false);
    std::string out;
    for (const auto& truth : s.fights) {
        recognition::FightRecord r;
        r.duration_s = truth.duration_s;
        r.monsters = truth.monsters;
        for (const auto& t : truth.fighters) {
            recognition::FighterResult f;
            f.fighter_id = t.fighter_id;
            f.is_player = t.is_player;
            f.name = t.name;
            f.kamas = t.kamas;
            for (const auto& [gid, qty] : t.loot) f.loot.push_back({gid, qty});
            r.fighters.push_back(std::move(f));
        }
        out += format_fight(r, plain);
    }
    return out;
}

std::string fight_lines(const std::string& output) {
    std::string out;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.rfind("FIGHT", 0) == 0 || line.rfind("       ", 0) == 0) out += line + "\n";
        start = end + 1;
    }
    return out;
}

TEST(SniffLive, PrintsTheFightsPlayedOnLoopback) {
    trafficgen::Options o;
    o.seed = 11;
    o.fights = 4;
    o.clients = 1;
    o.noise = 0.3;
    const trafficgen::Scenario s = trafficgen::generate(o);

    test::ChildProcess::Options merged;
    merged.merge_stderr = true;
    test::ChildProcess child({TALLYWICK_BINARY, "sniff", "-i", "lo", "--fights"}, merged);
    std::string output;
    if (!child.read_until(output, "(Ctrl+C to stop)", 20s)) FAIL() << "sniff did not start: " << output;
    // Give the capture a moment to open after the banner; refusals end the process with an error.
    std::this_thread::sleep_for(700ms);
    if (child.try_wait()) {
        output += child.read_all();
        GTEST_SKIP() << "live capture on lo is refused here: " << output;
    }

    trafficgen::SendOptions so;
    so.port = 5555;
    so.speed = 1e6;
    try {
        trafficgen::send_scenario(s, so);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "127.0.0.1:5555 is not available: " << e.what();
    }
    const std::string expected = expected_fights(s);
    // Every fight is printed once its result has been captured; then Ctrl+C.
    const std::string last_header = expected.substr(expected.rfind("FIGHT"));
    child.read_until(output, last_header.substr(0, last_header.find('\n')), 20s);
    std::this_thread::sleep_for(300ms);
    child.kill(SIGINT);
    child.read_until(output, "'streams': ", 20s);
    child.read_until(output, "}\n", 5s);
    const int status = child.wait();

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(fight_lines(output), expected) << output;
    EXPECT_NE(output.find("Listening on lo (Ctrl+C to stop)\u2026"), std::string::npos);
    EXPECT_NE(output.find("\n{'packets': "), std::string::npos) << output;
    EXPECT_EQ(output.find("<- "), std::string::npos);  // --fights: no message lines
}

// A service manager's SIGTERM, or the SIGHUP of a closed terminal, ends sniff as Ctrl+C does: the
// capture stops, the counters are printed, the status is 0.
TEST(SniffLive, TermAndHangUpStopItAsCtrlCDoes) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        test::ChildProcess::Options merged;
        merged.merge_stderr = true;
        test::ChildProcess child({TALLYWICK_BINARY, "sniff", "-i", "lo", "--fights"}, merged);
        std::string output;
        if (!child.read_until(output, "(Ctrl+C to stop)", 20s)) FAIL() << "sniff did not start: " << output;
        std::this_thread::sleep_for(700ms);
        if (child.try_wait()) {
            output += child.read_all();
            GTEST_SKIP() << "live capture on lo is refused here: " << output;
        }
        child.kill(signal);
        output += child.read_all();
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("\n{'packets': "), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace tallywick::sniff
