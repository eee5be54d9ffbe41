#include "tallywick/gui/launch.h"
#include "tallywick/shell/cli.h"

int main(int argc, char** argv) {
    // The shell cannot see the window; the window registers itself for the bare command and `capture`.
    tallywick::cli::set_window_launcher(
        [argc, argv](const tallywick::cli::WindowOptions& options) { return tallywick::gui::launch(argc, argv, options); });
    return tallywick::cli::run(argc, argv);
}
