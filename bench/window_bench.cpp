// How long the window takes to react to one new fight, measured on the main thread of a window on
// Qt's offscreen platform: the fight is stored and published as capture does, and the clock stops
// once the window has rebuilt what it rebuilds and the event queue is empty again.
//     window_bench FOLDER FIGHTS SESSIONS
// For each tab as the current one, with the open session chosen and with all sessions chosen, it
// prints the median of a few reactions in milliseconds, of wall-clock and of processor time.
//     window_bench ledger DATABASE
// The ledger screen of the open session of an existing database (history_bench gives one of fifty
// clients): the processor time of a refresh, and of ticking one client paid (and back), each until
// the event loop is idle again.
//     window_bench startup DATABASE
// Start-up on an existing database, in a fresh process, as the application starts: the processor time
// of the whole process (every thread) from its start until the window is shown and the event loop
// first waits for events, then apart what it computes after that.
//     window_bench charts DATABASE
// The charts window on an existing database (history_bench gives one): the processor time of a
// rebuild, until the event loop is idle: with the open session chosen and nothing new, then after a
// fight more in it, then with the session changed each time, then with all sessions and nothing new.
// The fights are added to a copy of the database.
//     window_bench find DATABASE
// The find dialog on an existing database (history_bench gives one), over all sessions: the processor
// time of a search, from the words to the table filled, for one client's name, two names, and a word
// every client's name starts with.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QComboBox>
#include <QTabWidget>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "sample_fights.h"
#include "tallywick/gui/app.h"
#include "tallywick/gui/dialogs/find.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/views/charts.h"
#include "tallywick/gui/views/ledger.h"
#include "tallywick/service/service.h"
#include "tallywick/storage/store.h"

