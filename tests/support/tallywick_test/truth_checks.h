// Comparing what the program recovered from a generated capture with the generator's ground truth.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trafficgen/trafficgen.h"

namespace tallywick::test {

// Which name a fighter must carry: the one the tracker gave it at the result, or the one the store
// holds once the whole capture went by (a name the traffic gave afterwards included), or either of
// those (a capture stopped part way, which may have stopped before the later name came).
enum class NameAt { result, stored, either };

// An outcome as its stored text; a row without one as empty text. (A template: the outcome's type and
// its conversion belong to a layer this support library sits below.)
template <class Outcome>
std::string outcome_text(const Outcome& outcome) {
    return std::string(to_string(outcome));
}
template <class Outcome>
std::string outcome_text(const std::optional<Outcome>& outcome) {
    return outcome ? outcome_text(*outcome) : std::string();
}

// One fighter, field by field, whether it was recovered by the tracker or read back from the store:
// both carry the same fields, the store's outcome as optional.
template <class Fighter>
void expect_fighter_is(const Fighter& got, const trafficgen::TruthFighter& want, NameAt at = NameAt::result) {
    EXPECT_EQ(got.fighter_id, want.fighter_id);
    EXPECT_EQ(static_cast<std::int64_t>(got.is_player), want.is_player ? 1 : 0);
    const std::optional<std::string> stored = want.name ? want.name : want.later_name;
    switch (at) {
        case NameAt::result: EXPECT_EQ(got.name, want.name); break;
        case NameAt::stored: EXPECT_EQ(got.name, stored); break;
        case NameAt::either: EXPECT_TRUE(got.name == want.name || got.name == stored) << got.fighter_id; break;
    }
    EXPECT_EQ(got.level, want.level);
    EXPECT_EQ(outcome_text(got.outcome), want.outcome);
    EXPECT_EQ(got.xp, want.xp);
    EXPECT_EQ(got.kamas, want.kamas);
    std::vector<std::pair<std::int64_t, std::int64_t>> loot;
    for (const auto& line : got.loot) loot.emplace_back(line.item_gid, line.quantity);
    EXPECT_EQ(loot, want.loot);
}

}  // namespace tallywick::test
