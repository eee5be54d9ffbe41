// The fight record: one finished fight with every fighter's result and haul.
//
// A record's identity is its content (fingerprint): obfuscated builds expose no usable fight id, so the
// same fighters with the same kamas and the same drops are the same fight. Names, levels, outcomes,
// experience, the map and the times stay out of it, so a fight decoded again with better names, or
// given its map later, keeps its identity in every stored database.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallywick/capture/wireformat.h"
#include "tallywick/common/enum_text.h"

namespace tallywick::recognition {

// How a fight ended for one fighter, as the result entry's outcome code says.
enum class Outcome { lost, draw, victory, tax, unknown };

// The stored text: RESULT_LOST, RESULT_DRAW, RESULT_VICTORY, RESULT_TAX or UNKNOWN.
constexpr std::string_view to_string(Outcome outcome) {
    switch (outcome) {
        case Outcome::lost: return "RESULT_LOST";
        case Outcome::draw: return "RESULT_DRAW";
        case Outcome::victory: return "RESULT_VICTORY";
        case Outcome::tax: return "RESULT_TAX";
        case Outcome::unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

inline constexpr std::array OUTCOMES{Outcome::lost, Outcome::draw, Outcome::victory, Outcome::tax, Outcome::unknown};
static_assert(common::lists_every_value(OUTCOMES, Outcome::unknown));

// The outcome of an entry's code (0 lost, 1 draw, 2 victory, 3 tax); any other code, or none, is unknown.
constexpr Outcome outcome_of(std::optional<int> code) {
    if (!code || *code < 0 || *code > 3) return Outcome::unknown;
    return OUTCOMES[static_cast<std::size_t>(*code)];
}

// The outcome a stored text names; a text that names none reads as unknown.
constexpr Outcome outcome_from_string(std::string_view text) {
    return common::from_text(OUTCOMES, text).value_or(Outcome::unknown);
}

// Whether a fighter earns a line in a loot table: players always, anyone else only with loot or kamas.
constexpr bool worth_a_line(bool is_player, bool has_loot, std::int64_t kamas) {
    return is_player || has_loot || kamas != 0;
}

struct LootLine {
    std::int64_t item_gid = 0;
    std::int64_t quantity = 0;
    friend bool operator==(const LootLine&, const LootLine&) = default;
};

struct FighterResult {
    std::int64_t fighter_id = 0;  // signed: monsters and summons are negative
    std::optional<std::string> name;
    std::optional<std::int64_t> level;
    std::optional<std::int64_t> breed_id;  // not decoded
    std::optional<std::int64_t> team;      // not decoded
    Outcome outcome = Outcome::unknown;
    std::int64_t xp = 0;
    std::int64_t kamas = 0;
    std::vector<LootLine> loot;
    bool is_player = false;

    // Mostly when capture started after the fight began and the name-bearing messages were missed.
    bool unresolved() const noexcept { return !name || name->empty(); }
    // The name, or "#" and the fighter id.
    std::string display_name() const;
    std::int64_t total_items() const noexcept;
    bool worth_a_line() const noexcept { return recognition::worth_a_line(is_player, !loot.empty(), kamas); }
    friend bool operator==(const FighterResult&, const FighterResult&) = default;
};

struct FightRecord {
    std::string source_client;
    std::string flow_label;
    std::int64_t fight_uid = 0;  // obfuscated builds do not expose it
    double ended_at = 0;
    std::int64_t duration_s = 0;
    std::optional<double> started_at;
    std::optional<std::int64_t> map_id;
    std::optional<std::string> fight_type;
    bool contain_boss = false;
    std::int64_t reward_rate = 100;
    std::vector<std::int64_t> monsters;
    std::vector<FighterResult> fighters;
    std::optional<capture::Bytes> raw;

    // 16 lowercase hexadecimal characters of the SHA-1 of canonical_text().
    std::string fingerprint() const;
    // Fighters by id, each as "id:kamas:[(item, quantity), ...]", joined by "|".
    std::string canonical_text() const;
    // Fighters worth a line in a loot table: players, and anyone with loot or kamas, in list order.
    std::vector<const FighterResult*> players() const;
    std::int64_t total_kamas() const noexcept;
    std::int64_t total_items() const noexcept;
    // Every looted item id, fighter by fighter, repeats kept.
    std::vector<std::int64_t> item_ids() const;
    friend bool operator==(const FightRecord&, const FightRecord&) = default;
};

}  // namespace tallywick::recognition
