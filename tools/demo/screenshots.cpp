// Renders the window on a database into PNG files, with no screen (Qt's offscreen platform):
//     tallywick-screenshots DATABASE LANGUAGE OUTPUT_FOLDER
// writes OUTPUT_FOLDER/<tab>-<language>.png for every tab, window-1024-<language>.png for the whole
// window at 1024 x 700 (a small laptop), charts-<language>.png for the charts window on the open
// session, <dialog>-<language>.png for the settings, roles and health
// dialogs, totals-50-<language>.png for the totals of an evening of fifty fighters (made up in
// memory from the database's item names), then first-evening-<language>.png and
// live-empty-<language>.png of an empty database at 1024 x 700. The icon cache is the data folder's
// (LOCALAPPDATA), so point that at a scratch folder.
#include <QApplication>
#include <QPixmap>
#include <QTabWidget>
#include <optional>
#include <stdexcept>
#include <string>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tallywick/gui/app.h"
#include "tallywick/gui/dialogs/health.h"
#include "tallywick/gui/dialogs/roles.h"
#include "tallywick/gui/dialogs/settings.h"
#include "tallywick/gui/launch.h"
#include "tallywick/gui/views/charts.h"
#include "tallywick/gui/views/totals.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/views/screens.h"
#include "tallywick/gui/views/welcome.h"
#include "tallywick/service/service.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/storage/store.h"

