/*
 * Turns records read from the store into text for a terminal or for scripts. run() checks the
 * database, opens the store and settles on colour, then render() picks one view function. A view
 * reads the store once, returns early if JSON or CSV was asked for, and otherwise builds rows of
 * finished cells that table() measures and aligns. On the table path, outside text passes through
 * shown(), while the JSON path keeps the stored text, so scripts can compare it with the store.
 * The whole text exists before any of it is printed, and the store is closed in between.
 */
#include "tallywick/shell/accounts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "tallywick/shell/format.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/paths.h"
#include "tallywick/shell/storage_commands.h"
#include "tallywick/storage/export.h"

namespace tallywick::accounts {
namespace {

using Json = nlohmann::ordered_json;
using console::Style;

// Every name, label and note printed in a table comes from outside (the game, a shared database, the
// item server): it reaches the terminal without its control characters.
std::string shown(const std::string& text) { return console::printable(text); }
// An absent text becomes an empty string, which leaves a blank cell. fights_view() also tests for
// that empty result to put a dash in its place.
std::string shown(const std::optional<std::string>& text) { return text ? shown(*text) : std::string(); }

// The window's formats, so the console and the window write every figure alike.
using format::dash;
using format::date_time;
using format::duration;
using format::kamas;
using format::number;

// A level of 0 is no level read: shown as missing, as the export leaves it empty.
std::string level_text(const std::optional<std::int64_t>& level) {
    // value_or(0) folds an absent level and a level of 0 into one test, so *level is read only
    // when there is a value: 200 gives number(200), while 0 and absent both give dash().
    return level.value_or(0) != 0 ? number(*level) : dash();
}

// Columns on screen: one per code point, which holds for the names and figures shown here; colour
// codes take none.
std::size_t columns_of(std::string_view text) {
    // Counts what the eye sees, not bytes, because table() pads by this figure. Using size() would
    // push columns out of line as soon as a cell held an accent or a colour code.
    std::size_t n = 0;
    // True from an ESC byte up to and including the next 'm'. In "\x1b[32mopen\x1b[0m" the first
    // five bytes and the last four are skipped, which leaves 4 columns. An escape with no 'm'
    // would hide the rest of the text, so only colour sequences may appear in a cell.
    bool escape = false;
    for (unsigned char c : text) {
        if (c == 0x1b) escape = true;
        if (escape) {
            // The closing 'm' ends the escape but is itself still skipped by the continue below.
            escape = c != 'm';
            continue;
        }
        // UTF-8 continuation bytes have the form 10xxxxxx and add nothing, so a code point counts
        // once, at its first byte: "é" is C3 A9, where C3 adds 1 and A9 adds 0.
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

// The list of Columns fixes how many cells a printed line has. A column written as {"Session"}
// leaves `right` false and is left-aligned.
struct Column {
    std::string heading;
    bool right = false;  // numbers are right-aligned
};

// A borderless table: a bold heading row, then the rows, columns two blanks apart.
std::string table(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows,
                  const console::Printer& printer) {
    // All widths are known before the first line is written, since the widest cell may be in the
    // last row. Cells beyond the last heading are neither measured nor printed.
    std::vector<std::size_t> widths;
    for (const auto& c : columns) widths.push_back(columns_of(c.heading));
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], columns_of(row[i]));
    // Lays out one line. The heading row and the data rows share it so that both follow the same
    // widths and alignment.
    auto line = [&](const std::vector<std::string>& cells, bool heading) {
        std::string out;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // A row shorter than the headings is filled up with empty cells. The conditional
            // yields a temporary string, and binding it to the const reference keeps it alive for
            // the rest of this pass.
            const std::string& cell = i < cells.size() ? cells[i] : std::string();
            // The subtraction is unsigned but cannot wrap, because widths[i] is the maximum over
            // this heading and cell i of the rows. In a column 7 wide, the cell "ID" gets 5
            // blanks.
            const std::string pad(widths[i] - columns_of(cell), ' ');
            if (i > 0) out += "  ";
            // The heading is styled only after its padding was worked out, from the plain text.
            const std::string text = heading ? printer.styled(cell, Style::bold) : cell;
            // Padding stays outside the colour codes, so the blanks after a left-aligned last cell
            // really are the end of the line and the loop below can trim them.
            out += columns[i].right ? pad + text : text + pad;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };
    std::vector<std::string> headings;
    for (const auto& c : columns) headings.push_back(c.heading);
    std::string out = line(headings, true);
    for (const auto& row : rows) out += line(row, false);
    return out;
}

// Tests whether a session was given, not its number: 12 gives "Ledger, session 12", absent gives
// "Ledger, all sessions", and an id of 0 would still be named.
std::string scope_title(const char* what, const std::optional<std::int64_t>& session) {
    return session ? fmt::format("{}, session {}", what, *session) : fmt::format("{}, all sessions", what);
}

// A line without an image keeps its image_url key with a null value, so the set of keys is the
// same for each item. The keys come out in the order written here, because Json is the ordered
// variant.
Json item_json(const storage::ItemLine& line) {
    return {{"gid", line.gid},
            {"quantity", line.quantity},
            {"name", line.name},
            {"image_url", line.image_url ? Json(*line.image_url) : Json()},
            {"known", line.known}};
}

// Absent values become JSON null instead of a missing key, so a script can rely on the key being
// there.
template <class T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

// Shared by the ledger and the pending view, so a key added or renamed here changes the JSON of
// both. Items owed and items left to the client stay in separate lists, as in the record.
Json client_json(const storage::ClientRecord& c) {
    Json items = Json::array(), kept = Json::array();
    for (const auto& l : c.items) items.push_back(item_json(l));
    for (const auto& l : c.kept) kept.push_back(item_json(l));
    return {{"name", c.name},         {"named", c.named},
            {"level", opt(c.level)},  {"fights", c.fights},
            {"kamas_looted", c.kamas_looted}, {"kind", std::string(to_string(c.kind))},
            {"fee_kamas", c.fee_kamas},       {"settled", c.settled},
            {"settled_at", opt(c.settled_at)}, {"note", opt(c.note)},
            {"items", items},         {"kept", kept},
            {"items_owed", c.items_owed},     {"items_kept", c.items_kept}};
}

// One entry in the "movements" list that packs_view() writes for a client. The kind is written as
// its to_string() text, so a change to that text also changes what scripts read.
Json movement_json(const storage::PackMovement& m) {
    return {{"id", m.id},           {"client_name", m.client_name}, {"kind", std::string(to_string(m.kind))},
            {"fights_paid", m.fights_paid}, {"kamas_paid", m.kamas_paid}, {"bought_at", m.bought_at},
            {"note", opt(m.note)}};
}

// --- the views

std::string sessions_view(storage::Store& store, Output output, const console::Printer& printer) {
    const auto sessions = store.list_sessions();
    // Only JSON is singled out here: render() has already refused CSV for this view, so whatever
    // is left is the table.
    if (output == Output::json) {
        // Begins as an explicit array, because a default Json is null: with no sessions the output
        // is "[]", which a script can loop over like any other answer.
        Json out = Json::array();
        for (const auto& s : sessions) {
            out.push_back({{"id", s.id}, {"name", s.name}, {"started_at", s.started_at},
                           {"ended_at", opt(s.ended_at)}, {"fights", s.fights},
                           {"seconds_fighting", s.seconds_fighting}, {"active", s.active}});
        }
        return out.dump(2) + "\n";
    }
    // Comes after the JSON branch, so that this sentence never lands in machine-readable output.
    if (sessions.empty()) return "No sessions recorded yet.\n";
    std::vector<std::vector<std::string>> rows;
    // An active session shows "open" in place of an end date. The colour codes around the word
    // don't widen the column, since columns_of() skips them.
    for (const auto& s : sessions) {
        rows.push_back({std::to_string(s.id), shown(s.name), date_time(s.started_at),
                        s.active ? printer.styled("open", Style::green) : date_time(s.ended_at), number(s.fights),
                        duration(s.seconds_fighting)});
    }
    return table({{"ID", true}, {"Session"}, {"Started"}, {"Ended"}, {"Fights", true}, {"Fighting", true}}, rows,
                 printer);
}

std::string ledger_view(storage::Store& store, const Options& options, const console::Printer& printer) {
    const auto ledger = store.ledger(options.session);
    // The export asks for its wording through this function, by key, so the storage code gets
    // translated text without calling i18n itself.
    if (options.output == Output::csv) return storage::ledger_csv(ledger, [](std::string_view k) { return i18n::t(k); });
    if (options.output == Output::json) {
        Json clients = Json::array();
        for (const auto& c : ledger.clients) clients.push_back(client_json(c));
        const auto& t = ledger.totals;
        // The two role flags are part of the record because JSON is written even when the roles
        // are unknown. The table path below stops with a message in that case, whereas a script
        // has to look at roles_known itself.
        return Json{{"session_id", opt(ledger.session_id)},
                    {"self", ledger.self},
                    {"roles_known", ledger.roles_known},
                    {"roles_confirmed", ledger.roles_confirmed},
                    {"clients", clients},
                    {"totals",
                     {{"clients", t.clients},
                      {"pending", t.pending},
                      {"items_owed", t.items_owed},
                      {"items_pending", t.items_pending},
                      {"fees_owed", t.fees_owed},
                      {"fees_pending", t.fees_pending}}}}
                   .dump(2) +
               "\n";
    }
    std::string out = printer.styled(scope_title("Ledger", options.session), Style::bold) + "\n";
    // Without known roles the table would be misleading, so only the title and this notice are
    // printed and no client is listed.
    if (!ledger.roles_known) {
        return out + printer.styled("Your own characters are not known yet: nobody is billed until they are.",
                                    Style::yellow) +
               "\n";
    }
    // Names are joined with a comma before each one but the first: two names give "A, B". Each is
    // cleaned on its own before joining.
    std::string self;
    for (const auto& name : ledger.self) self += (self.empty() ? "" : ", ") + shown(name);
    out += "You: " + self + (ledger.roles_confirmed ? "" : printer.styled(" (guessed; check before billing)", Style::dim)) +
           "\n";
    if (ledger.clients.empty()) return out + "No clients.\n";
    std::vector<std::vector<std::string>> rows;
    // A fee of 0 is drawn as a dash so that clients who do owe one stand out. The status cell is
    // the only coloured one: green with the payment date once settled, yellow until then.
    for (const auto& c : ledger.clients) {
        rows.push_back({shown(c.name), level_text(c.level), number(c.fights), shown(std::string(to_string(c.kind))),
                        c.fee_kamas != 0 ? kamas(c.fee_kamas) : dash(), number(c.items_owed), number(c.items_kept),
                        c.settled ? printer.styled("paid " + date_time(c.settled_at), Style::green)
                                  : printer.styled("unpaid", Style::yellow),
                        shown(c.note)});
    }
    out += "\n" + table({{"Client"}, {"Level", true}, {"Fights", true}, {"Deal"}, {"Fee", true}, {"Owed", true},
                         {"Kept", true}, {"Status"}, {"Note"}},
                        rows, printer);
    // A second pass adds one block per client below the table, with the items behind the Owed and
    // Kept figures. A client with neither kind of item gets no block.
    for (const auto& c : ledger.clients) {
        if (c.items.empty() && c.kept.empty()) continue;
        std::string line = "\n" + printer.styled(shown(c.name), Style::bold) + "\n";
        // The width of 6 is a minimum: 42 gets four blanks in front, and a longer figure pushes
        // the name to the right instead of being cut.
        for (const auto& item : c.items) line += fmt::format("  {:>6}  {}\n", number(item.quantity), shown(item.name));
        // The line is formatted first and coloured afterwards. Colouring the parts first would put
        // escape codes inside the width that fmt pads.
        for (const auto& item : c.kept)
            line += printer.styled(fmt::format("  {:>6}  {} (left to the client)", number(item.quantity), shown(item.name)),
                                   Style::dim) +
                    "\n";
        out += line;
    }
    // These sums come from the store's record and are not added up from the rows above, so they
    // match the "totals" object of the JSON.
    const auto& t = ledger.totals;
    out += fmt::format("\n{} clients, {} unpaid. Items owed: {} ({} unpaid). Fees: {} ({} unpaid).\n",
                       number(t.clients), number(t.pending), number(t.items_owed), number(t.items_pending),
                       kamas(t.fees_owed), kamas(t.fees_pending));
    return out;
}

std::string pending_view(storage::Store& store, Output output, const console::Printer& printer) {
    const auto pending = store.pending();
    if (output == Output::json) {
        Json out = Json::array();
        for (const auto& p : pending) {
            // The session's keys go in first and the client's follow, and the ordered Json keeps
            // that order. The result is a flat record: the ledger's client fields with the session
            // in front.
            Json record{{"session_id", p.session_id}, {"session_name", p.session_name}, {"started_at", p.started_at}};
            // Held in a named variable because items() only refers to the object it is called on.
            // Calling it directly on the result of client_json() in the loop header would, in
            // C++20, iterate over a destroyed temporary.
            const Json client = client_json(p);
            for (const auto& [key, value] : client.items()) record[key] = value;
            out.push_back(std::move(record));
        }
        return out.dump(2) + "\n";
    }
    if (pending.empty()) return printer.styled("Nobody owes anything.", Style::green) + "\n";
    std::vector<std::vector<std::string>> rows;
    // Added up from the listed rows, as pending() gives a plain list here and not a record with
    // totals.
    std::int64_t items = 0, fees = 0;
    for (const auto& p : pending) {
        rows.push_back({std::to_string(p.session_id), shown(p.session_name), date_time(p.started_at), shown(p.name),
                        shown(std::string(to_string(p.kind))), number(p.items_owed), p.fee_kamas != 0 ? kamas(p.fee_kamas) : dash(),
                        shown(p.note)});
        items += p.items_owed;
        fees += p.fee_kamas;
    }
    // The first figure in the closing line is the number of rows, so a name listed under two
    // sessions counts twice.
    return table({{"ID", true}, {"Session"}, {"Started"}, {"Client"}, {"Deal"}, {"Owed", true}, {"Fee", true},
                  {"Note"}},
                 rows, printer) +
           fmt::format("\n{} unpaid. Items owed: {}. Fees: {}.\n", number(static_cast<std::int64_t>(pending.size())),
                       number(items), kamas(fees));
}

std::string packs_view(storage::Store& store, Output output, const console::Printer& printer) {
    const auto packs = store.packs();
    if (output == Output::json) {
        // Clients carry their movements nested inside them. A client without movements gets an
        // empty array and not null, because the inner list also starts as an array.
        Json clients = Json::array();
        for (const auto& c : packs.clients) {
            Json movements = Json::array();
            for (const auto& m : c.movements) movements.push_back(movement_json(m));
            clients.push_back({{"name", c.name},
                               {"level", opt(c.level)},
                               {"fights_total", c.fights_total},
                               {"last_fight_at", opt(c.last_fight_at)},
                               {"tracked", c.tracked},
                               {"since", opt(c.since)},
                               {"fights_paid", c.fights_paid},
                               {"kamas_paid", c.kamas_paid},
                               {"fights_used", c.fights_used},
                               {"remaining", c.remaining},
                               {"status", std::string(to_string(c.status))},
                               {"movements", movements}});
        }
        const auto& t = packs.totals;
        return Json{{"roles_known", packs.roles_known},
                    {"clients", clients},
                    {"totals",
                     {{"tracked", t.tracked},
                      {"remaining", t.remaining},
                      {"kamas_paid", t.kamas_paid},
                      {"over", t.over},
                      {"last", t.last}}}}
                   .dump(2) +
               "\n";
    }
    // Reached for the table only. The JSON above reports roles_known and leaves the decision to
    // the script, while here unknown roles end the view before any count is shown.
    std::string out = printer.styled("Fight packs", Style::bold) + "\n";
    if (!packs.roles_known) {
        return out + printer.styled("Your own characters are not known yet: no pack can be counted.", Style::yellow) +
               "\n";
    }
    if (packs.clients.empty()) return out + "No clients yet.\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : packs.clients) {
        // The lambda lets `style` be const although a switch chooses it. There is no default
        // label, so a compiler that warns about unhandled enumerators points here when PackStatus
        // grows. Until a case is added, the return after the switch shows such a status plain.
        const Style style = [&c] {
            switch (c.status) {
                case storage::PackStatus::over: return Style::red;
                case storage::PackStatus::last: return Style::yellow;
                case storage::PackStatus::ok:
                case storage::PackStatus::none: return Style::plain;
            }
            return Style::plain;
        }();
        // Decides five cells at once: paid, used, left, kamas and since. They are dashes for a
        // client without a tracked pack, so that a 0 in the table is a real count. The JSON writes
        // the numbers either way, next to the "tracked" flag.
        const bool tracked = c.tracked;
        rows.push_back({shown(c.name), level_text(c.level), number(c.fights_total), printer.styled(shown(std::string(to_string(c.status))), style),
                        tracked ? number(c.fights_paid) : dash(), tracked ? number(c.fights_used) : dash(),
                        tracked ? number(c.remaining) : dash(), tracked ? kamas(c.kamas_paid) : dash(),
                        tracked ? date_time(c.since) : dash()});
    }
    // Taken from the store's totals, which the JSON output prints as well, so both forms show the
    // same sums.
    const auto& t = packs.totals;
    return out + "\n" +
           table({{"Client"}, {"Level", true}, {"Fights", true}, {"Status"}, {"Paid", true}, {"Used", true},
                  {"Left", true}, {"Kamas paid", true}, {"Since"}},
                 rows, printer) +
           fmt::format("\n{} on a pack, {} fights left, {} used up, {} on their last. Kamas received: {}.\n",
                       number(t.tracked), number(t.remaining), number(t.over), number(t.last), kamas(t.kamas_paid));
}

std::string totals_view(storage::Store& store, const Options& options, const console::Printer& printer) {
    const auto totals = store.totals(options.session);
    if (options.output == Output::csv) return storage::totals_csv(totals, [](std::string_view k) { return i18n::t(k); });
    if (options.output == Output::json) {
        Json players = Json::array(), items = Json::array();
        for (const auto& p : totals.players) {
            players.push_back({{"name", p.name}, {"kamas", p.kamas}, {"xp", p.xp}, {"fights", p.fights},
                               {"is_player", p.is_player}, {"items", p.items}});
        }
        for (const auto& i : totals.items) {
            // Maps each player's name to a quantity. Starting from an explicit object makes an
            // item without entries print "{}" and not null.
            Json per_player = Json::object();
            for (const auto& [who, quantity] : i.per_player) per_player[who] = quantity;
            items.push_back({{"gid", i.gid}, {"per_player", per_player}, {"total", i.total}, {"name", i.name},
                             {"image_url", opt(i.image_url)}, {"type_name", opt(i.type_name)}, {"known", i.known}});
        }
        return Json{{"fights", totals.fights},
                    {"players", players},
                    {"items", items},
                    {"total_kamas", totals.total_kamas},
                    {"total_items", totals.total_items}}
                   .dump(2) +
               "\n";
    }
    std::string out = printer.styled(scope_title("Totals", options.session), Style::bold) +
                      fmt::format(" (fights: {})\n", number(totals.fights));
    // Both lists must be empty to stop here. Players without any item still get a table, whose
    // only row is then the kamas.
    if (totals.players.empty() && totals.items.empty()) return out + "Nothing looted.\n";
    // Two fixed columns, one per player and a total: three players make 6 columns. The item rows
    // and the kamas row below must go through totals.players in this same order, or figures end up
    // under the wrong name.
    std::vector<Column> columns{{"ID", true}, {"Item"}};
    for (const auto& p : totals.players) columns.push_back({shown(p.name), true});
    columns.push_back({"Total", true});
    std::vector<std::vector<std::string>> rows;
    for (const auto& item : totals.items) {
        std::vector<std::string> row{std::to_string(item.gid), shown(item.name)};
        for (const auto& p : totals.players) {
            // Looks up the stored name, not the cleaned one used as heading, since that is the key
            // of per_player. A player with no entry for the item gets a dim 0.
            const auto it = item.per_player.find(p.name);
            row.push_back(it == item.per_player.end() ? printer.styled("0", Style::dim) : number(it->second));
        }
        row.push_back(number(item.total));
        rows.push_back(std::move(row));
    }
    // The closing row has an empty ID cell and then one amount per player, so its cell count
    // equals that of the item rows and the total falls in the last column.
    std::vector<std::string> kamas_row{"", "Kamas"};
    for (const auto& p : totals.players) kamas_row.push_back(kamas(p.kamas));
    kamas_row.push_back(kamas(totals.total_kamas));
    rows.push_back(std::move(kamas_row));
    return out + "\n" + table(columns, rows, printer) +
           fmt::format("\nItems: {}. Kamas: {}.\n", number(totals.total_items), kamas(totals.total_kamas));
}

std::string fights_view(storage::Store& store, const Options& options, const console::Printer& printer) {
    // The words go to the store as typed. An absent session searches all of them.
    const auto found = store.search_fights(options.find, options.session);
    if (options.output == Output::json) {
        Json fights = Json::array();
        for (const auto& f : found.fights) {
            Json items = Json::array();
            for (const auto& l : f.items) items.push_back(item_json(l));
            // A missing session, map or outcome is written as null. The outcome is handled in
            // place and not by opt(), because its enum value must first be turned into text.
            fights.push_back({{"id", f.id},
                              {"ended_at", f.ended_at},
                              {"session_id", opt(f.session_id)},
                              {"session_name", opt(f.session_name)},
                              {"map_id", opt(f.map_id)},
                              {"map_label", opt(f.map_label)},
                              {"players", f.players},
                              {"outcome", f.outcome ? Json(std::string(to_string(*f.outcome))) : Json()},
                              {"items", items},
                              {"item_count", f.item_count},
                              {"kamas", f.kamas}});
        }
        // "found" counts the fights in this answer, while "total" is the figure the store reports.
        // Both are given so that a script can compare them.
        return Json{{"words", options.find},
                    {"session_id", opt(options.session)},
                    {"found", found.fights.size()},
                    {"total", found.total},
                    {"fights", fights}}
                   .dump(2) +
               "\n";
    }
    // Built before the check for an empty result, because that exit ends with this line too.
    const std::string count = format::fights_found(static_cast<std::int64_t>(found.fights.size()), found.total);
    std::string out = printer.styled(scope_title("Fights", options.session), Style::bold) + "\n";
    if (found.fights.empty()) return out + count + "\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& f : found.fights) {
        // Players and items are each folded into one cell, separated by commas. Names are cleaned
        // one by one, and a list that stays empty is shown as a dash.
        std::string players, items;
        for (const auto& name : f.players) players += (players.empty() ? "" : ", ") + shown(name);
        for (const auto& l : f.items) items += (items.empty() ? "" : ", ") + shown(l.name) + " \u00d7" + number(l.quantity);
        // The session name is tested after cleaning, so an absent name, an empty one and one made
        // only of control characters all give a dash.
        rows.push_back({std::to_string(f.id), date_time(f.ended_at), shown(f.session_name).empty() ? dash() : shown(f.session_name),
                        f.map_label ? shown(*f.map_label) : dash(), players.empty() ? dash() : players,
                        format::outcome_label(f.outcome), items.empty() ? dash() : items, kamas(f.kamas)});
    }
    return out + "\n" +
           table({{"ID", true}, {"When"}, {"Session"}, {"Map"}, {"Players"}, {"Outcome"}, {"Items"}, {"Kamas", true}},
                 rows, printer) +
           "\n" + count + "\n";
}

}  // namespace

