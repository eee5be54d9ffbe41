#include "tallywick/storage/export.h"

#include <vector>

namespace tallywick::storage {
namespace {

std::string field(std::string_view text) {
    if (text.find_first_of(";\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void row(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ';';
        out += field(fields[i]);
    }
    out += "\r\n";
}

std::string number(std::int64_t value) { return std::to_string(value); }

// Names, labels and notes come from the game, a shared database or an item server. A spreadsheet
// takes a cell that starts with "=", "+", "-" or "@" (or with a tab or a carriage return before
// one) for a formula, so such a cell is written after an apostrophe, which the spreadsheet shows as
// text and hides; a NUL byte ends the text early in some readers and is dropped. Headings, fixed
// words and numbers never go through here.
std::string text_cell(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    for (const char c : text) {
        if (c != '\0') out += c;
    }
    if (!out.empty() && FORMULA_STARTERS.find(out.front()) != std::string_view::npos) out.insert(out.begin(), '\'');
    return out;
}

}  // namespace

std::string totals_csv(const TotalsRecord& totals, const Translate& t) {
    std::string out(CSV_BOM);
    std::vector<std::string> header{t("export.item_gid"), t("export.item")};
    for (const auto& p : totals.players) header.push_back(text_cell(p.name));
    header.push_back(t("export.total"));
    row(out, header);
    for (const auto& item : totals.items) {
        std::vector<std::string> line{number(item.gid), text_cell(item.name)};
        for (const auto& p : totals.players) {
            const auto it = item.per_player.find(p.name);
            line.push_back(number(it == item.per_player.end() ? 0 : it->second));
        }
        line.push_back(number(item.total));
        row(out, line);
    }
    std::vector<std::string> kamas{"", t("export.kamas")};
    for (const auto& p : totals.players) kamas.push_back(number(p.kamas));
    kamas.push_back(number(totals.total_kamas));
    row(out, kamas);
    return out;
}

std::string ledger_csv(const LedgerRecord& ledger, const Translate& t) {
    std::string out(CSV_BOM);
    row(out, {t("export.client"), t("export.level"), t("export.status"), t("export.deal"), t("export.item_gid"),
              t("export.item"), t("export.quantity"), t("export.note")});
    const std::string settled = t("export.settled"), awaiting = t("export.awaiting");
    for (const auto& client : ledger.clients) {
        const std::string level = client.level.value_or(0) != 0 ? number(*client.level) : "";
        const std::string& status = client.settled ? settled : awaiting;
        const std::string name = text_cell(client.name);
        const std::string kind = text_cell(to_string(client.kind));
        const std::string note = text_cell(client.note.value_or(""));
        for (const auto& item : client.items) {
            row(out, {name, level, status, kind, number(item.gid), text_cell(item.name), number(item.quantity),
                      note});
        }
        if (client.fee_kamas != 0) {
            row(out, {name, level, status, kind, "", t("export.agreed_fee"), number(client.fee_kamas), note});
        }
    }
    out += "\r\n";
    row(out, {"TOTAL", "", "", "", "", t("export.items_owed"), number(ledger.totals.items_owed), ""});
    row(out, {"TOTAL", "", awaiting, "", "", t("export.items"), number(ledger.totals.items_pending), ""});
    row(out, {"TOTAL", "", "", "", "", t("export.fees_owed"), number(ledger.totals.fees_owed), ""});
    return out;
}

}  // namespace tallywick::storage
