// The window's entry from the command line: the launch without a command and `capture`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tallywick/shell/cli.h"
#include "tallywick/shell/config.h"

class QCoreApplication;
class QTranslator;

namespace tallywick::gui {

// Printed, with exit status 1, instead of aborting in Qt's platform plugin when there is no display.
inline constexpr const char* NO_DISPLAY_MESSAGE =
    "Tallywick's window needs a display, and none was found (DISPLAY and WAYLAND_DISPLAY are not set); "
    "the console commands work without one: see tallywick --help.";

// Whether the window can open: on Linux a display (DISPLAY or WAYLAND_DISPLAY) or a Qt platform chosen
// by hand (QT_QPA_PLATFORM); elsewhere always.
bool display_available(const std::function<const char*(const char*)>& getenv);

// The settings `capture` opens the window with: `loaded` with the interface and the database given on
// the command line, and capture on start. Only in memory: the window writes them only if the user
// saves the settings dialog.
config::Settings capture_settings(const cli::WindowOptions& options, config::Settings loaded);

// Qt's own texts (the standard buttons, the file dialog, the context menus of text fields) in
// `language`, from Qt's translations (qtbase_<language>.qm in Qt's translations folder, shipped on
// Debian by qt6-translations-l10n). Installed on `app`, which owns it; null when there is nothing to
// load: English, or no such file (Qt then speaks English, which is logged). After the application
// exists and before any widget, since widgets take their texts when they are built.
QTranslator* load_qt_translations(QCoreApplication& app, const std::string& language);

// Opens the window: the bare command (no settings given, the file's settings) or `capture` (the file's
// settings adjusted in memory: the interface and database when given, capture on start; the file is
// not written).
int launch(int argc, char** argv, const cli::WindowOptions& options);

}  // namespace tallywick::gui