std::string render(View view, storage::Store& store, const Options& options, const console::Printer& printer) {
    // Checked before any view runs, so an unsupported format costs no read. The four views without
    // CSV depend on this, as they would otherwise answer with a table.
    if (options.output == Output::csv && view != View::ledger && view != View::totals) {
        throw std::invalid_argument("only the ledger and the totals have a CSV export");
    }
    switch (view) {
        case View::sessions: return sessions_view(store, options.output, printer);
        case View::ledger: return ledger_view(store, options, printer);
        case View::pending: return pending_view(store, options.output, printer);
        case View::packs: return packs_view(store, options.output, printer);
        case View::totals: return totals_view(store, options, printer);
        case View::fights: return fights_view(store, options, printer);
    }
    // Reached only for a value outside the enumerators above. Having no default label lets the
    // compiler warn when a new View has no case.
    return {};
}

int run(View view, const Options& options) {
    const std::filesystem::path db = options.db ? std::filesystem::path(*options.db) : paths::default_db_path();
    const console::Printer out;
    // Tested before the Store is constructed, so a missing database ends in a message and status 1
    // and never reaches the store.
    if (const auto missing = storage_commands::missing_database(db)) {
        out.line(out.styled(*missing, Style::red));
        return 1;
    }
    storage::Store store(db);
    // Machine-readable output carries no colour, terminal or not.
    const console::Printer printer(stdout, out.colour() && options.output == Output::table);
    // The text is complete before anything is printed, so a view that throws leaves no
    // half-written JSON or CSV on the output. It owns its characters, which is why the store can
    // be closed first.
    const std::string text = render(view, store, options, printer);
    store.close();
    printer.print(text);
    return 0;
}

}  // namespace tallywick::accounts
