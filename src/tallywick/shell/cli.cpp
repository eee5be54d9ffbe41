#include "tallywick/shell/cli.h"

#include <CLI/CLI.hpp>

namespace tallywick::cli {

int run(int argc, char** argv) {
    CLI::App app{"Tallywick: a listen-only loot and payment tracker for Dofus 3 power-levelling.", "tallywick"};
    app.set_version_flag("--version", std::string("tallywick ") + VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (argc <= 1) std::cout << app.help();
    return 0;
}

}  // namespace tallywick::cli
