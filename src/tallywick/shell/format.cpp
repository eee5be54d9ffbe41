/*
 * Turns raw values from storage into the text shown to the user, with the catalogue supplying the
 * words through i18n::t. Numbers meet in integer_text, which alone does the digit grouping:
 * real_text narrows a floating-point value to 64 bits for it, and kamas and the fight counts reach
 * it through the number templates. Times pass through local_time, and a time that cannot be
 * converted becomes the dash, like a missing one. Fight types and deal kinds are looked up in two
 * constant tables by exact text, with a readable fallback for unknown ones.
 */
#include "tallywick/shell/format.h"

#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tallywick/shell/i18n.h"

namespace tallywick::format {

namespace {

// The array length must follow the rows: a row too many does not compile, while a missing one
// leaves an empty pair at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> FIGHT_TYPES{{
    {"FIGHT_TYPE_PvM", "fight_type.pvm"},
    {"FIGHT_TYPE_PvMA", "fight_type.pvma"},
    {"FIGHT_TYPE_AGGRESSION", "fight_type.aggression"},
    {"FIGHT_TYPE_CHALLENGE", "fight_type.challenge"},
    {"FIGHT_TYPE_PVP_ARENA", "fight_type.arena"},
    {"FIGHT_TYPE_PvT", "fight_type.collector"},
    {"FIGHT_TYPE_PvPr", "fight_type.prism"},
    {"FIGHT_TYPE_BREACH", "fight_type.breach"},
    {"FIGHT_TYPE_KOH", "fight_type.koh"},
    {"FIGHT_TYPE_MXvM", "fight_type.multi"},
    {"FIGHT_TYPE_PvMU", "fight_type.mutant"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> DEAL_LABELS{{
    {"drops", "deal.drops"},
    {"fee", "deal.fee"},
    {"both", "deal.both"},
    {"mixed", "deal.mixed"},
}};

std::optional<std::tm> local_time(double epoch) {
    // Floor rather than a plain cast, which truncates toward zero: -0.5 belongs to second -1, not
    // second 0.
    const auto seconds = static_cast<std::time_t>(std::floor(epoch));
    std::tm tm{};
#ifdef _WIN32
    if (localtime_s(&tm, &seconds) != 0) return std::nullopt;
#else
    if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
#endif
    return tm;
}

}  // namespace

std::string dash() { return i18n::t("common.dash"); }

std::string integer_text(std::int64_t value) {
    const bool negative = value < 0;
    // Through the unsigned magnitude, so the most negative value has one too.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const std::string digits = fmt::format("{}", magnitude);
    std::string out = negative ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A separator goes in where the digits still to write are a multiple of three: 1234567
        // gets one at i = 1 (six left) and i = 4 (three left). The i > 0 test keeps 123 from
        // starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += THIN_SPACE;
        out += digits[i];
    }
    return out;
}

std::string real_text(double value) {
    if (!std::isfinite(value)) return dash();
    const double truncated = std::trunc(value);
    // Beyond the 64-bit range the value is pinned to its end rather than wrapped.
    if (truncated >= 9223372036854775807.0) return integer_text(std::numeric_limits<std::int64_t>::max());
    // The upper literal rounds to 2^63 as a double, one past the largest integer, hence >= above;
    // both tests must precede the cast, which is undefined out of range.
    if (truncated <= -9223372036854775808.0) return integer_text(std::numeric_limits<std::int64_t>::min());
    return integer_text(static_cast<std::int64_t>(truncated));
}

std::string kamas(std::optional<std::int64_t> value) {
    if (!value) return dash();
    return number(value) + std::string(THIN_SPACE) + "K";
}

std::string duration(std::optional<std::int64_t> seconds) {
    if (!seconds || *seconds == 0) return dash();
    // Negative values also end here, so -90 gives "-90s" and the division below sees only 60 or
    // more.
    if (*seconds < 60) return fmt::format("{}s", *seconds);
    return fmt::format("{}m{}{:02}s", *seconds / 60, THIN_SPACE, *seconds % 60);
}

std::string clock(std::optional<double> epoch) {
    if (!epoch || *epoch == 0) return dash();
    const auto tm = local_time(*epoch);
    if (!tm) return dash();
    return fmt::format("{:02}:{:02}:{:02}", tm->tm_hour, tm->tm_min, tm->tm_sec);
}

std::string date_time(std::optional<double> epoch) {
    if (!epoch || *epoch == 0) return dash();
    const auto tm = local_time(*epoch);
    if (!tm) return dash();
    // tm_mon counts from 0 and tm_year from 1900.
    return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", tm->tm_mday, tm->tm_mon + 1, tm->tm_year + 1900, tm->tm_hour,
                       tm->tm_min);
}

std::string fight_type(const std::optional<std::string>& value) {
    if (!value || value->empty()) return dash();
    for (const auto& [name, key] : FIGHT_TYPES) {
        if (name == *value) return i18n::t(key);
    }
    std::string out = *value;
    constexpr std::string_view prefix = "FIGHT_TYPE_";
    // The search resumes at the cut, where the following text has moved up.
    for (auto at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at)) out.erase(at, prefix.size());
    return out;
}

std::string outcome_label(const std::optional<recognition::Outcome>& outcome) {
    if (!outcome) return dash();
    switch (*outcome) {
        case recognition::Outcome::victory: return i18n::t("find.outcome_victory");
        case recognition::Outcome::lost: return i18n::t("find.outcome_lost");
        case recognition::Outcome::draw: return i18n::t("find.outcome_draw");
        case recognition::Outcome::tax: return i18n::t("find.outcome_tax");
        case recognition::Outcome::unknown: return i18n::t("find.outcome_unknown");
    }
    // Reached only by a value outside the enumerators above.
    return dash();
}

std::string fights_found(std::int64_t found, std::int64_t total) {
    // The field names must match the placeholders in the catalogue text, or t() returns that text
    // unfilled.
    return i18n::t("find.count", {{"found", number(found)}, {"total", number(total)}});
}

std::string fights_found(std::int64_t found, std::int64_t total, std::int64_t listed) {
    if (listed >= found) return fights_found(found, total);
    return i18n::t("find.count_newest", {{"found", number(found)}, {"total", number(total)}, {"listed", number(listed)}});
}

std::string deal_label(storage::DealKind kind) { return deal_label(to_string(kind)); }

std::string deal_label(std::string_view kind) {
    for (const auto& [name, key] : DEAL_LABELS) {
        if (name == kind) return i18n::t(key);
    }
    return std::string(kind);
}

}  // namespace tallywick::format
