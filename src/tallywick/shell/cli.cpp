#include "tallywick/shell/cli.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "tallywick/shell/accounts.h"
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
void add_db(CLI::App& cmd, std::optional<std::string>& db) { cmd.add_option("--db", db, "SQLite file to use."); }

// The account views: each with --db and --json; --csv where there is an export; --session where a
// single session can be shown.
struct AccountCommand {
    accounts::View view;
    CLI::App* cmd;
    accounts::Options options;
    bool csv = false;
    bool json = false;
};
void add_account_command(CLI::App& app, AccountCommand& account, const char* name, const char* help, bool session,
                         bool csv) {
    account.cmd = app.add_subcommand(name, help);
    add_db(*account.cmd, account.options.db);
    if (session) account.cmd->add_option("--session", account.options.session, "Session id; default is all sessions.");
    CLI::Option* json = account.cmd->add_flag("--json", account.json, "Print the record as JSON.");
    if (csv) account.cmd->add_flag("--csv", account.csv, "Print the CSV export instead of the table.")->excludes(json);
}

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

    AccountCommand account_commands[] = {{accounts::View::sessions, nullptr, {}},
                                         {accounts::View::ledger, nullptr, {}},
                                         {accounts::View::pending, nullptr, {}},
                                         {accounts::View::packs, nullptr, {}},
                                         {accounts::View::totals, nullptr, {}}};
    add_account_command(app, account_commands[0], "sessions", "List the recorded sessions.", false, false);
    add_account_command(app, account_commands[1], "ledger", "Show what each client owes, for one session or all.",
                        true, true);
    add_account_command(app, account_commands[2], "pending", "List who still owes, across every session.", false,
                        false);
    add_account_command(app, account_commands[3], "packs", "Show each client's prepaid fights and what is left.",
                        false, false);
    add_account_command(app, account_commands[4], "totals", "Show the items each fighter looted, as a table.", true,
                        true);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    try {
        if (*sniff_cmd) return sniff::run(sniff_options);
        for (auto& account : account_commands) {
            if (!*account.cmd) continue;
            account.options.output = account.csv    ? accounts::Output::csv
                                     : account.json ? accounts::Output::json
                                                    : accounts::Output::table;
            return accounts::run(account.view, account.options);
        }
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
