// The plain records the Store returns: values copied out of the database, owned by the caller and
// independent of the store's lock and connection.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallywick/common/enum_text.h"
#include "tallywick/recognition/models.h"

namespace tallywick::storage {

// --- states, and the text each is stored as

// Who a character is: the user's own ("self") or a client.
enum class Role { self, client };
constexpr std::string_view to_string(Role role) {
    switch (role) {
        case Role::self: return "self";
        case Role::client: return "client";
    }
    return "client";
}
inline constexpr std::array ROLES{Role::self, Role::client};
static_assert(common::lists_every_value(ROLES, Role::client));
// The role a text names, or nothing.
constexpr std::optional<Role> role_from_string(std::string_view text) { return common::from_text(ROLES, text); }
// The role a text names; any other text raises std::invalid_argument("unknown role '<text>'").
Role parse_role(std::string_view text);

// Who said so: the user ("manual") or the inference ("inferred"). A manual answer is never replaced by
// an inference.
enum class RoleSource { manual, inferred };
constexpr std::string_view to_string(RoleSource source) {
    switch (source) {
        case RoleSource::manual: return "manual";
        case RoleSource::inferred: return "inferred";
    }
    return "inferred";
}
inline constexpr std::array ROLE_SOURCES{RoleSource::manual, RoleSource::inferred};
static_assert(common::lists_every_value(ROLE_SOURCES, RoleSource::inferred));

// What a client pays with: the drops, a kamas fee, or both. `mixed` is never stored: it is how the
// all-sessions ledger reads deals of one client that disagree.
enum class DealKind { drops, fee, both, mixed };
constexpr std::string_view to_string(DealKind kind) {
    switch (kind) {
        case DealKind::drops: return "drops";
        case DealKind::fee: return "fee";
        case DealKind::both: return "both";
        case DealKind::mixed: return "mixed";
    }
    return "drops";
}
inline constexpr std::array DEAL_KIND_VALUES{DealKind::drops, DealKind::fee, DealKind::both, DealKind::mixed};
static_assert(common::lists_every_value(DEAL_KIND_VALUES, DealKind::mixed));
// The kinds a deal can be stored with.
inline constexpr std::array DEAL_KINDS{DealKind::drops, DealKind::fee, DealKind::both};
// The stored kind a text names; any other text ("mixed" included) raises
// std::invalid_argument("unknown deal kind '<text>'").
DealKind parse_deal_kind(std::string_view text);

// One fight_pack row's kind: a purchase, or a reset that draws a line under the earlier purchases.
enum class PackMovementKind { purchase, reset };
constexpr std::string_view to_string(PackMovementKind kind) {
    switch (kind) {
        case PackMovementKind::purchase: return "purchase";
        case PackMovementKind::reset: return "reset";
    }
    return "purchase";
}
inline constexpr std::array PACK_MOVEMENT_KINDS{PackMovementKind::purchase, PackMovementKind::reset};
static_assert(common::lists_every_value(PACK_MOVEMENT_KINDS, PackMovementKind::reset));

// Where a client's pack stands: not tracked, used up ("over"), on its last fight, or with fights left.
// Listed in the order the packs table sorts them.
enum class PackStatus { over, last, ok, none };
constexpr std::string_view to_string(PackStatus status) {
    switch (status) {
        case PackStatus::over: return "over";
        case PackStatus::last: return "last";
        case PackStatus::ok: return "ok";
        case PackStatus::none: return "none";
    }
    return "none";
}
inline constexpr std::array PACK_STATUSES{PackStatus::over, PackStatus::last, PackStatus::ok, PackStatus::none};
static_assert(common::lists_every_value(PACK_STATUSES, PackStatus::none));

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
    friend bool operator==(const SessionRow&, const SessionRow&) = default;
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
    std::optional<recognition::Outcome> outcome;  // absent when the row holds none
    bool alive = true;
    std::int64_t xp = 0;
    std::int64_t kamas = 0;
    bool is_player = false;
    std::string display_name;  // the name when not empty, else "#" and the fighter id
    std::vector<LootEntry> loot;

    bool worth_a_line() const noexcept { return recognition::worth_a_line(is_player, !loot.empty(), kamas); }
};

// One fight in full: players first, then in stored order; loot in stored order.
struct FightDetail : FightHeader {
    std::vector<FighterRow> fighters;

