// The console commands that read the accounts without the window: `sessions`, `ledger`, `pending`,
// `packs`, `totals`, and `fights --find WORDS` (any fight of the history, by name, item or map). Each prints a readable table (numbers grouped with U+202F, kamas with " K",
// as the window writes them), or with --json the store's record as JSON for scripts, or, for `ledger`
// and `totals`, with --csv the exact text of the CSV export. Every figure comes from the store; these
// views only lay it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tallywick/shell/console.h"
#include "tallywick/storage/store.h"

namespace tallywick::accounts {

enum class View { sessions, ledger, pending, packs, totals, fights };
enum class Output { table, csv, json };

struct Options {
    std::optional<std::string> db;  // default: paths::default_db_path()
    std::optional<std::int64_t> session;  // ledger, totals and fights; absent: all sessions
    Output output = Output::table;
    std::string find = {};  // fights: the words searched for
};

// The text the view prints, read from `store`. Output::csv is only offered for the ledger and totals
// (std::invalid_argument otherwise).
std::string render(View view, storage::Store& store, const Options& options, const console::Printer& printer);

// Opens the store, prints the view, closes the store; returns the exit status.
int run(View view, const Options& options);

}  // namespace tallywick::accounts
