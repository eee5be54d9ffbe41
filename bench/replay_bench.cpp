// `tallywick replay` of a large generated evening into a database on disk, through the real binary,
// against the capture spine alone on the same file: fights stored per second and the child's peak
// memory. DofusDB is a closed local port and the data folder a scratch folder, so nothing leaves the
// machine and nothing of the user's is touched.
//   replay_bench DIR [FIGHTS]
//   replay_bench generate FILE FIGHTS   (run by the above) writes the capture, prints the truth's fight count
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tallywick/capture/capture.h"
#include "tallywick/recognition/fight_tracker.h"
#include "trafficgen/trafficgen.h"

using namespace tallywick;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
    double seconds = 0;
    long peak_kb = 0;  // the child's own maximum resident set, from wait4
    int status = -1;
    std::string output;
};

// Runs the program to its end with its output on a pipe. The peak memory is the child's own only
// because this process stays small: a child started with posix_spawn shares this process's memory until
// exec, and the kernel counts this process's peak in the child's.
Run run(std::vector<std::string> args, std::vector<std::string> env_text) {
    std::vector<char*> argv, env;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    Run result;
    pid_t pid = -1;
    const double t0 = now();
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            result.output.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(fds[0]);
    rusage usage{};
    while (::wait4(pid, &result.status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = now() - t0;
    result.peak_kb = usage.ru_maxrss;
    return result;
}

bool succeeded(const Run& r) {
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// The evening of the tracker benchmark.
int generate(const std::string& capture, int fights) {
    trafficgen::Options o;
    o.seed = 99;
    o.fights = fights;
    o.clients = 2;
    o.noise = 4.0;
    const trafficgen::Scenario s = trafficgen::generate(o);
    trafficgen::write_pcap(s, capture);
    std::printf("%zu\n", s.fights.size());
    return 0;
}

void remove_database(const std::string& db) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "generate") return generate(argv[2], std::atoi(argv[3]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: replay_bench DIR [FIGHTS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string capture = dir + "/replay-evening.pcap";
    const std::string db = dir + "/replay-bench.db";
    const Run generated = run({"/proc/self/exe", "generate", capture, argc > 2 ? argv[2] : "3000"}, {});
    if (!succeeded(generated)) {
        std::fprintf(stderr, "generating the capture failed:\n%s\n", generated.output.c_str());
        return 1;
    }
    const long truth = std::stol(generated.output);
    const double mb = static_cast<double>(std::filesystem::file_size(capture)) / 1e6;
    const std::vector<std::string> env = {"LOCALAPPDATA=" + dir, "HOME=" + dir,
                                          "TALLYWICK_DOFUSDB_URL=http://127.0.0.1:9", "PATH=/usr/bin:/bin"};

    double best_spine = 1e9, best_tracker = 1e9;
    std::uint64_t messages = 0;
    Run best;
    best.seconds = 1e9;
    long peak_kb = 0;
    double db_mb = 0;
    for (int round = 0; round < 3; ++round) {
        std::uint64_t count = 0;
        const double t0 = now();
        capture::replay_pcap(
            capture, [&count](const capture::CapturedMessage& m) { count += !m.envelope.payload.empty(); });
        best_spine = std::min(best_spine, now() - t0);
        messages = count;

        // One pass of spine and tracker: what a replay costs at the least, before storing anything.
        const double t1 = now();
        recognition::FightTracker tracker([](const recognition::FightRecord&) {});
        capture::replay_pcap(capture, [&tracker](const capture::CapturedMessage& m) { tracker.handle(m); });
        best_tracker = std::min(best_tracker, now() - t1);

        remove_database(db);
        const Run replayed = run({TALLYWICK_BINARY, "replay", capture, "--db", db}, env);
        if (!succeeded(replayed)) {
            std::fprintf(stderr, "replay failed:\n%s\n", replayed.output.c_str());
            return 1;
        }
        if (replayed.seconds < best.seconds) best = replayed;
        peak_kb = std::max(peak_kb, replayed.peak_kb);
        db_mb = static_cast<double>(std::filesystem::file_size(db)) / 1e6;
    }
    remove_database(db);
    std::filesystem::remove(capture);

    std::smatch found;
    const std::regex ingested(R"((\d+) fights ingested, (\d+) already known)");
    if (!std::regex_search(best.output, found, ingested)) {
        std::fprintf(stderr, "no count of fights in the output:\n%s\n", best.output.c_str());
        return 1;
    }
    const long stored = std::stol(found[1].str());
    std::printf("file                 %.1f MB, %llu messages, %ld fights in the truth\n", mb,
                static_cast<unsigned long long>(messages), truth);
    std::printf("spine alone          %8.3f s  %10.0f messages/s\n", best_spine,
                static_cast<double>(messages) / best_spine);
    std::printf("tallywick replay     %8.3f s  %10.0f fights stored/s  (%ld stored, database %.1f MB)\n",
                best.seconds, static_cast<double>(stored) / best.seconds, stored, db_mb);
    std::printf("spine + tracker      %8.3f s  (one pass)\n", best_tracker);
    std::printf("ratio to spine       %8.2f\n", best.seconds / best_spine);
    std::printf("ratio to one pass    %8.2f   (target: at most 4)\n", best.seconds / best_tracker);
    std::printf("peak memory          %8.1f MB (resident, the replay process)\n",
                static_cast<double>(peak_kb) / 1024.0);
    return stored == truth ? 0 : 1;
}