    // Every looted item id, fighter by fighter, repeats kept.
    std::vector<std::int64_t> item_ids() const {
        std::vector<std::int64_t> ids;
        for (const auto& f : fighters) {
            for (const auto& line : f.loot) ids.push_back(line.item_gid);
        }
        return ids;
    }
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

// A player identity that has no name yet ("#" and its fighter id), as the roles dialog lists it.
struct UnnamedPlayer {
    std::string identity;  // "#" followed by the fighter id
    std::int64_t fighter_id = 0;
    std::int64_t fights = 0;            // distinct fights
    std::optional<std::int64_t> level;  // highest seen
    friend bool operator==(const UnnamedPlayer&, const UnnamedPlayer&) = default;
};

struct RoleRecord {
    std::string name;
    Role role = Role::client;
    RoleSource source = RoleSource::inferred;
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

// --- accounting: deals, the ledger and pending debts

// One looted item of a client, summed over the fights in scope.
struct ItemLine {
    std::int64_t gid = 0;
    std::int64_t quantity = 0;
    std::string name;  // the cached label, else "#" and the gid
    std::optional<std::string> image_url;
    bool known = false;  // the item is cached
    friend bool operator==(const ItemLine&, const ItemLine&) = default;
};

// One fight a search found, with what a result row shows.
struct FoundFight {
    std::int64_t id = 0;
    double ended_at = 0;
    std::optional<std::int64_t> session_id;
    std::optional<std::string> session_name;  // absent for a fight outside any session
    std::optional<std::int64_t> map_id;
    // As the history shows the map: the cached map's label, "#" and the id when not cached; absent
    // without a map.
    std::optional<std::string> map_label;
    std::vector<std::string> players;  // the player fighters' display names, in stored order
    // The user's outcome: that of the first fighter whose name has the role "self"; absent when none has.
    std::optional<recognition::Outcome> outcome;
    std::vector<ItemLine> items;  // per item, its quantities summed over the fighters, first looted first
    std::int64_t item_count = 0;  // the sum of its loot quantities
    std::int64_t kamas = 0;       // the sum of its fighters' kamas
    friend bool operator==(const FoundFight&, const FoundFight&) = default;
};

// What a search found, newest first, and how many fights it looked through.
struct FightSearch {
    std::vector<FoundFight> fights;
    std::int64_t matched = 0;  // the fights the words match: more than listed when a limit left the oldest out
    std::int64_t total = 0;    // the fights in the scope searched (a session, or every fight)
    friend bool operator==(const FightSearch&, const FightSearch&) = default;
};

// What one client owes over the fights in scope, with the deals folded over the sessions in scope.
struct ClientRecord {
    std::string name;    // the character name, or "#" and the fighter id for an unnamed player
    bool named = false;  // the identity is a character name
    std::optional<std::int64_t> level;
    std::int64_t fights = 0;  // fighter rows (appearances)
    std::int64_t kamas_looted = 0;
    DealKind kind = DealKind::drops;  // mixed when the deals in scope disagree
    std::int64_t fee_kamas = 0;  // summed over the deals in scope
    bool settled = false;        // at least one deal, and every one settled
    std::optional<double> settled_at;
    std::optional<std::string> note;  // the first non-empty note, oldest session first
    std::vector<ItemLine> items;      // owed
    std::vector<ItemLine> kept;       // excluded items: they stay with the client
    std::int64_t items_owed = 0;
    std::int64_t items_kept = 0;
    friend bool operator==(const ClientRecord&, const ClientRecord&) = default;
};

struct LedgerTotals {
    std::int64_t clients = 0;
    std::int64_t pending = 0;  // clients not settled
    std::int64_t items_owed = 0;
    std::int64_t items_pending = 0;
    std::int64_t fees_owed = 0;
    std::int64_t fees_pending = 0;
    friend bool operator==(const LedgerTotals&, const LedgerTotals&) = default;
};

struct LedgerRecord {
    std::optional<std::int64_t> session_id;  // absent: all sessions
    std::vector<std::string> self;           // sorted
    bool roles_known = false;                // a "self" name is stored
    bool roles_confirmed = false;            // roles are stored and every one is "manual"
    std::vector<ClientRecord> clients;       // owing first, then most items owed, then by name
    LedgerTotals totals;
    friend bool operator==(const LedgerRecord&, const LedgerRecord&) = default;
};

// One client who still owes something for one session.
struct PendingRecord : ClientRecord {
    std::int64_t session_id = 0;
    std::string session_name;
    double started_at = 0;
    friend bool operator==(const PendingRecord&, const PendingRecord&) = default;
};

// --- fight packs

// One fight_pack row: a purchase, or a reset that draws a line under the earlier purchases.
struct PackMovement {
    std::int64_t id = 0;
    std::string client_name;
    PackMovementKind kind = PackMovementKind::purchase;
    std::int64_t fights_paid = 0;
    std::int64_t kamas_paid = 0;
    double bought_at = 0;
    std::optional<std::string> note;
    friend bool operator==(const PackMovement&, const PackMovement&) = default;
};

// A client's movements folded: the purchases since the latest reset.
struct PackState {
    bool tracked = false;
    std::optional<double> since;  // the earliest purchase in force: wins count from here
    std::int64_t fights_paid = 0;
    std::int64_t kamas_paid = 0;
    std::vector<PackMovement> purchases;
};

struct ClientPackRecord {
    std::string name;
    std::optional<std::int64_t> level;  // over all fights; absent when never seen
    std::int64_t fights_total = 0;      // distinct fights over all fights
    std::optional<double> last_fight_at;
    bool tracked = false;
    std::optional<double> since;
    std::int64_t fights_paid = 0;
    std::int64_t kamas_paid = 0;  // purchases in force only
    std::int64_t fights_used = 0;
    std::int64_t remaining = 0;  // may be negative
    PackStatus status = PackStatus::none;
    std::vector<PackMovement> movements;  // every one, oldest first
    friend bool operator==(const ClientPackRecord&, const ClientPackRecord&) = default;
};

struct PacksTotals {
    std::int64_t tracked = 0;
    std::int64_t remaining = 0;   // negative counts as 0
    std::int64_t kamas_paid = 0;  // every purchase ever recorded for the listed clients
    std::int64_t over = 0;
    std::int64_t last = 0;
    friend bool operator==(const PacksTotals&, const PacksTotals&) = default;
};

struct PacksRecord {
    bool roles_known = false;
    std::vector<ClientPackRecord> clients;  // over, last, ok, none, then fewest left, then name
    PacksTotals totals;

