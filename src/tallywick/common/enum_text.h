// States are enums inside the program and text only where they cross an edge (a database column, a
// JSON file, a log line). Each such enum keeps, beside it, a `to_string` written as a switch without
// `default:` (so the compiler names every switch a new value must join) and the array of its values;
// `from_text` reads the text back through that one conversion, so the two directions cannot disagree.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tallywick::common {

// The value whose text is `text`, or nothing for a text no value has.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> from_text(const std::array<Enum, N>& values, std::string_view text) {
    for (const Enum value : values) {
        if (to_string(value) == text) return value;
    }
    return std::nullopt;
}

// True when `values` holds each value from the first (0) to `last` once, in order: put beside each
// value list in a static_assert, so a value added to the enum and forgotten in the list fails the build.
template <typename Enum, std::size_t N>
constexpr bool lists_every_value(const std::array<Enum, N>& values, Enum last) {
    if (N != static_cast<std::size_t>(last) + 1) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(values[i]) != i) return false;
    }
    return true;
}

}  // namespace tallywick::common
