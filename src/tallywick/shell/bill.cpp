/*
 * Writes one client's bill as text, either on several lines or as one compact line. run() sets the
 * language, finds the client in the store's ledger, lets context() fetch the session name and the
 * tracked pack, cleans the outside text and prints what text() returns. text() works only on the
 * records it is given and cleans nothing, so a caller that prints to a terminal must clean them
 * first, as run() does. The wording comes from i18n::t(), so the language has to be set before any
 * text is built.
 */
#include "tallywick/shell/bill.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tallywick/shell/config.h"
#include "tallywick/shell/console.h"
#include "tallywick/shell/format.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/paths.h"
#include "tallywick/shell/storage_commands.h"

namespace tallywick::bill {
namespace {

// Punctuation shared by every language.
constexpr std::string_view TIMES = " \u00D7 ";
// Separates the parts of the compact bill. The items within one part are joined by ITEM_SEPARATOR,
// which keeps the two levels apart on a single line.
constexpr std::string_view COMPACT_SEPARATOR = " \u00B7 ";
constexpr std::string_view ITEM_SEPARATOR = ", ";

// A quantity of 12 gives "12 × " followed by the name.
std::string item_text(const storage::ItemLine& line) {
    return format::number(line.quantity) + std::string(TIMES) + line.name;
}

// No name means that the bill covers all sessions.
std::string session_text(const std::optional<std::string>& session_name) {
    return session_name ? *session_name : i18n::t("bill.all_sessions");
}

// The pack's line: what is left, or that it is used up and by how many wins beyond it. `prefix` picks
// the full ("bill.pack_") or the compact ("bill.compact_pack_") wording.
std::string pack_text(const storage::ClientPackRecord& pack, const std::string& prefix) {
    // With the prefix "bill.pack_", 5 remaining uses the key "bill.pack_left" with a count of 5, 0
    // uses "bill.pack_over", and -3 uses "bill.pack_beyond" with a count of 3, the sign being
    // carried by the wording. Each prefix therefore needs all three keys.
    if (pack.remaining > 0) return i18n::t(prefix + "left", {{"count", format::number(pack.remaining)}});
    if (pack.remaining == 0) return i18n::t(prefix + "over");
    return i18n::t(prefix + "beyond", {{"count", format::number(-pack.remaining)}});
}

// Title, session and fights are present on each bill, and the items owed always get a line, even
// if only to say there are none. Kept items, fee and pack appear only when there is something to
// say. A null `pack` means no pack line.
std::string full_text(const storage::ClientRecord& client, const std::optional<std::string>& session_name,
                      const storage::ClientPackRecord* pack) {
    std::vector<std::string> lines{i18n::t("bill.title", {{"name", client.name}}),
                                   i18n::t("bill.session", {{"session", session_text(session_name)}}),
                                   i18n::t("bill.fights", {{"count", format::number(client.fights)}})};
    if (client.items.empty()) {
        lines.push_back(i18n::t("bill.nothing_owed"));
    } else {
        lines.push_back(i18n::t("bill.items_owed"));
        for (const auto& line : client.items) lines.push_back(item_text(line));
    }
    if (!client.kept.empty()) {
        lines.push_back(i18n::t("bill.kept", {{"name", client.name}}));
        for (const auto& line : client.kept) lines.push_back(item_text(line));
    }
    if (client.fee_kamas != 0) lines.push_back(i18n::t("bill.fee", {{"amount", format::kamas(client.fee_kamas)}}));
    if (pack != nullptr) lines.push_back(pack_text(*pack, "bill.pack_"));
    std::string out;
    // Line breaks go between the lines only, so the text does not end in one.
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
}

// Unlike the full bill, this one leaves out the items left to the client. The items owed form a
// single part, replaced by a short phrase when there are none.
std::string compact_text(const storage::ClientRecord& client, const std::optional<std::string>& session_name,
                         const storage::ClientPackRecord* pack) {
    std::string items;
    for (const auto& line : client.items) items += (items.empty() ? "" : std::string(ITEM_SEPARATOR)) + item_text(line);
    std::vector<std::string> parts{i18n::t("bill.title", {{"name", client.name}}), session_text(session_name),
                                   i18n::t("bill.compact_fights", {{"count", format::number(client.fights)}}),
                                   items.empty() ? i18n::t("bill.compact_nothing_owed") : items};
    if (client.fee_kamas != 0) parts.push_back(i18n::t("bill.compact_fee", {{"amount", format::kamas(client.fee_kamas)}}));
    if (pack != nullptr) parts.push_back(pack_text(*pack, "bill.compact_pack_"));
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : std::string(COMPACT_SEPARATOR)) + part;
    return out;
}

// A name, item label or session name from outside, fit for a terminal.
storage::ItemLine for_terminal(storage::ItemLine line) {
    // `line` is a copy, so the function can serve std::transform without touching the source
    // record.
    line.name = console::printable(line.name);
    return line;
}

// Puts back the language the process had: the command runs once in a process of its own, but tests
// run it in theirs.
class LanguageFor {
public:
    // The old code is saved in the initialiser list, before use() replaces it. The destructor
    // restores it on whichever way run() ends, early returns and exceptions included.
    explicit LanguageFor(const std::string& code) : before_(i18n::current()) { i18n::use(code); }
    ~LanguageFor() { i18n::use(before_); }
    LanguageFor(const LanguageFor&) = delete;
    LanguageFor& operator=(const LanguageFor&) = delete;

private:
    std::string before_;
};

}  // namespace

