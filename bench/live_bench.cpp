// Live capture of a burst: the generator plays an evening over loopback as fast as the sockets take it
// while a live capture on lo runs the fight tracker. Prints the kernel's drop counter and the fights
// read against the generator's truth, with the rate the burst was sent at. Needs the right to capture
// (root or cap_net_raw); says so and succeeds otherwise, so that bench/run goes on.
//   live_bench [FIGHTS] [NOISE]   NOISE scales the ordinary traffic around the fights
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tallywick/capture/capture.h"
#include "tallywick/recognition/fight_tracker.h"
#include "trafficgen/trafficgen.h"

using namespace tallywick;

int main(int argc, char** argv) {
    trafficgen::Options o;
    o.seed = 7;
    o.fights = argc > 1 ? std::atoi(argv[1]) : 400;
    o.clients = 2;
    o.login = false;
    o.noise = argc > 2 ? std::atof(argv[2]) : 1.0;
    const trafficgen::Scenario s = trafficgen::generate(o);

    std::atomic<std::uint64_t> fights{0};
    recognition::FightTracker tracker([&fights](const recognition::FightRecord&) { ++fights; });
    capture::LiveCapture live([&tracker](const capture::CapturedMessage& m) { tracker.handle(m); }, "lo");
    try {
        live.start();
    } catch (const capture::CaptureError& e) {
        std::printf("live capture on lo refused (%s): skipped\n", e.what());
        return 0;
    }
    trafficgen::SendOptions send;
    send.speed = 1e9;  // no pauses: one burst
    send.max_gap_s = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const trafficgen::SendReport report = trafficgen::send_scenario(s, send);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The capture catches up: done once nothing new has been read for a second.
    std::uint64_t packets = live.stats().packets;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t now = live.stats().packets;
        if (now == packets) break;
        packets = now;
    }
    live.stop();
    const capture::CaptureStats stats = live.stats();
    std::printf("burst                %.1f MB in %.2f s (%.1f MB/s), %zu connections\n",
                static_cast<double>(report.bytes_written) / 1e6, seconds,
                static_cast<double>(report.bytes_written) / 1e6 / seconds, report.connections);
    std::printf("kernel drops         %llu\n", static_cast<unsigned long long>(live.kernel_drops()));
    std::printf("fights read          %llu of %zu\n", static_cast<unsigned long long>(fights.load()), s.fights.size());
    for (const auto& [key, value] : stats.as_dict()) std::printf("  %-18s %lld\n", key.c_str(), static_cast<long long>(value));
    return fights.load() == s.fights.size() ? 0 : 1;
}
