// CSV sheets of the totals pivot and of the ledger, made to open cleanly in a spreadsheet under a
// French locale: ";" between fields (with commas every row would land in one cell), CR LF line ends,
// and a UTF-8 byte-order mark first (without it accented item names arrive mangled). A field is
// quoted only when it holds ";", a double quote, CR or LF, inner quotes doubled; integers are plain
// decimal; an absent value is an empty field. A name, label or note that a spreadsheet would read as a
// formula (it starts with one of FORMULA_STARTERS) is written after an apostrophe, and NUL bytes are
// left out of them: these texts come from outside (a shared database, the item server).
//
// The headings are user-facing texts, but this layer sits below the translations: the caller passes
// the lookup, for instance
//     std::string text = storage::totals_csv(store.totals(id), [](std::string_view k) { return i18n::t(k); });
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tallywick/storage/records.h"

namespace tallywick::storage {

// The text of an export.* translation key.
using Translate = std::function<std::string(std::string_view key)>;

// U+FEFF in UTF-8: the first bytes of every sheet.
inline constexpr std::string_view CSV_BOM = "\xEF\xBB\xBF";

// The first characters that make a spreadsheet read a cell as a formula.
inline constexpr std::string_view FORMULA_STARTERS = "=+-@\t\r";

// One row per item (gid, name, each visible player's quantity, total), then the kamas row.
std::string totals_csv(const TotalsRecord& totals, const Translate& t);
// One row per owed item per client, a fee row where a fee is set, an empty row and three "TOTAL" rows.
std::string ledger_csv(const LedgerRecord& ledger, const Translate& t);

}  // namespace tallywick::storage
