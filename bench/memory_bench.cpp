// The window's memory over a long evening: a live capture on loopback of FIGHTS fights (5 000 by
// default) played by the traffic generator at a bounded speed, into the window on Qt's offscreen
// platform, as a seller leaves it running all evening. Prints the window's resident memory after the
// first 500 fights and at the end, and the growth between. Needs the right to capture (root or
// cap_net_raw); says so and succeeds otherwise, so that bench/run goes on.
//     memory_bench FOLDER [FIGHTS] [SPEED]
#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tallywick/gui/app.h"
#include "tallywick/gui/theme.h"
#include "tallywick/service/service.h"
#include "tallywick/storage/store.h"
#include "trafficgen/trafficgen.h"

namespace {

namespace tw = tallywick;

// The process's resident memory in MiB (VmRSS), 0 where it cannot be read.
double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: memory_bench FOLDER [FIGHTS] [SPEED]\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const int fights = argc > 2 ? std::atoi(argv[2]) : 5000;
    const double speed = argc > 3 ? std::atof(argv[3]) : 400;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The item and map lookups go nowhere: a benchmark does not reach the internet.
    setenv("TALLYWICK_DOFUSDB_URL", "http://127.0.0.1:9", 1);
    setenv("LOCALAPPDATA", folder.string().c_str(), 1);
    int app_argc = 1;
    QApplication app(app_argc, argv);
    tw::gui::theme::apply(app);

    const auto db = folder / "memory.db";
    std::filesystem::remove(db);
    tw::storage::Store store(db);
    store.set_character_role("Tallyra", tw::storage::Role::self);
    tw::service::TrackerService service(store, std::string("lo"));
    service.start();
    tw::config::Settings settings;
    settings.interface = "lo";
    tw::gui::MainWindow window(service, settings, false);
    window.resize(1180, 780);
    window.show();
    try {
        service.start_capture();
    } catch (const std::exception& e) {
        std::printf("live capture on lo refused (%s): skipped\n", e.what());
        window.close();
        return 0;
    }

    tw::trafficgen::Options o;
    o.seed = 11;
    o.fights = fights;
    o.clients = 2;
    o.login = false;
    const tw::trafficgen::Scenario scenario = tw::trafficgen::generate(o);
    tw::trafficgen::SendOptions send;
    send.speed = speed;
    send.max_gap_s = 2;
    std::atomic<bool> sent{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        try {
            tw::trafficgen::send_scenario(scenario, send);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sending failed: %s\n", e.what());
        }
        sent = true;
    });

    double after_first = 0, peak = 0;
    std::int64_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    // Until everything was sent and no fight came for five seconds.
    while (true) {
        QApplication::processEvents(QEventLoop::AllEvents, 100);
        const std::int64_t now = service.status().fights_ingested;
        const double rss = resident_mib();
        peak = std::max(peak, rss);
        if (now != seen) {
            if (seen < 500 && now >= 500) after_first = rss;
            seen = now;
            quiet_since = std::chrono::steady_clock::now();
        }
        if (sent && std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(5)) break;
    }
    sender.join();
    const double end = resident_mib();
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
    std::printf("window over a live evening: %lld of %d fights in %.1f min\n", static_cast<long long>(seen), fights, minutes);
    std::printf("  resident memory after the first 500 fights: %.1f MiB, at the end: %.1f MiB (growth %.1f MiB, peak %.1f MiB)\n",
                after_first, end, end - after_first, peak);
    window.close();
    return 0;
}
