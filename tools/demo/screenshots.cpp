// Renders the window on a database into PNG files, with no screen (Qt's offscreen platform):
//     tallywick-screenshots DATABASE LANGUAGE OUTPUT_FOLDER
// writes OUTPUT_FOLDER/<tab>-<language>.png for every tab. The icon cache is the data folder's
// (LOCALAPPDATA), so point that at a scratch folder.
#include <QApplication>
#include <QPixmap>
#include <QTabWidget>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include "tallywick/gui/app.h"
#include "tallywick/gui/theme.h"
#include "tallywick/service/service.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/storage/store.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tallywick-screenshots DATABASE LANGUAGE OUTPUT_FOLDER\n";
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int app_argc = 1;
    QApplication app(app_argc, argv);
    namespace tw = tallywick;
    try {
        tw::i18n::use(argv[2]);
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
        window.close();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tallywick-screenshots: " << e.what() << "\n";
        return 1;
    }
}
