// How long the window takes to react to one new fight, measured on the main thread of a window on
// Qt's offscreen platform: the fight is stored and published as capture does, and the clock stops
// once the window has rebuilt what it rebuilds and the event queue is empty again.
//     window_bench FOLDER FIGHTS SESSIONS
// For each tab as the current one, with the open session chosen and with all sessions chosen, it
// prints the median of a few reactions in milliseconds, of wall-clock and of processor time.
#include <QApplication>
#include <QComboBox>
#include <QTabWidget>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sample_fights.h"
#include "tallywick/gui/app.h"
#include "tallywick/gui/theme.h"
#include "tallywick/service/service.h"
#include "tallywick/storage/store.h"

namespace {

namespace tw = tallywick;
constexpr double T0 = 1765800000.0;
constexpr int ROUNDS = 3;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: window_bench FOLDER FIGHTS SESSIONS\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::int64_t fights = std::stoll(argv[2]);
    const std::int64_t sessions = std::max<std::int64_t>(1, std::stoll(argv[3]));
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LOCALAPPDATA", folder.string().c_str(), 1);
    int app_argc = 1;
    QApplication app(app_argc, argv);
    tw::gui::theme::apply(app);

    const auto db = folder / ("window-" + std::to_string(fights) + ".db");
    // WINDOW_BENCH_KEEP=1 reuses the file of an earlier run (which it grew by a few fights): for
    // profiling, where filling 100 000 fights each time would take most of the run.
    const bool keep = std::getenv("WINDOW_BENCH_KEEP") != nullptr && std::filesystem::exists(db);
    if (!keep) std::filesystem::remove(db);
    tw::storage::Store store(db);
    const auto fill_start = std::chrono::steady_clock::now();
    std::int64_t index = 0;
    if (keep)
        for (const auto& session : store.list_sessions()) index += session.fights;
    for (std::int64_t s = 0; s < (keep ? 0 : sessions); ++s) {
        const auto session = store.start_session("Session " + std::to_string(s + 1));
        for (; index < fights * (s + 1) / sessions; ++index) store.add_fight(tw::test::sample_fight(index, T0 + 60.0 * index), session);
    }
    store.set_character_role("Tallyra", tw::storage::Role::self);
    std::cout << fights << " fights in " << sessions << " sessions stored in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count() << " s\n";

    tw::service::TrackerService service(store, std::string("none"));
    tw::config::Settings settings;
    settings.interface = "none";
    tw::gui::MainWindow window(service, settings, false);
    window.resize(1180, 780);
    window.show();
    QApplication::processEvents();

    static const char* const tabs[] = {"ledger", "packs", "live", "history", "totals", "pending"};
    // For profiling: WINDOW_BENCH_TAB=live WINDOW_BENCH_ROUNDS=50 repeats one tab's reaction.
    const char* only_tab = std::getenv("WINDOW_BENCH_TAB");
    const int rounds = std::getenv("WINDOW_BENCH_ROUNDS") ? std::atoi(std::getenv("WINDOW_BENCH_ROUNDS")) : ROUNDS;
    for (const bool all : {false, true}) {
        for (int tab = 0; tab < window.tabs()->count(); ++tab) {
            if (only_tab != nullptr && std::string(only_tab) != tabs[tab]) continue;
            std::vector<double> ms, cpu_ms;
            for (int round = 0; round < rounds; ++round) {
                // The reaction to a fight selects the open session again: choose all sessions anew.
                if (all) window.session_picker()->setCurrentIndex(0);
                window.tabs()->setCurrentIndex(tab);
                QApplication::processEvents();
                const auto start = std::chrono::steady_clock::now();
                const std::clock_t cpu_start = std::clock();
                service.ingest(tw::test::sample_fight(index, T0 + 60.0 * index));
                ++index;
                QApplication::processEvents();
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                cpu_ms.push_back(1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
            }
            std::sort(ms.begin(), ms.end());
            std::sort(cpu_ms.begin(), cpu_ms.end());
            // Processor time as well: on a loaded machine the wall clock mostly measures the wait for a core.
            std::cout << "new fight, " << (all ? "all sessions" : "one session ") << ", tab " << tabs[tab] << ": "
                      << ms[ms.size() / 2] << " ms (processor " << cpu_ms[cpu_ms.size() / 2] << " ms)\n";
        }
    }
    window.close();
    return 0;
}