namespace {

namespace tw = tallywick;
constexpr double T0 = 1765800000.0;
constexpr int ROUNDS = 3;

// Processor time of the whole process so far, every thread, in seconds.
double process_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The offscreen platform, and the data folder in a temporary folder of its own: before QApplication.
struct Environment {
    Environment() {
        const auto folder = std::filesystem::temp_directory_path() / "tallywick-window-bench";
        std::filesystem::create_directories(folder);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("LOCALAPPDATA", folder.string().c_str(), 1);
        // The item and map lookups go nowhere: a benchmark does not reach the internet.
        setenv("TALLYWICK_DOFUSDB_URL", "http://127.0.0.1:9", 1);
    }
};

// The application's start-up steps (gui::main) on the database `path`, up to the window shown.
struct Opened {
    Opened(char** argv, const char* path) : app(argument_count, argv), store(path), service(store, std::string("none")) {
        tw::gui::theme::apply(app);
        service.start();
        tw::config::Settings settings;
        settings.interface = "none";
        window = std::make_unique<tw::gui::MainWindow>(service, settings, false);
        window->resize(1180, 780);
        window->note_start_up_problems();
        window->show();
    }
    Environment environment;
    int argument_count = 1;
    QApplication app;
    tw::storage::Store store;
    tw::service::TrackerService service;
    std::unique_ptr<tw::gui::MainWindow> window;
};

// The window as the user finds it a moment after start-up: the event loop has waited once, which
// starts the window's reading of the history in the background, and that reading is done.
void wait_for_start_up(tw::gui::MainWindow& window) {
    bool idle = false;
    const auto connection = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                                             [&idle] { idle = true; });
    while (!idle) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QObject::disconnect(connection);
    while (window.background_work_pending()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// The application's start-up steps (gui::main), stopped once the event loop first waits.
int startup(int argc, char** argv) {
    QElapsedTimer wall;
    wall.start();
    (void)argc;
    Opened opened(argv, argv[2]);
    auto& app = opened.app;
    auto& store = opened.store;
    auto& window = *opened.window;
    double shown_cpu = 0, shown_wall = 0;
    bool idle = false;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &app, [&] {
        if (idle) return;
        idle = true;
        shown_cpu = process_cpu_s();
        shown_wall = static_cast<double>(wall.elapsed()) / 1000.0;
    });
    while (!idle) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // What the window computes after it is shown: until it says it is done.
    while (window.background_work_pending()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double after_cpu = process_cpu_s() - shown_cpu;
    const double after_wall = static_cast<double>(wall.elapsed()) / 1000.0 - shown_wall;
    std::cout << "start-up, " << store.summary().fights << " fights: shown and idle after " << shown_cpu
              << " s of processor time (" << shown_wall << " s wall clock); computed after: " << after_cpu
              << " s of processor time (" << after_wall << " s)\n";
    window.close();
    return 0;
}

// What the event loop does once `work` returns: the posted events, then the objects given to
// deleteLater(), which processEvents() outside a running loop leaves alone. Left undeleted, Qt Charts'
// removed items stay in the scene and every later paint walks them too.
void settle() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The median of the processor times (in ms) of `rounds` runs of `work`, each followed by the events it
// posted.
template <class F>
double median_cpu_ms(int rounds, F&& work) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        settle();
        const double start = process_cpu_s();
        work(round);
        settle();
        times.push_back(1000.0 * (process_cpu_s() - start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int ledger(int argc, char** argv) {
    (void)argc;
    Opened opened(argv, argv[2]);
    auto& window = *opened.window;
    wait_for_start_up(window);
    window.tabs()->setCurrentWidget(window.ledger_view());
    QApplication::processEvents();
    auto* view = window.ledger_view();
    const auto panels = view->panels();
    if (panels.empty()) {
        std::cerr << "the open session has no client\n";
        return 1;
    }
    std::cout << "ledger of " << panels.size() << " clients:\n";
    // The same client each time, ticked and unticked in turn: a change of one client.
    const QString name = tw::gui::qs(panels[panels.size() / 2]->client().name);
    std::cout << "  refresh: " << median_cpu_ms(5, [&](int) { view->refresh(); }) << " ms of processor time\n";
    const auto tick = [&](int) {
        for (auto* panel : view->panels()) {
            if (tw::gui::qs(panel->client().name) == name) {
                panel->settled_box()->click();
                return;
            }
        }
    };
    std::cout << "  one client ticked paid or unpaid: " << median_cpu_ms(6, tick) << " ms of processor time\n";
    window.close();
    return 0;
}

// A copy of the database at `path` in the bench's folder, for a mode that writes: the file given stays
// as history_bench made it, so that every run starts from the same history.
std::string working_copy(const char* path) {
    const auto folder = std::filesystem::temp_directory_path() / "tallywick-window-bench";
    std::filesystem::create_directories(folder);
    const auto copy = folder / "copy.db";
    for (const char* suffix : {"", "-wal"}) {
        std::filesystem::remove(copy.string() + suffix);
        const std::string from = std::string(path) + suffix;
        if (std::filesystem::exists(from)) std::filesystem::copy_file(from, copy.string() + suffix);
    }
    return copy.string();
}

int charts(int argc, char** argv) {
    (void)argc;
    const std::string database = working_copy(argv[2]);
    Opened opened(argv, database.c_str());
    auto& window = *opened.window;
    wait_for_start_up(window);
    window.show_charts();
    QApplication::processEvents();
    auto* view = window.charts_window();
    const auto fights = opened.store.summary().fights;
    std::cout << "charts, " << fights << " fights:\n";
    // The picker opens on the open session; its first entry is all sessions.
    // What the store answers, apart from the drawing: the figures a rebuild asks for.
    auto& store = opened.store;
    const auto session = window.session_id();
    const auto figures = [&](std::optional<std::int64_t> scope) {
        (void)store.list_sessions();
        (void)store.ledger(scope);
        if (scope) {
            (void)store.quarter_hours(*scope);
        } else {
            (void)store.session_tallies();
        }
        (void)store.packs();
    };
    std::cout << "  rebuild, the open session, nothing new: " << median_cpu_ms(5, [&](int) { view->refresh(); })
              << " ms of processor time, of which the store's figures "
              << median_cpu_ms(5, [&](int) { figures(session); }) << " ms\n";
    // A fight of the open session, a minute after its last one: the values and ranges change, the
    // clients and the quarter hours mostly do not. The fight is stored before the timing starts.
    if (session) {
        std::int64_t index = fights;
        const auto quarters = store.quarter_hours(*session);
        const double last = quarters.empty() ? T0 : static_cast<double>(quarters.back().index) * 900.0 + 600.0;
        std::vector<double> times;
        for (int round = 0; round < 5; ++round, ++index) {
            settle();
            store.add_fight(tw::test::sample_fight(index, last + 60.0 * static_cast<double>(round + 1)), *session);
            const double start = process_cpu_s();
            view->refresh();
            settle();
            times.push_back(1000.0 * (process_cpu_s() - start));
        }
        std::sort(times.begin(), times.end());
        std::cout << "  rebuild, the open session, a fight more, the charts alone (reading the session again for "
                     "themselves): "
                  << times[times.size() / 2] << " ms of processor time\n";
        // The same as capture delivers it: the whole window reacts (the tab shown, the status, the
        // packs), and what the store reads again for one screen serves the others. The charts' share is
        // what the reaction costs more with them open than closed, in alternate rounds.
        std::vector<double> open_ms, closed_ms;
        for (int round = 0; round < 14; ++round, ++index) {
            const bool open = round % 2 == 0;
            view->setVisible(open);
            settle();
            const double start = process_cpu_s();
            opened.service.ingest(tw::test::sample_fight(index, last + 60.0 * static_cast<double>(index - fights + 1)));
            settle();
            (open ? open_ms : closed_ms).push_back(1000.0 * (process_cpu_s() - start));
        }
        view->show();
        std::sort(open_ms.begin(), open_ms.end());
        std::sort(closed_ms.begin(), closed_ms.end());
        const double with = open_ms[open_ms.size() / 2], without = closed_ms[closed_ms.size() / 2];
        std::cout << "  a fight more, the whole window's reaction: " << with << " ms of processor time with the charts open, "
                  << without << " ms with them closed: the charts' share " << with - without << " ms\n";
    }
    // The worst case: every chart drawn anew, the chart under the rankings changing kind each time.
    std::cout << "  rebuild, the session changed (the open one and all sessions in turn): "
              << median_cpu_ms(6, [&](int round) {
                     view->set_session(round % 2 == 0 ? std::optional<std::int64_t>() : session);
                 })
              << " ms of processor time\n";
    window.session_picker()->setCurrentIndex(0);
    settle();
    std::cout << "  rebuild, all sessions, nothing new: " << median_cpu_ms(5, [&](int) { view->refresh(); })
              << " ms of processor time, of which the store's figures "
              << median_cpu_ms(5, [&](int) { figures(std::nullopt); }) << " ms\n";
    window.close();
    return 0;
}

int find(int argc, char** argv) {
    (void)argc;
    Opened opened(argv, argv[2]);
    auto& window = *opened.window;
    wait_for_start_up(window);
    window.show_find();
    QApplication::processEvents();
    auto* dialog = window.find_dialog();
    dialog->choose_session(std::nullopt);
    std::cout << "find a fight, " << opened.store.summary().fights << " fights, all sessions:\n";
    for (const char* words : {"Client07", "Client07 Client08", "Client"}) {
        dialog->field()->setText(QString::fromUtf8(words));
        const double ms = median_cpu_ms(5, [&](int) { dialog->search(); });
        const double store_ms =
            median_cpu_ms(5, [&](int) { (void)opened.store.search_fights(words, std::nullopt, tw::gui::FIND_LIMIT); });
        std::cout << "  \"" << words << "\" (" << dialog->count_label()->text().toStdString() << "): " << ms
                  << " ms of processor time, of which the store's search " << store_ms << " ms\n";
    }
    window.close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "startup") return startup(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "ledger") return ledger(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "charts") return charts(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "find") return find(argc, argv);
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
                settle();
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
