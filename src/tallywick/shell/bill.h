// A client's bill as plain text, ready to paste into the game's chat or a message: who, which
// session, how many fights, the items owed in the ledger's order, the items the client keeps, the fee
// and what is left of a prepaid pack. The window's "copy bill" actions and `tallywick bill` both call
// text(); they only gather the records.
//
// Two variants. The full one takes a line per item, for a private message, a forum or Discord. The
// compact one is a single line (name, session, fights, items joined by ", ", fee, pack), short enough
// for the game's chat, which cuts long messages; it leaves out the items the client keeps.
//
// The text is in the current i18n language. Names and item labels go in as they are: the clipboard
// takes plain text. A caller that prints to a terminal passes them through console::printable first
// (run() does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tallywick/storage/records.h"
#include "tallywick/storage/store.h"

namespace tallywick::bill {

enum class Variant { full, compact };

// `session_name` absent: the ledger shows every session. `pack` is shown only when it is tracked.
std::string text(const storage::ClientRecord& client, const std::optional<std::string>& session_name,
                 const std::optional<storage::ClientPackRecord>& pack, Variant variant);

// What a bill needs beside the client's ledger record.
struct Context {
    std::optional<std::string> session_name;  // absent for all sessions
    std::optional<storage::ClientPackRecord> pack;  // absent when the client has no pack in force
};
// The session's name (its id as text when it is not listed) and the client's pack, read from `store`.
Context context(storage::Store& store, std::optional<std::int64_t> session, const std::string& client_name);

// `tallywick bill NAME`.
struct Options {
    std::string name;
    std::optional<std::int64_t> session;  // absent: all sessions
    std::optional<std::string> language;  // absent: the settings file's language
    std::optional<std::string> db;        // absent: paths::default_db_path()
    Variant variant = Variant::full;
};

// Prints the bill on standard output; a missing database, an unknown session or a client unknown in
// the scope is said on standard error with status 1.
int run(const Options& options);

}  // namespace tallywick::bill
