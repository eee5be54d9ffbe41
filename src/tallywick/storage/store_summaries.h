// Each session's summaries kept in the database file, so that a fresh process (a console command, the
// window at start-up) reads the whole history's accounts without reading every fight.
//
// The per-session rows the caches of store_caches.h hold (a ledger's rows, a totals pivot's sums, the
// players the packs list, a session's figures) are written to the table `summary`, one row per session
// and kind, each marked fresh. Triggers stored in the file mark a session's rows stale whenever a fight,
// fighter, loot line or deal of it changes, whoever writes: this program, another process, an older
// version, `dedupe` or `rebuild`. A reader takes the fresh rows as they are, reads the others from the
// fights and writes them back. Nothing else reads the table, so a file without it (older) or with it
// (opened by an older version) is read as before.
//
// Consistency between processes: the rows read from the fights and the writing back are one
// transaction, begun as a read; when another process committed meanwhile, SQLite refuses the upgrade
// to a write (a stale snapshot) and nothing is written: the rows read are still right for this
// process, and the next reader reads them again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tallywick/storage/sqlite.h"

namespace tallywick::storage::detail {

struct ScopeRows;
struct TotalsRows;
struct PlayerSeen;
struct SessionFigures;

namespace summary {

// Which rows a summary holds; the stored value of each never changes.
enum class Kind : std::int64_t { ledger = 1, totals = 2, seen = 3, figures = 4 };

// The table and its triggers, each created when missing (part of the schema).
extern const char* const SCHEMA;

// A session's rows as stored; `rows` absent for a session with fights but no rows of this kind (a
// fight of monsters alone has no player for the ledger).
std::vector<std::uint8_t> encode(const ScopeRows* rows);
std::vector<std::uint8_t> encode(const TotalsRows* rows);
std::vector<std::uint8_t> encode(const std::map<std::string, PlayerSeen>* rows);
std::vector<std::uint8_t> encode(const SessionFigures* rows);
// False when the bytes are not a summary this version wrote (then read from the fights); `present`
// false for a session without rows.
bool decode(std::span<const std::uint8_t> bytes, ScopeRows& rows, bool& present);
bool decode(std::span<const std::uint8_t> bytes, TotalsRows& rows, bool& present);
bool decode(std::span<const std::uint8_t> bytes, std::map<std::string, PlayerSeen>& rows, bool& present);
bool decode(std::span<const std::uint8_t> bytes, SessionFigures& rows, bool& present);

// What the file holds for one kind, read inside the caller's transaction.
struct Stored {
    std::vector<std::int64_t> sessions;                          // with fights (NO_SESSION for fights of none)
    std::map<std::int64_t, std::vector<std::uint8_t>> fresh;     // by session
    std::vector<std::int64_t> kept;                              // every session with a row, fresh or not
};
Stored read(sqlite::Connection& db, Kind kind);
// Writes the sessions' rows as fresh and removes the rows of sessions without fights; throws
// SqliteError when the database refuses.
void write(sqlite::Connection& db, Kind kind, const std::map<std::int64_t, std::vector<std::uint8_t>>& rows,
           const std::vector<std::int64_t>& gone);

}  // namespace summary
}  // namespace tallywick::storage::detail