    // The names of the clients in this state, in list order.
    std::vector<std::string> names_with(PackStatus status) const {
        std::vector<std::string> names;
        for (const auto& client : clients) {
            if (client.status == status) names.push_back(client.name);
        }
        return names;
    }
    friend bool operator==(const PacksRecord&, const PacksRecord&) = default;
};

struct PackAlerts {
    std::int64_t tracked = 0;
    std::int64_t remaining = 0;
    std::vector<std::string> over;  // sorted
    std::vector<std::string> last;  // sorted
    friend bool operator==(const PackAlerts&, const PackAlerts&) = default;
};

// --- the item-by-fighter pivot

struct PlayerTotals {
    std::string name;  // the name, or "#" and the fighter id
    std::int64_t kamas = 0;
    std::int64_t xp = 0;
    std::int64_t fights = 0;  // fighter rows
    bool is_player = false;
    std::int64_t items = 0;
    friend bool operator==(const PlayerTotals&, const PlayerTotals&) = default;
};

struct ItemTotals {
    std::int64_t gid = 0;
    std::map<std::string, std::int64_t> per_player;  // identity -> quantity, only those who looted it
    std::int64_t total = 0;
    std::string name;
    std::optional<std::string> image_url;
    std::optional<std::string> type_name;
    bool known = false;
    friend bool operator==(const ItemTotals&, const ItemTotals&) = default;
};

struct TotalsRecord {
    std::int64_t fights = 0;
    std::vector<PlayerTotals> players;  // the visible fighters: most items first, then by name
    std::vector<ItemTotals> items;      // largest total first, then by name
    std::int64_t total_kamas = 0;       // over the visible fighters
    std::int64_t total_items = 0;
    friend bool operator==(const TotalsRecord&, const TotalsRecord&) = default;
};

// --- the evening over time and the sessions side by side

// The length of the evening chart's step. Time zones sit whole quarter hours away from UTC, so a
// quarter hour counted from the epoch is one on the user's clock too.
inline constexpr std::int64_t QUARTER_HOUR_S = 900;

// The fights of one session that ended in one quarter hour.
struct QuarterHour {
    std::int64_t index = 0;  // the quarter hour since the epoch: it starts at index * QUARTER_HOUR_S
    std::int64_t fights = 0;
    std::int64_t kamas = 0;  // every fighter's kamas, as a listed fight sums them
    friend bool operator==(const QuarterHour&, const QuarterHour&) = default;
};

// What one session's fights brought, as its totals pivot sums it.
struct SessionTally {
    std::int64_t session_id = 0;
    std::int64_t fights = 0;
    std::int64_t kamas = 0;
    std::int64_t items = 0;
    friend bool operator==(const SessionTally&, const SessionTally&) = default;
};

}  // namespace tallywick::storage
