// Payloads and frames of the generated game, in a build's numbering.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout.h"
#include "rng.h"
#include "tallywick/capture/wireformat.h"

namespace tallywick::trafficgen {

using capture::Bytes;

struct RewardGroup {
    std::int64_t source = 0;                                   // the dropping monster's template id
    std::vector<std::pair<std::int64_t, std::int64_t>> items;  // (item id, quantity)
    std::vector<std::int64_t> extra;  // per item: a third varint, or 0 for a two-varint pair
    friend bool operator==(const RewardGroup&, const RewardGroup&) = default;
};

struct ResultEntry {
    std::int64_t id = 0;  // players >= 10^8, monsters -1 .. -100000
    bool player = false;
    int level = 1;
    int breed = 0;    // character class, or the monster's template id
    int outcome = 2;  // 0 lost, 2 victory
    int alive = 1;
    int prospecting = 0;  // players only, always above 10
    std::int64_t xp_gained = 0, xp_current = 0, xp_floor = 0, xp_next = 0, xp_guild = 0, xp_mount = 0;
    std::int64_t kamas = 0;
    std::vector<RewardGroup> groups;
};

struct Challenge {
    int id = 0;
    int bonus = 0;
    int success = 0;
};

struct FightResultMessage {
    std::int64_t end_ms = 0;  // epoch milliseconds, far above the duration bound
    std::int64_t duration_ms = 0;
    std::vector<ResultEntry> entries;
    std::vector<Challenge> challenges;
};

Bytes fight_result_payload(const Layout& l, const FightResultMessage& m);
Bytes show_player_payload(const Layout& l, std::int64_t id, int cell, const std::string& look, int breed,
                          const std::string& name, int level);
Bytes show_monster_payload(const Layout& l, std::int64_t id, int cell, const std::string& look,
                           int template_id, int grade, int level);
// The lone varint in field 1: a map announcement, or one of the messages that look like it.
Bytes lone_varint_payload(std::int64_t value);

enum class Wrapper { event, request, response };

// A whole frame (length prefix included) carrying the typed envelope of kind k at the build's depth.
Bytes game_frame(const Layout& l, Kind k, const Bytes& payload, Wrapper wrapper,
                 std::optional<std::uint64_t> uid = std::nullopt);

// A character look as the game writes it; never a message, never a name.
std::string look_string(Rng& rng, int breed);
// A protobuf-looking packed blob (cells of a path, map cell data).
Bytes packed_varints(Rng& rng, std::size_t count, std::int64_t max_value);
// Encoded fields concatenated in list order. Braced lists are evaluated left to right, so random
// values drawn while the parts are built come out in the same order with every compiler (function
// arguments have no such order).
Bytes fields(std::initializer_list<Bytes> parts);
// A chat line: always several words, so it is never taken for a character name.
std::string chat_line(Rng& rng);

}  // namespace tallywick::trafficgen
