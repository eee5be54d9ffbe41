// Shape detectors: fight results, map changes and character names, read from protobuf wire data
// without any schema.
//
// The game hides message names and renumbers fields between builds, so nothing here looks at a name or
// assumes a field number. A fight result is recognised by its structure: one length-delimited field
// repeated once per fighter; in each entry a fighter block (actor id, level, experience), a varint
// outcome and a rewards container whose reward groups list (item id, quantity) pairs after the id of
// the monster that dropped them. Every function here is pure and never throws on malformed bytes.
//
// Wire values beyond 64 bits (a tenth varint byte above 1, which no encoder writes) are read as
// 2^64 - 1: that keeps them above every threshold used here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallywick/capture/wireformat.h"

namespace tallywick::recognition {

using capture::ByteView;
using capture::Bytes;
using capture::Field;

inline constexpr std::uint64_t MIN_ITEM_ID = 100;
inline constexpr std::uint64_t MAX_ITEM_ID = 60000;
inline constexpr std::uint64_t MAX_QUANTITY = 1000000;
inline constexpr std::uint64_t MIN_ACTOR_ID = 100000000;
inline constexpr std::uint64_t NEGATIVE_ID_FLOOR = 18446744073709451616ull;  // 2^64 - 100000
inline constexpr std::uint64_t MAX_LEVEL = 250;
inline constexpr std::size_t MIN_EXPERIENCE_FIELDS = 5;
inline constexpr int DEFAULT_MIN_SCORE = 5;
inline constexpr std::uint64_t MAX_DURATION_MS = 86400000;  // exclusive
inline constexpr std::uint64_t MAX_OUTCOME = 10;
inline constexpr int STRONG_SCORE = 6;
inline constexpr int WALK_DEPTH = 6;

inline constexpr std::uint64_t MIN_MAP_ID = 1000000;
inline constexpr std::uint64_t MAX_MAP_ID = 1099511627776ull;  // 2^40

// A wire value as a 64-bit number, saturated.
constexpr std::uint64_t u64(capture::UVarint v) noexcept { return v.fits_u64() ? v.lo : UINT64_MAX; }

constexpr bool is_actor_id(std::uint64_t value) noexcept { return value >= MIN_ACTOR_ID; }
constexpr bool is_monster_id(std::uint64_t value) noexcept { return value >= NEGATIVE_ID_FLOOR; }
constexpr std::int64_t as_signed(std::uint64_t value) noexcept { return static_cast<std::int64_t>(value); }

struct LootObject {
    std::uint64_t item_gid = 0;
    std::uint64_t quantity = 0;
    friend bool operator==(const LootObject&, const LootObject&) = default;
};

struct RewardGroup {
    std::vector<LootObject> objects;
    std::uint64_t source_id = 0;  // the monster that dropped them; 0 when the group has no non-zero varint
    bool is_empty() const noexcept { return objects.empty(); }
    friend bool operator==(const RewardGroup&, const RewardGroup&) = default;
};

struct RewardsPath {
    std::uint64_t container_field = 0;  // the entry's field that holds the rewards container
    std::uint64_t group_field = 0;      // the container's field that holds reward groups
    friend bool operator==(const RewardsPath&, const RewardsPath&) = default;
};

struct ResultEntry {
    std::uint64_t fighter_id = 0;  // as read: monsters are negative ids, seen here as >= 2^64 - 100000
    std::optional<int> outcome;
    std::optional<int> level;
    std::vector<RewardGroup> groups;
    std::uint64_t kamas = 0;
    std::uint64_t xp = 0;
    std::optional<RewardsPath> rewards_path;

    bool is_monster() const noexcept { return is_monster_id(fighter_id); }
};

// How surely a message is a fight result: strong enough to learn its type from, or only plausible.
enum class Confidence { strong, weak };

constexpr std::string_view to_string(Confidence confidence) {
    switch (confidence) {
        case Confidence::strong: return "strong";
        case Confidence::weak: return "weak";
    }
    return "weak";
}

struct FightResultMatch {
    std::vector<ResultEntry> entries;
    std::uint64_t results_field = 0;
    Confidence confidence = Confidence::weak;
    int score = 0;
    std::optional<RewardsPath> rewards_path;
    std::uint64_t duration_ms = 0;

