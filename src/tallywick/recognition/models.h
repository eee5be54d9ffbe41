// The fight record: one finished fight with every fighter's result and haul.
//
// A record's identity is its content (fingerprint): obfuscated builds expose no usable fight id, so the
// same fighters with the same kamas and the same drops are the same fight. Names, levels, outcomes,
// experience, the map and the times stay out of it, so a fight decoded again with better names, or
// given its map later, keeps its identity in every stored database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/capture/wireformat.h"

namespace tallywick::recognition {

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
    std::string outcome = "UNKNOWN";
    std::int64_t xp = 0;
    std::int64_t kamas = 0;
    std::vector<LootLine> loot;
    bool is_player = false;

    // Mostly when capture started after the fight began and the name-bearing messages were missed.
    bool unresolved() const noexcept { return !name || name->empty(); }
    // The name, or "#" and the fighter id.
    std::string display_name() const;
    std::int64_t total_items() const noexcept;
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
    friend bool operator==(const FightRecord&, const FightRecord&) = default;
};

}  // namespace tallywick::recognition