namespace {

namespace tw = tallywick;

void save(QWidget& widget, const std::filesystem::path& file) {
    QApplication::processEvents();
    if (!widget.grab().save(QString::fromStdString(file.string()), "PNG")) {
        throw std::runtime_error("cannot write " + file.string());
    }
    std::cout << file.string() << "\n";
}

// One session of three fights won by the same fifty players, looting the first items of `source`
// (with their names) in amounts from none to thousands.
void fill_crowd(tw::storage::Store& crowd, tw::storage::Store& source) {
    std::vector<std::int64_t> gids;
    for (const auto& item : source.totals(std::nullopt).items) {
        if (gids.size() < 14) gids.push_back(item.gid);
    }
    std::vector<tw::storage::ItemInfo> items;
    for (const auto& [gid, info] : source.get_items(gids)) items.push_back(info);
    crowd.upsert_items(items);
    static const char* const first[] = {"Aldo", "Bérénice", "Cassius", "Dorine", "Elouan", "Faustine", "Gaspard",
                                        "Hortense", "Ilyan", "Joséphine"};
    static const char* const second[] = {"", "-Lune", "-des-Brumes", "-Maximiliano", "-Wolfgang-von-Astrub"};
    crowd.start_session("Samedi");
    for (int round = 0; round < 3; ++round) {
        tw::recognition::FightRecord record;
        record.source_client = "demo";
        record.flow_label = "demo";
        record.ended_at = 1767290000.0 + 600.0 * round;
        record.duration_s = 240;
        for (int i = 0; i < 50; ++i) {
            tw::recognition::FighterResult fighter;
            fighter.fighter_id = 5300000001 + i;
            fighter.name = std::string(first[i % 10]) + second[i / 10];
            fighter.level = 20 + (i * 37) % 180;
            fighter.outcome = tw::recognition::Outcome::victory;
            fighter.xp = 1000 * (i + 1);
            fighter.kamas = 100 * i;
            fighter.is_player = true;
            for (std::size_t g = 0; g < gids.size(); ++g) {
                const auto spread = (static_cast<std::int64_t>(g) * 7 + i * 3 + round) % 11;
                if (spread < 6) fighter.loot.push_back({gids[g], spread == 0 ? 1234 : spread * spread * (round + 1)});
            }
            record.fighters.push_back(std::move(fighter));
        }
        tw::recognition::FighterResult monster;
        monster.fighter_id = -1;
        monster.outcome = tw::recognition::Outcome::lost;
        record.fighters.push_back(std::move(monster));
        crowd.add_fight(record);
    }
}

// The first start on a laptop screen: an empty database, capture not started, on a machine where the
// program may not capture yet (the installed package's file, so the fix is its one setcap line).
// Writes first-evening-<language>.png (the ledger and its three steps) and live-empty-<language>.png.
void shoot_first_evening(const std::string& language, const std::filesystem::path& out) {
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() / ("tallywick-first-evening-" + language);
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    {
        tw::storage::Store store(scratch / "tallywick.db");
        tw::service::TrackerService service(store, std::string("eth0"));
        tw::config::Settings settings;
        settings.interface = "eth0";
        settings.language = language;
        tw::gui::MainWindow window(service, settings, false);
        window.ledger_view()->welcome()->set_rights_check([] {
            return tw::diagnostics::Check{"capture", false, tw::i18n::t("check.capture.rights", {{"interface", "eth0"}}),
                                          tw::diagnostics::capture_rights_fix(false, std::string(tw::diagnostics::PACKAGE_BINARY))};
        });
        window.resize(1024, 700);
        window.show();
        window.tabs()->setCurrentWidget(window.ledger_view());
        window.ledger_view()->refresh();
        QApplication::processEvents();
        save(window, out / ("first-evening-" + language + ".png"));
        window.tabs()->setCurrentWidget(window.live_view());
        QApplication::processEvents();
        save(window, out / ("live-empty-" + language + ".png"));
        window.close();
    }
    std::filesystem::remove_all(scratch);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tallywick-screenshots DATABASE LANGUAGE OUTPUT_FOLDER\n";
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int app_argc = 1;
    QApplication app(app_argc, argv);
    try {
        tw::i18n::use(argv[2]);
        tw::gui::load_qt_translations(app, tw::i18n::current());
        tw::gui::theme::apply(app);
        const std::filesystem::path out = argv[3];
        std::filesystem::create_directories(out);
        tw::storage::Store store(argv[1]);
        tw::service::TrackerService service(store, std::string("eth0"));
        tw::config::Settings settings;
        settings.interface = "eth0";
        settings.language = argv[2];
        tw::gui::MainWindow window(service, settings, false);
        window.resize(1180, 780);
        window.show();
        static const char* const names[] = {"ledger", "packs", "live", "history", "totals", "pending"};
        for (int tab = 0; tab < window.tabs()->count() && tab < 6; ++tab) {
            window.tabs()->setCurrentIndex(tab);
            QApplication::processEvents();
            const auto file = out / (std::string(names[tab]) + "-" + argv[2] + ".png");
            if (!window.grab().save(QString::fromStdString(file.string()), "PNG")) {
                throw std::runtime_error("cannot write " + file.string());
            }
            std::cout << file.string() << "\n";
        }
        // A small laptop: every control stays in the window.
        window.tabs()->setCurrentIndex(0);
        window.resize(1024, 700);
        save(window, out / (std::string("window-1024-") + argv[2] + ".png"));
        window.resize(1180, 780);
        // The charts, at the size they open at, on the session the window opens on.
        window.show_charts();
        window.charts_window()->resize(tw::gui::CHARTS_SIZE);
        save(*window.charts_window(), out / (std::string("charts-") + argv[2] + ".png"));
        window.charts_window()->close();
        // The settings list a typical machine's interfaces rather than those of the one rendering.
        tw::gui::SettingsDialog settings_dialog(settings, &window, [] {
            std::vector<tw::capture::InterfaceInfo> interfaces(3);
            interfaces[0].name = "eth0";
            interfaces[0].ip = "192.168.1.20";
            interfaces[1].name = "wlan0";
            interfaces[1].ip = "0.0.0.0";
            interfaces[2].name = "lo";
            interfaces[2].ip = "127.0.0.1";
            return interfaces;
        });
        tw::gui::RolesDialog roles_dialog(store, &window);
        tw::gui::HealthDialog health_dialog(settings.interface, std::filesystem::path(argv[1]), &window);
        const std::pair<const char*, QDialog*> dialogs[] = {
            {"settings", &settings_dialog}, {"roles", &roles_dialog}, {"health", &health_dialog}};
        for (const auto& [name, dialog] : dialogs) {
            dialog->show();
            QApplication::processEvents();
            const auto file = out / (std::string(name) + "-" + argv[2] + ".png");
            if (!dialog->grab().save(QString::fromStdString(file.string()), "PNG")) {
                throw std::runtime_error("cannot write " + file.string());
            }
            dialog->hide();
            std::cout << file.string() << "\n";
        }

        tw::storage::Store crowd(":memory:");
        fill_crowd(crowd, store);
        tw::service::TrackerService crowd_service(crowd, std::string("eth0"));
        tw::gui::MainWindow crowd_window(crowd_service, settings, false);
        crowd_window.resize(1180, 780);
        crowd_window.show();
        crowd_window.tabs()->setCurrentWidget(crowd_window.totals_view());
        save(crowd_window, out / (std::string("totals-50-") + argv[2] + ".png"));
        crowd_window.close();
        window.close();
        shoot_first_evening(argv[2], out);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tallywick-screenshots: " << e.what() << "\n";
        return 1;
    }
}