std::string text(const storage::ClientRecord& client, const std::optional<std::string>& session_name,
                 const std::optional<storage::ClientPackRecord>& pack, Variant variant) {
    // An untracked pack is treated like no pack at all. The pointer refers into the caller's
    // optional and is used only during this call.
    const storage::ClientPackRecord* shown_pack = pack && pack->tracked ? &*pack : nullptr;
    switch (variant) {
        case Variant::full: return full_text(client, session_name, shown_pack);
        case Variant::compact: return compact_text(client, session_name, shown_pack);
    }
    return {};
}

Context context(storage::Store& store, std::optional<std::int64_t> session, const std::string& client_name) {
    Context out;
    if (session) {
        // The id stands in as the name until a row with that id is found. Without a session the
        // name stays absent, which text() words as all sessions.
        out.session_name = std::to_string(*session);
        for (const auto& row : store.list_sessions()) {
            if (row.id == *session) out.session_name = row.name;
        }
    }
    for (auto& pack : store.packs().clients) {
        // Names are compared exactly, so callers must pass the name as stored, not one cleaned for
        // the terminal.
        if (pack.name == client_name && pack.tracked) out.pack = std::move(pack);
    }
    return out;
}

int run(const Options& options) {
    // Comes first because the failure messages below are translated too. The configuration is read
    // only when no language was given.
    const LanguageFor language(options.language ? *options.language : config::load().language);
    const console::Printer out;
    const console::Printer err(stderr);
    // Prints to stderr, so that redirected output holds nothing but a bill, and returns the exit
    // status so that callers can write `return fail(...)`.
    const auto fail = [&err](const std::string& message) {
        err.line(err.styled(message, console::Style::red));
        return 1;
    };
    const std::filesystem::path db = options.db ? std::filesystem::path(*options.db) : paths::default_db_path();
    if (const auto missing = storage_commands::missing_database(db)) return fail(*missing);
    storage::Store store(db);
    // Checked separately so that a wrong session id gets its own message and is not reported as an
    // unknown client.
    if (options.session) {
        const auto sessions = store.list_sessions();
        if (std::none_of(sessions.begin(), sessions.end(), [&](const auto& row) { return row.id == *options.session; })) {
            return fail(i18n::t("bill.unknown_session", {{"id", *options.session}}));
        }
    }
    const auto ledger = store.ledger(options.session);
    const auto client = std::find_if(ledger.clients.begin(), ledger.clients.end(),
                                     [&](const auto& c) { return c.name == options.name; });
    const std::string shown_name = console::printable(options.name);
    if (client == ledger.clients.end()) {
        return fail(options.session
                        ? i18n::t("bill.unknown_client_session", {{"name", shown_name}, {"id", *options.session}})
                        : i18n::t("bill.unknown_client", {{"name", shown_name}}));
    }
    // Needs the store open, so it comes before close(). After that only copies are used.
    Context found = context(store, options.session, client->name);
    store.close();

    // Every outside text reaches the terminal without its control characters; the bill's own line
    // breaks stay.
    storage::ClientRecord record = *client;
    // Equal to cleaning the record's own name, since the client was found by an exact match with
    // options.name.
    record.name = shown_name;
    std::transform(record.items.begin(), record.items.end(), record.items.begin(), for_terminal);
    std::transform(record.kept.begin(), record.kept.end(), record.kept.begin(), for_terminal);
    // The pack needs no such step: text() reads only its tracked flag and its remaining count.
    if (found.session_name) found.session_name = console::printable(*found.session_name);
    out.line(text(record, found.session_name, found.pack, options.variant));
    return 0;
}

}  // namespace tallywick::bill
