/*
 * Decides whether a window can open and with which settings, then hands over to main. launch()
 * works in a fixed order: display check, logging, settings, main, whose result it returns.
 * load_qt_translations() stands apart, because it needs an application object that launch() itself
 * does not create.
 */
#include "tallywick/gui/launch.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>

#include "tallywick/common/log.h"
#include "tallywick/gui/app.h"
#include "tallywick/shell/config.h"
#include "tallywick/shell/logging_setup.h"

namespace tallywick::gui {

bool display_available(const std::function<const char*(const char*)>& getenv) {
#if defined(__linux__)
    // One usable variable is enough, and one set to an empty string counts as missing: DISPLAY=""
    // with WAYLAND_DISPLAY="wayland-0" still gives true.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
#else
    (void)getenv;
    return true;
#endif
}

// Works on its own copy of the settings. An option that was not given keeps the loaded value,
// while capture on start is forced on whatever was loaded.
config::Settings capture_settings(const cli::WindowOptions& options, config::Settings loaded) {
    if (options.iface) loaded.interface = options.iface;
    if (options.db) loaded.database = options.db;
    loaded.autostart_capture = true;
    return loaded;
}

QTranslator* load_qt_translations(QCoreApplication& app, const std::string& language) {
    if (language.empty() || language == "en") return nullptr;  // Qt's texts are written in English
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QString name = QStringLiteral("qtbase_") + QString::fromStdString(language);
    auto* translator = new QTranslator(&app);
    // load() also tries shorter names, cutting at underscores: for "fr_CA" it falls back from
    // qtbase_fr_CA to qtbase_fr.
    if (!translator->load(name, folder)) {
        log::of<"gui.launch">()->info("Qt's own texts stay in English: no {}.qm in {}", name.toStdString(), folder.toStdString());
        delete translator;
        return nullptr;
    }
    QCoreApplication::installTranslator(translator);
    return translator;
}

int launch(int argc, char** argv, const cli::WindowOptions& options) {
    if (!display_available([](const char* name) { return std::getenv(name); })) {
        std::fprintf(stderr, "%s\n", NO_DISPLAY_MESSAGE);
        return 1;
    }
    // Before anything that logs: a log folder that cannot be written leaves the window logging to
    // standard error, and the reason stays readable through logging_setup::file_logging_failure().
    logging_setup::configure_or_fall_back(options.verbose);
    // Without start_capture, the interface and database in the options are not looked at.
    if (!options.start_capture) return main(argc, argv);
    return main(argc, argv, capture_settings(options, config::load()), options.verbose);
}

}  // namespace tallywick::gui
