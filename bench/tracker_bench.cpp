// The fight tracker over a large generated evening (fights among ordinary traffic), against the
// capture spine alone on the same file.
//   tracker_bench FILE [FIGHTS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tallywick/capture/capture.h"
#include "tallywick/recognition/fight_tracker.h"
#include "trafficgen/trafficgen.h"

using namespace tallywick;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tracker_bench FILE [FIGHTS]\n");
        return 2;
    }
    const std::string path = argv[1];
    trafficgen::Options o;
    o.seed = 99;
    o.fights = argc > 2 ? std::atoi(argv[2]) : 3000;
    o.clients = 2;
    o.noise = 4.0;
    const trafficgen::Scenario s = trafficgen::generate(o);
    trafficgen::write_pcap(s, path);
    const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

    double best_spine = 1e9, best_tracker = 1e9;
    std::uint64_t messages = 0, fights = 0;
    for (int round = 0; round < 3; ++round) {
        std::uint64_t count = 0;
        double t0 = now();
        capture::replay_pcap(path, [&count](const capture::CapturedMessage& m) { count += !m.envelope.payload.empty(); });
        best_spine = std::min(best_spine, now() - t0);
        messages = count;

        std::uint64_t seen = 0;
        recognition::FightTracker tracker([&seen](const recognition::FightRecord&) { ++seen; });
        t0 = now();
        capture::replay_pcap(path, [&tracker](const capture::CapturedMessage& m) { tracker.handle(m); });
        best_tracker = std::min(best_tracker, now() - t0);
        fights = seen;
    }
    std::printf("file                 %.1f MB, %llu messages, %llu fights (truth: %zu)\n", mb,
                static_cast<unsigned long long>(messages), static_cast<unsigned long long>(fights), s.fights.size());
    std::printf("spine alone          %8.3f s  %10.0f messages/s\n", best_spine, static_cast<double>(messages) / best_spine);
    std::printf("spine + tracker      %8.3f s  %10.0f messages/s\n", best_tracker, static_cast<double>(messages) / best_tracker);
    std::printf("ratio                %8.2f\n", best_tracker / best_spine);
    return fights == s.fights.size() ? 0 : 1;
}
