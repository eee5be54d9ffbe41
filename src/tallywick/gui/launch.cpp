#include "tallywick/gui/launch.h"

#include <cstdio>
#include <cstdlib>

#include "tallywick/gui/app.h"
#include "tallywick/shell/config.h"
#include "tallywick/shell/logging_setup.h"

namespace tallywick::gui {

bool display_available(const std::function<const char*(const char*)>& getenv) {
#if defined(__linux__)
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

int launch(int argc, char** argv, const cli::WindowOptions& options) {
    if (!display_available([](const char* name) { return std::getenv(name); })) {
        std::fprintf(stderr, "%s\n", NO_DISPLAY_MESSAGE);
        return 1;
    }
    if (!options.start_capture) return main(argc, argv);
    logging_setup::configure(options.verbose);
    config::Settings settings = config::load();
    if (options.iface) settings.interface = options.iface;
    if (options.db) settings.database = options.db;
    settings.autostart_capture = true;
    return main(argc, argv, settings, options.verbose);
}

}  // namespace tallywick::gui
