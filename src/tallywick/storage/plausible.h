// The largest amounts a fight can really hand out, and how sums over stored fights stay within 64 bits.
//
// Kamas, experience and quantities are read from the traffic as 64-bit values with no bound of their
// own: a field read wrongly, or a database written by someone else, can hold 2^62 kamas. Such a fight
// is kept as stored (its raw bytes may be decoded better later), but a value beyond these bounds is
// left out of every sum, so that one absurd fight neither bills a client nor breaks the ledger for
// every other one. Negative amounts are left out as well: no fight takes kamas, experience or items.
//
// Why sums cannot overflow. Every sum adds values kept within [0, bound]; n such values stay within
// INT64_MAX (9 223 372 036 854 775 807) while n <= INT64_MAX / bound:
//   - kamas:      INT64_MAX / 2e9  = 4 611 686 018 fighter rows;
//   - quantities: INT64_MAX / 1e5  = 92 233 720 368 547 loot lines, more than SQLite's largest file
//                 (2^32 - 2 pages of 64 KiB, about 2.8e14 bytes) can hold at 10 bytes or more a line;
//   - experience: INT64_MAX / 1e13 = 922 337 fighter rows.
// The kamas and experience counts are beyond any real history but within what a file may hold, so no
// sum relies on them alone: the sums made in SQL use total(), which never fails and reads back
// exactly as an integer below 2^53 (9.0e15, that is 4.5 million fighter rows at the kamas bound) and
// as INT64_MAX beyond; the sums made in C++ add with detail::add_capped, which stops at INT64_MAX
// rather than wrapping or failing.
#pragma once

#include <cstdint>
#include <string>

namespace tallywick::storage {

// A character's purse holds at most 2 000 000 000 kamas in the game, so no fight can hand one more.
inline constexpr std::int64_t MAX_PLAUSIBLE_KAMAS = 2'000'000'000;
// Experience keeps counting past level 200 (omega levels), where one fight of a character at the top
// can bring about 10^12; ten times that leaves room for every real gain and still catches a field
// read from the wrong place, which is typically an id or a time in the 10^15 to 10^19 range.
inline constexpr std::int64_t MAX_PLAUSIBLE_XP = 10'000'000'000'000;
// One loot line is at most one stack of an item, and a stack holds at most 100 000.
inline constexpr std::int64_t MAX_PLAUSIBLE_QUANTITY = 100'000;

namespace detail {

// The SQL condition that `column` lies within [0, bound]. The bound is a constant of the code, written
// into the statement text.
inline std::string within(const std::string& column, std::int64_t bound) {
    return "(" + column + " BETWEEN 0 AND " + std::to_string(bound) + ")";
}

// The SQL value of `column` when within [0, bound], else 0: what a sum adds for it.
inline std::string plausible(const std::string& column, std::int64_t bound) {
    return "(CASE WHEN " + within(column, bound) + " THEN " + column + " ELSE 0 END)";
}

// Whether a value is within [0, bound].
inline constexpr bool is_plausible(std::int64_t value, std::int64_t bound) {
    return value >= 0 && value <= bound;
}

}  // namespace detail
}  // namespace tallywick::storage
