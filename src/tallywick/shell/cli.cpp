/*
 * Turns the command line into one call on the shell. run() declares the subcommands and binds
 * their options to local variables, parses the arguments into those variables, then goes through
 * the commands until it finds the one that was given and returns its exit status. With no command
 * it tries a handover, then the registered window launcher, then falls back to printing the help.
 * The launcher is process-wide state and must be set before run(), which consults it both while
 * declaring commands and while dispatching. Parse errors and run-time exceptions are both turned
 * into exit statuses here.
 */
#include "tallywick/shell/cli.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tallywick/common/log.h"
#include "tallywick/shell/accounts.h"
#include "tallywick/shell/bill.h"
#include "tallywick/shell/console.h"
#include "tallywick/shell/doctor.h"
#include "tallywick/shell/launch.h"
#include "tallywick/shell/logging_setup.h"
#include "tallywick/shell/paths.h"
#include "tallywick/shell/relaunch.h"
#include "tallywick/shell/sniff.h"
#include "tallywick/shell/storage_commands.h"
#include "tallywick/shell/updates.h"

namespace tallywick::cli {

namespace {

// Holds the launcher in a function-local static, built on first use, so it can be registered at
// any point of start-up without depending on the initialisation order of other source files. It is
// an empty function until set, and run() tests for that.
WindowLauncher& window_launcher() {
    static WindowLauncher launcher;
    return launcher;
}

// Shared options: the same name, short form and help wherever they appear.
void add_iface(CLI::App& cmd, std::optional<std::string>& iface) {
    // Binds by reference: parsing writes into `iface`, so the variable must outlive the parse. It
    // stays absent when the option is not given.
    cmd.add_option("--iface,-i", iface, "Capture interface.");
}
void add_verbose(CLI::App& cmd, bool& verbose) { cmd.add_flag("--verbose,-v", verbose); }
// An empty path would open an anonymous temporary database: whatever went in would be lost.
void add_db(CLI::App& cmd, std::optional<std::string>& db) {
    cmd.add_option("--db", db, "SQLite file to use.")->check([](const std::string& path) {
        // A CLI11 check returns an error message, and an empty string means the value is accepted.
        // A refusal therefore surfaces as a parse error, before any command has run.
        return path.empty() ? std::string("the database path is empty") : std::string();
    });
}

// The scheduled task of an all-users installation runs this as the system account; the log file is
// the only place it can report to.
int apply_update() {
    // Comes before the update so that its outcome, good or bad, has a log to go to.
    logging_setup::configure_or_fall_back();
    const auto& logger = log::of<"updater">();
    const console::Printer out;
    std::string outcome;
    try {
        outcome = updates::apply_update_unattended(VERSION);
    } catch (const std::exception& e) {
        // Caught here rather than left to the handler in run(), which prints the error but does
        // not log it; under the scheduled task that message would be lost.
        logger->error("unattended update failed: {}", e.what());
        out.line(out.styled(e.what(), console::Style::red));
        return 1;
    }
    logger->info("unattended update: {}", outcome);
    out.line(outcome);
    return 0;
}

// The account views: each with --db and --json; --csv where there is an export; --session where a
// single session can be shown.
struct AccountCommand {
    accounts::View view;
    // Null until add_account_command() fills it in; run() dereferences it for each entry, so every
    // entry must be registered before dispatch.
    CLI::App* cmd;
    accounts::Options options;
    bool csv = false;
    bool json = false;
    std::vector<std::string> words = {};  // fights --find: one or more arguments, joined by blanks
};
// Fills in `account.cmd` and binds the options to the fields of `account` by reference, so the
// entry must stay at the same address until parsing is over. `session` and `csv` decide whether
// those options exist at all: where they do not, giving one is a parse error and the field keeps
// its default.
void add_account_command(CLI::App& app, AccountCommand& account, const char* name, const char* help, bool session,
                         bool csv) {
    account.cmd = app.add_subcommand(name, help);
    add_db(*account.cmd, account.options.db);
    if (session) account.cmd->add_option("--session", account.options.session, "Session id; default is all sessions.");
    CLI::Option* json = account.cmd->add_flag("--json", account.json, "Print the record as JSON.");
    // The exclusion works in both directions, so --json with --csv is refused at parse time and
    // dispatch sees at most one of them set.
    if (csv) account.cmd->add_flag("--csv", account.csv, "Print the CSV export instead of the table.")->excludes(json);
}

}  // namespace

// Replaces any launcher set earlier. An empty function counts as none: `capture` is then not
// declared.
void set_window_launcher(WindowLauncher launcher) { window_launcher() = std::move(launcher); }

// Returns the process exit status. The option variables are locals bound by reference, so
// declaration, parsing and dispatch all have to happen within this one call.
int run(int argc, char** argv) {
    CLI::App app{"Tallywick ledger for Dofus 3. Run without a command to open the app.", "tallywick"};
    app.set_version_flag("--version", std::string("tallywick ") + VERSION);
    // Zero commands is valid and leads to the fallbacks at the end; two at once are refused, which
    // is what lets dispatch stop at the first match.
    app.require_subcommand(0, 1);

    doctor::Options doctor_options;
    CLI::App* doctor_cmd =
        app.add_subcommand("doctor", "Check the decoder, capture backend, interface, database and roles.");
    doctor_cmd->footer(
        "Runs the health checks a first-time user needs: can the decoder read a fight, is a capture\n"
        "driver there, does the chosen interface exist, can the database be opened, is another\n"
        "instance recording, and are your own characters known. Exits with 1 when a check fails with\n"
        "an error (FAIL); warnings (WARN) leave it at 0.");
    add_db(*doctor_cmd, doctor_options.db);

    sniff::Options sniff_options;
    CLI::App* sniff_cmd = app.add_subcommand("sniff", "Print protocol messages as they arrive. Nothing is stored.");
    sniff_cmd->footer(
        "Watches the game's traffic live and prints each message's short type name (\"<-\" from the\n"
        "server, \"->\" to it) and every fight the decoder recognises. Stop it with Ctrl+C.");
    add_iface(*sniff_cmd, sniff_options.iface);
    add_verbose(*sniff_cmd, sniff_options.verbose);
    // One flag with two spellings: --fights sets the field to true, and the leading \"!\" makes
    // --all set it to false.
    sniff_cmd->add_flag("--fights,!--all", sniff_options.fights_only, "Only fight results.");

    // The order matters: the registrations below address the entries by index, while the view
    // stored in each entry decides what is run. A mismatch would compile and show the wrong table
    // under a command's name.
    AccountCommand account_commands[] = {{accounts::View::sessions, nullptr, {}},
                                         {accounts::View::ledger, nullptr, {}},
                                         {accounts::View::pending, nullptr, {}},
                                         {accounts::View::packs, nullptr, {}},
                                         {accounts::View::totals, nullptr, {}},
                                         {accounts::View::fights, nullptr, {}}};
    add_account_command(app, account_commands[0], "sessions", "List the recorded sessions.", false, false);
    add_account_command(app, account_commands[1], "ledger", "Show what each client owes, for one session or all.",
                        true, true);
    add_account_command(app, account_commands[2], "pending", "List who still owes, across every session.", false,
                        false);
    add_account_command(app, account_commands[3], "packs", "Show each client's prepaid fights and what is left.",
                        false, false);
    add_account_command(app, account_commands[4], "totals", "Show the items each fighter looted, as a table.", true,
                        true);
    add_account_command(app, account_commands[5], "fights", "Find any recorded fight by a name, an item or a map.",
                        true, false);
    account_commands[5].cmd->footer(
        "Every word must match something of the fight, in any order, ignoring case and accents: the start\n"
        "of a character's name, of an item's name, or of its map's name; a position such as [3,-5]\n"
        "matches the maps there. Newest fights first.");
    // Takes one or more arguments, so several words need no quotes. Being required applies only
    // when `fights` itself is given.
    account_commands[5]
        .cmd->add_option("--find", account_commands[5].words, "The words to look for.")
        ->required()
        ->expected(1, -1);

    bill::Options bill_options;
    // A flag can only fill a bool, so this is translated into the bill's Variant after parsing.
    bool bill_compact = false;
    CLI::App* bill_cmd = app.add_subcommand("bill", "Print a client's bill, ready to paste into a message.");
    bill_cmd->footer(
        "Prints what the client owes as a short text in the interface language: the session, the fights,\n"
        "the items owed, the items the client keeps, the fee and the paid fights left. With --compact, one\n"
        "line short enough for the game's chat.");
    bill_cmd->add_option("name", bill_options.name, "The client's name (or #id for a player known only by id).")
        ->required();
    bill_cmd->add_option("--session", bill_options.session, "Session id; default is all sessions.");
    bill_cmd->add_option("--lang", bill_options.language, "Language of the text; default is the settings' one.")
        ->check(CLI::IsMember({"fr", "en", "es"}));
    add_db(*bill_cmd, bill_options.db);
    bill_cmd->add_flag("--compact", bill_compact, "One line, for the game's chat.");

    // The commands that work on the database.
    struct {
        // Shared by replay, dump, rebuild, dedupe and items sync, which is possible because at
        // most one of them is given per run.
        std::optional<std::string> db;
        std::string file;
        bool verbose = false;
        std::optional<std::int64_t> fight_id;
        bool drop_unrebuildable = false;
        bool apply = false;
    } st;
    CLI::App* replay_cmd = app.add_subcommand("replay", "Ingest a pcap. Idempotent \u2014 re-running it will not double-count.");
    replay_cmd->footer("Feeds a capture file through the live pipeline into the database, then names the new items.");
    replay_cmd->add_option("file", st.file, "Capture file to ingest.")->required();
    add_db(*replay_cmd, st.db);
    add_verbose(*replay_cmd, st.verbose);
    CLI::App* dump_cmd = app.add_subcommand("dump", "Print the raw structure of a recorded fight.");
    dump_cmd->footer("Shows the decoded fighters and the protobuf tree of the stored result, to check which field\n"
                     "really holds a value that looks wrong.");
    dump_cmd->add_option("fight_id", st.fight_id, "Fight row id; default is the latest.");
    add_db(*dump_cmd, st.db);
    CLI::App* rebuild_cmd = app.add_subcommand("rebuild", "Re-decode stored fights with the current decoder.");
    rebuild_cmd->footer("Decodes every stored fight again from its raw bytes, keeping its session, map and names.");
    add_db(*rebuild_cmd, st.db);
    rebuild_cmd->add_flag("--drop-unrebuildable", st.drop_unrebuildable, "Delete fights with no stored bytes.");
    CLI::App* dedupe_cmd = app.add_subcommand("dedupe", "Remove fights that were recorded twice.");
    dedupe_cmd->footer("Finds fights stored more than once (two recorders on the same traffic) and keeps one copy.");
    add_db(*dedupe_cmd, st.db);
    dedupe_cmd->add_flag("--apply", st.apply, "Actually delete; without it, only report.");
    CLI::App* items_cmd = app.add_subcommand("items", "Item name cache (DofusDB).");
    // `items` alone is a parse error, so dispatch needs to test only its `sync` subcommand.
    items_cmd->require_subcommand(1);
    CLI::App* sync_cmd = items_cmd->add_subcommand("sync", "Fetch names for every looted item that does not have one yet.");
    add_db(*sync_cmd, st.db);

    // Hidden: run by the program on itself (the relaunch helper and the scheduled update task).
    std::int64_t wait_pid = 0;
    bool after_update = false;
    CLI::App* wait_cmd = app.add_subcommand("wait-and-start", "Start Tallywick once a process has exited.");
    // An empty group keeps the command out of the help while it can still be parsed.
    wait_cmd->group("");
    wait_cmd->add_option("--pid", wait_pid, "Wait for this process to exit.")->required();
    wait_cmd->add_flag("--after-update", after_update, "Also wait for an install to finish.");

    CLI::App* apply_cmd = app.add_subcommand("apply-update", "Install the latest release (scheduled task).");
    apply_cmd->group("");

    // The window's command exists only where the window was built in.
    WindowOptions capture_options;
    // Stays null when no launcher is registered, so dispatch must check the pointer before asking
    // whether the command was given.
    CLI::App* capture_cmd = nullptr;
    if (window_launcher()) {
        capture_cmd = app.add_subcommand("capture", "Open the app with capture running. Same as launching Tallywick.");
        add_iface(*capture_cmd, capture_options.iface);
        add_db(*capture_cmd, capture_options.db);
        add_verbose(*capture_cmd, capture_options.verbose);
    }

    try {
        // Has its own handler because --help and --version also leave parse() as exceptions.
        // app.exit() prints what they ask for and returns 0, or reports a real mistake with a
        // non-zero status; the general handler below would show them all as errors.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    try {
        // An App converts to true when its command was given on the command line.
        if (*sniff_cmd) return sniff::run(sniff_options);
        if (*doctor_cmd) return doctor::run(doctor_options, console::Printer());
        if (*wait_cmd) {
            logging_setup::configure_or_fall_back();
            return relaunch::wait_and_start(wait_pid, after_update);
        }
        if (*apply_cmd) return apply_update();
        if (capture_cmd != nullptr && *capture_cmd) {
            // This sets `capture` apart from the bare command, which passes default options and so
            // leaves start_capture false.
            capture_options.start_capture = true;
            return window_launcher()(capture_options);
        }
        // Resolved once for the storage commands below. The bill and the account views carry their
        // own database option and are not passed this value.
        const std::filesystem::path db = st.db ? std::filesystem::path(*st.db) : paths::default_db_path();
        if (*replay_cmd) return storage_commands::replay(db, st.file, st.verbose);
        if (*dump_cmd) return storage_commands::dump(db, st.fight_id);
        if (*rebuild_cmd) return storage_commands::rebuild(db, st.drop_unrebuildable);
        if (*dedupe_cmd) return storage_commands::dedupe(db, st.apply);
        if (*sync_cmd) return storage_commands::items_sync(db);
        if (*bill_cmd) {
            bill_options.variant = bill_compact ? bill::Variant::compact : bill::Variant::full;
            return bill::run(bill_options);
        }
        for (auto& account : account_commands) {
            if (!*account.cmd) continue;
            account.options.output = account.csv    ? accounts::Output::csv
                                     : account.json ? accounts::Output::json
                                                    : accounts::Output::table;
            // Joins the words with single blanks, with none in front of the first: \"red\" and
            // \"ring\" give \"red ring\". For the other views `words` is empty and nothing is
            // added.
            for (const auto& word : account.words) account.options.find += (account.options.find.empty() ? "" : " ") + word;
            return accounts::run(account.view, account.options);
        }
        // Reached only when no command was given. A true result ends the run with status 0 before
        // the window launcher is called.
        if (launch::try_handover()) return 0;
        if (window_launcher()) return window_launcher()(WindowOptions{});
        std::cout << app.help();
        return 0;
    } catch (const std::exception& e) {
        // Goes to standard error, so the message does not mix with JSON or CSV that a caller is
        // reading from standard output.
        const console::Printer err(stderr);
        err.line(err.styled(std::string("Error: ") + e.what(), console::Style::red));
        return 1;
    }
}

}  // namespace tallywick::cli
