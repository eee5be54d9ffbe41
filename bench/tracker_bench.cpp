// The fight tracker over a large generated evening (fights among ordinary traffic), against the
// capture spine alone on the same file, in processor time.
//   tracker_bench FILE [FIGHTS] [evening|large]   (the last to measure one case alone, as when profiling)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tallywick/capture/capture.h"
#include "tallywick/recognition/fight_tracker.h"
#include "trafficgen/trafficgen.h"

using namespace tallywick;

namespace {

// Processor time of this process: on a machine shared with other work, wall-clock time measures the
// others as much as this code.
double now() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Best of five passes of the spine alone and of spine + tracker over one generated evening; false
// when the tracker missed a fight of the truth.
bool measure(const char* title, const std::string& path, const trafficgen::Options& o) {
    const trafficgen::Scenario s = trafficgen::generate(o);
    trafficgen::write_pcap(s, path);
    const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

    double best_spine = 1e9, best_tracker = 1e9;
    std::uint64_t messages = 0, payload_bytes = 0, fights = 0;
    for (int round = 0; round < 5; ++round) {
        std::uint64_t count = 0, bytes = 0;
        double t0 = now();
        capture::replay_pcap(path, [&count, &bytes](const capture::CapturedMessage& m) {
            count += !m.envelope.payload.empty();
            bytes += m.envelope.payload.size();
        });
        best_spine = std::min(best_spine, now() - t0);
        messages = count;
        payload_bytes = bytes;

        std::uint64_t seen = 0;
        recognition::FightTracker tracker([&seen](const recognition::FightRecord&) { ++seen; });
        t0 = now();
        capture::replay_pcap(path, [&tracker](const capture::CapturedMessage& m) { tracker.handle(m); });
        best_tracker = std::min(best_tracker, now() - t0);
        fights = seen;
    }
    std::filesystem::remove(path);
    std::printf("-- %s\n", title);
    std::printf("file                 %.1f MB, %llu messages of %.0f bytes on average, %llu fights (truth: %zu)\n", mb,
                static_cast<unsigned long long>(messages),
                messages ? static_cast<double>(payload_bytes) / static_cast<double>(messages) : 0.0,
                static_cast<unsigned long long>(fights), s.fights.size());
    std::printf("spine alone          %8.3f s  %10.0f messages/s\n", best_spine, static_cast<double>(messages) / best_spine);
    std::printf("spine + tracker      %8.3f s  %10.0f messages/s\n", best_tracker, static_cast<double>(messages) / best_tracker);
    std::printf("ratio                %8.2f   (target: at most 2)\n", best_tracker / best_spine);
    return fights == s.fights.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tracker_bench FILE [FIGHTS] [evening|large]\n");
        return 2;
    }
    const std::string path = argv[1];
    trafficgen::Options o;
    o.seed = 99;
    o.fights = argc > 2 ? std::atoi(argv[2]) : 3000;
    o.clients = 2;
    o.noise = 4.0;
    const std::string only = argc > 3 ? argv[3] : "";
    bool complete = only == "large" || measure("a generated evening", path, o);
    if (only == "evening") return complete ? 0 : 1;
    // Messages of about 1 KB, as crowded maps and inventories make them: fewer fights for a file of
    // a similar size.
    o.fights = std::max(1, o.fights / 4);
    o.bulk = 1100;
    complete = measure("the same with large messages", path, o) && complete;
    return complete ? 0 : 1;
}
