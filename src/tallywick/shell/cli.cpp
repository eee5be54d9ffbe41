#include "tallywick/shell/cli.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "tallywick/shell/console.h"
#include "tallywick/shell/sniff.h"

namespace tallywick::cli {

namespace {

WindowLauncher& window_launcher() {
    static WindowLauncher launcher;
    return launcher;
}

// Shared options: the same name, short form and help wherever they appear.
void add_iface(CLI::App& cmd, std::optional<std::string>& iface) {
    cmd.add_option("--iface,-i", iface, "Capture interface.");
}
void add_verbose(CLI::App& cmd, bool& verbose) { cmd.add_flag("--verbose,-v", verbose); }

}  // namespace

void set_window_launcher(WindowLauncher launcher) { window_launcher() = std::move(launcher); }

int run(int argc, char** argv) {
    CLI::App app{"Tallywick ledger for Dofus 3. Run without a command to open the app.", "tallywick"};
    app.set_version_flag("--version", std::string("tallywick ") + VERSION);
    app.require_subcommand(0, 1);

    sniff::Options sniff_options;
    CLI::App* sniff_cmd = app.add_subcommand("sniff", "Print protocol messages as they arrive. Nothing is stored.");
    sniff_cmd->footer(
        "Watches the game's traffic live and prints each message's short type name (\"<-\" from the\n"
        "server, \"->\" to it) and every fight the decoder recognises. Stop it with Ctrl+C.");
    add_iface(*sniff_cmd, sniff_options.iface);
    add_verbose(*sniff_cmd, sniff_options.verbose);
    sniff_cmd->add_flag("--fights,!--all", sniff_options.fights_only, "Only fight results.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    try {
        if (*sniff_cmd) return sniff::run(sniff_options);
        if (window_launcher()) return window_launcher()(WindowOptions{});
        std::cout << app.help();
        return 0;
    } catch (const std::exception& e) {
        const console::Printer err(stderr);
        err.line(err.styled(std::string("Error: ") + e.what(), console::Style::red));
        return 1;
    }
}

}  // namespace tallywick::cli
