// How numbers, amounts, durations, times, fight types, outcomes and deal kinds are written, in the window and
// in the console alike.
//
// Nothing here follows the host's locale: digits are grouped by three with U+202F and dates are
// written day/month/year whatever the machine says, so a window on an English system reads like one
// on a French system. Only words come from the catalogue. A missing value is the catalogue's dash.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tallywick/storage/records.h"

namespace tallywick::format {

// U+202F NARROW NO-BREAK SPACE in UTF-8: the only separator these formats use.
inline constexpr std::string_view THIN_SPACE = "\xE2\x80\xAF";

std::string dash();
// Digits grouped by three; a floating-point value truncated toward zero first.
std::string integer_text(std::int64_t value);
std::string real_text(double value);

template <std::integral T>
std::string number(T value) {
    return integer_text(static_cast<std::int64_t>(value));
}
template <std::floating_point T>
std::string number(T value) {
    return real_text(static_cast<double>(value));
}
template <class T>
std::string number(const std::optional<T>& value) {
    return value ? number(*value) : dash();
}
inline std::string number(std::nullopt_t) { return dash(); }
// number(value), THIN_SPACE, "K". Zero is an amount, not the dash.
std::string kamas(std::optional<std::int64_t> value);
// "5s", "1m 00s", "62m 05s" (no hour unit); the dash for 0 or no value.
std::string duration(std::optional<std::int64_t> seconds);
// Local "HH:MM:SS"; the dash for 0 or no value.
std::string clock(std::optional<double> epoch);
// Local "dd/mm/YYYY HH:MM"; the dash for 0 or no value.
std::string date_time(std::optional<double> epoch);
// The translated name of a stored fight type; an unknown one without its "FIGHT_TYPE_" prefix.
std::string fight_type(const std::optional<std::string>& value);
// The translated name of a fighter's outcome; the dash for none.
std::string outcome_label(const std::optional<recognition::Outcome>& outcome);
// "12 of 100 929 fights": how many fights a search found among how many.
std::string fights_found(std::int64_t found, std::int64_t total);
// "6 000 of 100 000 fights, the 500 newest listed".
std::string fights_found(std::int64_t found, std::int64_t total, std::int64_t listed);
// The translated name of a deal kind.
std::string deal_label(storage::DealKind kind);
// The same from its text; an unknown kind as it is.
std::string deal_label(std::string_view kind);

}  // namespace tallywick::format
