// The plain records the Store returns: values copied out of the database, owned by the caller and
// independent of the store's lock and connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::storage {

// The sub-area of DofusDB that holds the fight arenas.
inline constexpr std::int64_t COMBAT_SUB_AREA_ID = 1036;

// What deleting a session would remove (or removed).
struct SessionContents {
    std::int64_t fights = 0;
    std::int64_t items = 0;  // sum of the loot quantities of those fights
    std::int64_t deals = 0;
    friend bool operator==(const SessionContents&, const SessionContents&) = default;
};

struct SessionRow {
    std::int64_t id = 0;
    std::string name;
    double started_at = 0;
    std::optional<double> ended_at;
    std::int64_t fights = 0;
    std::int64_t seconds_fighting = 0;
    bool active = false;  // not closed yet
};

// The fields shared by a listed fight and a fight in full detail.
struct FightHeader {
    std::int64_t id = 0;
    std::optional<std::int64_t> session_id;
    std::string source_client;
    std::optional<std::string> flow_label;
    std::int64_t fight_uid = 0;
    std::string fingerprint;
    std::optional<double> started_at;
    double ended_at = 0;
    std::int64_t duration_s = 0;
    std::optional<std::int64_t> map_id;
    std::optional<std::string> fight_type;
    bool contain_boss = false;
    std::int64_t reward_rate = 100;
    std::vector<std::int64_t> monsters;
    bool has_raw = false;  // the raw result payload is stored
    // How to show the map: the cached map's label, "#" and the id when not cached; absent without a map.
    std::optional<std::string> map_label;
    std::optional<std::int64_t> map_x;
    std::optional<std::int64_t> map_y;
};

// One fight as listed.
struct FightRow : FightHeader {
    std::int64_t items = 0;  // sum of its loot quantities
    std::int64_t kamas = 0;  // sum of its fighters' kamas
};

struct LootEntry {
    std::int64_t item_gid = 0;
    std::int64_t quantity = 0;
    friend bool operator==(const LootEntry&, const LootEntry&) = default;
};

// One stored fighter row with its loot.
struct FighterRow {
    std::int64_t id = 0;
    std::int64_t fight_id = 0;
    std::int64_t fighter_id = 0;
    std::optional<std::string> name;
    std::optional<std::int64_t> level;
    std::optional<std::int64_t> breed_id;
    std::optional<std::int64_t> team;
    std::optional<std::string> outcome;
    std::int64_t alive = 1;
    std::int64_t xp = 0;
    std::int64_t kamas = 0;
    std::int64_t is_player = 0;
    std::string display_name;  // the name when not empty, else "#" and the fighter id
    std::vector<LootEntry> loot;
};

// One fight in full: players first, then in stored order; loot in stored order.
struct FightDetail : FightHeader {
    std::vector<FighterRow> fighters;
};

// Row counts of the main tables.
struct Summary {
    std::int64_t fights = 0;
    std::int64_t loot_lines = 0;
    std::int64_t items_known = 0;
    std::int64_t sessions = 0;
    friend bool operator==(const Summary&, const Summary&) = default;
};

// A fight's stored raw result payload, for showing its structure.
struct RawFight {
    std::int64_t id = 0;
    double ended_at = 0;
    std::optional<std::vector<std::uint8_t>>
        raw_payload;  // absent on fights stored before payloads were kept
};

// What re-decoding a stored fight starts from.
struct StoredFight {
    std::int64_t id = 0;
    std::optional<std::int64_t> session_id;
    std::string source_client;
    std::optional<std::string> flow_label;
    double ended_at = 0;
    std::optional<std::vector<std::uint8_t>> raw_payload;
};

// One player fighter row with a name, for the role inference.
struct Appearance {
    std::string flow_label;  // empty for fights stored without one
    std::int64_t fight_id = 0;
    std::string name;
    std::optional<std::int64_t> level;
    friend bool operator==(const Appearance&, const Appearance&) = default;
};

struct RoleRecord {
    std::string name;
    std::string role;    // "self" or "client"
    std::string source;  // "manual" or "inferred"
    double updated_at = 0;
};

// A cached item name.
struct ItemInfo {
    std::int64_t gid = 0;
    std::optional<std::string> name_fr;
    std::optional<std::string> name_en;
    std::optional<std::int64_t> level;
    std::optional<std::string> type_name;
    std::optional<std::string> image_url;

    // The name in the language ("fr" for French, English for any other), then French, then English,
    // then "#" and the gid; empty names are skipped.
    std::string label(std::string_view language = "fr") const;
    friend bool operator==(const ItemInfo&, const ItemInfo&) = default;
};

// A cached map position.
struct MapInfo {
    std::int64_t map_id = 0;
    std::optional<std::int64_t> pos_x;
    std::optional<std::int64_t> pos_y;
    std::optional<std::int64_t> sub_area_id;
    std::optional<std::string> sub_area_name;

    // A fight arena: the map the client is on while a fight lasts.
    bool is_battlefield() const noexcept { return sub_area_id == COMBAT_SUB_AREA_ID; }
    // DofusDB gives 0,0 to places without a world position (interiors): that is no coordinate.
    bool has_coordinates() const noexcept { return pos_x.value_or(0) != 0 || pos_y.value_or(0) != 0; }
    // Anywhere a fight can happen, interiors included.
    bool is_world_position() const noexcept { return !is_battlefield(); }
    // "carte de combat" for an arena, else "[x,y]", else the sub-area name, else "#" and the id.
    std::string label() const;
    friend bool operator==(const MapInfo&, const MapInfo&) = default;
};

}  // namespace tallywick::storage
