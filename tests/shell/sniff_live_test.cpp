// `tallywick sniff` on the loopback interface while the traffic generator plays an evening over real
// sockets on 127.0.0.1:5555: the fights it prints are the generator's fights.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tallywick/shell/sniff.h"
#include "trafficgen/trafficgen.h"

extern char** environ;

namespace tallywick::sniff {
namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child start_sniff() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {TALLYWICK_BINARY, "sniff", "-i", "lo", "--fights", nullptr};
    Child child;
    if (posix_spawn(&child.pid, TALLYWICK_BINARY, &actions, nullptr, const_cast<char**>(argv), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    child.out = fds[0];
    return child;
}

// Reads until `needle` shows up, the stream ends or the deadline passes.
bool read_until(int fd, std::string& text, const std::string& needle, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 200000};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return text.find(needle) != std::string::npos;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text.find(needle) != std::string::npos;
}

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

    Child child = start_sniff();
    ASSERT_GT(child.pid, 0);
    std::string output;
    if (!read_until(child.out, output, "(Ctrl+C to stop)", std::chrono::seconds(20))) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        FAIL() << "sniff did not start: " << output;
    }
    // Give the capture a moment to open after the banner; refusals end the process with an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int status = 0;
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
        read_until(child.out, output, "\x01", std::chrono::seconds(2));
        close(child.out);
        GTEST_SKIP() << "live capture on lo is refused here: " << output;
    }

    trafficgen::SendOptions so;
    so.port = 5555;
    so.speed = 1e6;
    try {
        trafficgen::send_scenario(s, so);
    } catch (const std::exception& e) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        close(child.out);
        GTEST_SKIP() << "127.0.0.1:5555 is not available: " << e.what();
    }
    const std::string expected = expected_fights(s);
    // Every fight is printed once its result has been captured; then Ctrl+C.
    const std::string last_header = expected.substr(expected.rfind("FIGHT"));
    read_until(child.out, output, last_header.substr(0, last_header.find('\n')), std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child.pid, SIGINT);
    read_until(child.out, output, "'streams': ", std::chrono::seconds(20));
    read_until(child.out, output, "}\n", std::chrono::seconds(5));
    waitpid(child.pid, &status, 0);
    close(child.out);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(fight_lines(output), expected) << output;
    EXPECT_NE(output.find("Listening on lo (Ctrl+C to stop)\u2026"), std::string::npos);
    EXPECT_NE(output.find("\n{'packets': "), std::string::npos) << output;
    EXPECT_EQ(output.find("<- "), std::string::npos);  // --fights: no message lines
}

}  // namespace
}  // namespace tallywick::sniff