    // Distinct non-zero source ids over all groups of all entries, in first-seen order.
    std::vector<std::uint64_t> monsters() const;
    // Entries with at least one non-empty group.
    std::vector<const ResultEntry*> looted() const;
};

// One message read once for the three detectors: what one pass over its bytes tells cheaply, and its
// top-level fields when a detector asks for them. A varint takes one byte per 7 bits, so a run of bytes
// with the continuation bit set bounds the values a message can hold: without a run of 3 it holds no
// actor id (10^8 or more), without a run of 9 no monster id (a negative number, always ten bytes). A
// character name is a length-delimited field of 3 to 80 bytes of a name's shape, so its text follows
// the last byte of its length. The pass notes where such runs and such texts are, and the detectors ask
// of any buffer inside the message whether it holds one, without reading its bytes again. Most
// messages stop at these answers. Reused from message to message, so reading keeps its storage.
struct NameBinding;

class MessageView {
public:
    void read(ByteView payload);

    ByteView payload() const noexcept { return payload_; }
    bool may_hold_actor_id() const noexcept { return !runs_.empty(); }
    bool may_hold_monster_id() const noexcept { return longest_run_ >= 9; }
    // A part of the payload (or any other bytes, read then) holds a run of at least `length` (3 or
    // more) continuation bytes.
    bool has_run(ByteView part, int length) const noexcept;
    // A part of the payload (or any other bytes, read then) holds a length of 3 to 80 followed by text
    // of a name's shape: without one, nothing in it or below it can be a character name.
    bool may_hold_name(ByteView part) const noexcept;
    // A top-level length-delimited field holds a run of at least `length` (3 or more) continuation
    // bytes, as far as the payload reads before the malformation if any.
    bool field_holds_run(int length) const noexcept;
    // Every top-level field, in wire order, when the message may hold an actor id (no detector that
    // needs them looks at other messages); empty otherwise. Read at the first call.
    const std::vector<Field>& fields() const;
    // The fields above are the whole payload: it reads without any malformation.
    bool clean() const;

private:
    struct Span {
        std::size_t begin, end;  // offsets in the payload
    };
    bool inside(ByteView part) const noexcept;

    ByteView payload_;
    std::size_t longest_run_ = 0;
    std::vector<Span> runs_;   // runs of 3 or more continuation bytes, in order
    std::vector<Span> names_;  // from a name's length to the end of its text, in order of where they begin
    mutable std::vector<Field> fields_;
    mutable bool fields_read_ = false;
    mutable bool clean_ = false;
    // The fields of the nested buffers the name detector reads, one list per depth.
    mutable std::vector<std::vector<Field>> nested_;
    friend void detect_name_bindings(const MessageView& message, std::vector<NameBinding>& out);
};

// The best fight-result reading of a payload, or nothing when it is some other message.
std::optional<FightResultMatch> detect_fight_result(ByteView payload, int min_score = DEFAULT_MIN_SCORE,
                                                    const std::optional<RewardsPath>& path = std::nullopt);
std::optional<FightResultMatch> detect_fight_result(const MessageView& message, int min_score = DEFAULT_MIN_SCORE,
                                                    const std::optional<RewardsPath>& path = std::nullopt);

struct GroupsAndKamas {
    std::vector<RewardGroup> groups;
    std::uint64_t kamas = 0;
};
// A fighter's reward groups and kamas read at a known location.
GroupsAndKamas groups_at(ByteView entry_data, const RewardsPath& path);

// --- Map and name detectors ---

struct NameBinding {
    std::uint64_t actor_id = 0;  // as read; never a monster id
    std::string name;
    std::optional<int> level;
    // A level beside the name makes it very unlikely to be anything but a character name.
    bool strong() const noexcept { return level.has_value(); }
    friend bool operator==(const NameBinding&, const NameBinding&) = default;
};

// The map id of a payload made of exactly one varint field 1 in the map id range.
std::optional<std::uint64_t> detect_map_id(ByteView payload) noexcept;
std::optional<std::uint64_t> detect_map_id(const MessageView& message) noexcept;
// (actor id, character name) pairs found anywhere in the payload, in pre-order.
std::vector<NameBinding> detect_name_bindings(ByteView payload);
// The same, appended to `out`; the message's storage is reused for the nested buffers.
void detect_name_bindings(const MessageView& message, std::vector<NameBinding>& out);
// The whole text has the shape of a character name (strict UTF-8) and has a lowercase letter.
bool looks_like_character_name(std::string_view text) noexcept;

}  // namespace tallywick::recognition
