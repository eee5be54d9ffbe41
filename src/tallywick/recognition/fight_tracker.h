// The fight tracker: turns the stream of decoded messages into one FightRecord per finished fight.
//
// Messages cannot be identified by name, so every server-to-client message goes through the shape
// detectors. The first token whose message matches the fight-result shape strongly becomes the
// fight-result token; from then on every message of that token is read as a result at the learned
// location, including fights without drops that would not score strongly on their own. Names travel
// in other messages, so each connection keeps a bounded table from actor id to name. Once the map
// resolver has confirmed which token announces the current map, the map announced right after a fight
// (leaving the fight map) is reported as that fight's map.
//
// Not thread-safe: the owner serialises every call and every access to the profile.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/capture/capture.h"
#include "tallywick/recognition/models.h"
#include "tallywick/recognition/structure.h"

namespace tallywick::recognition {

inline constexpr std::size_t MAX_NAMES = 4000;
inline constexpr double MAP_BACKFILL_WINDOW_S = 5.0;

// Counts per key, keeping the order in which keys first appeared.
class FirstSeenCounter {
public:
    void add(std::string_view key, std::int64_t n = 1);
    std::int64_t get(std::string_view key) const;
    std::size_t size() const noexcept { return items_.size(); }
    // The `limit` largest counts, highest first; ties in order of first appearance.
    std::vector<std::pair<std::string, std::int64_t>> top(std::size_t limit) const;
    const std::vector<std::pair<std::string, std::int64_t>>& items() const noexcept { return items_; }

private:
    // Looked up by the views the messages hand out, without a string made for each.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    std::vector<std::pair<std::string, std::int64_t>> items_;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

// What the tracker has learned about the current game build.
struct ProtocolProfile {
    std::optional<std::string> fight_result_token;
    std::optional<std::int64_t> results_field;
    std::optional<RewardsPath> rewards_path;
    std::optional<std::string> map_token;
    std::int64_t fights_matched = 0;
    FirstSeenCounter rejected;
    std::int64_t token_seen_undecoded = 0;
    FirstSeenCounter tokens_seen;

    nlohmann::ordered_json as_dict() const;
    // One line: {"token": "jze", "results_field": 7, "rewards_path": [1, 3], "map_token": null}
    std::string to_json() const;
    // Throws std::invalid_argument for text that is not a JSON object or a path of fewer than two
    // elements.
    static ProtocolProfile from_json(const std::string& text);
};

// What is known of a fighter besides the result message: the name and level that a name message bound
// to its id on the connection (live), or that its stored fight holds (rebuild).
struct KnownFighter {
    std::optional<std::string> name;
    std::optional<std::int64_t> level;
};
// By the entry's fighter id as read (unsigned); asked for players only.
using KnownFighters = std::function<KnownFighter(std::uint64_t fighter_id)>;

// The one way a recognised fight result becomes a fight record, for the tracker and for re-decoding
// stored fights alike, so that both keep the same fields: a player's level is the entry's own, else the
// known one; a monster never gets a name. The map is left absent.
FightRecord build_fight_record(const FightResultMatch& match, const std::string& source_client,
                               const std::string& flow_label, double ended_at, capture::ByteView raw,
                               const KnownFighters& known);

// Map ids the store knows, each with whether it is a battlefield (a fight map).
using StoreMaps = std::function<std::unordered_map<std::int64_t, bool>(const std::vector<std::int64_t>&)>;

class FightTracker {
public:
    using OnFight = std::function<void(const FightRecord&)>;
    using OnMapCandidate = std::function<void(const std::string& token, std::int64_t map_id)>;
    // The connection whose back-fill window the map closed, and the map.
    using OnFightMap = std::function<void(const capture::Flow& flow, std::int64_t map_id)>;
    // A connection's table took a name for an actor id it had no name for, or another name than it had:
    // fights stored before the name was known (a client started after the game) can now take it.
    using OnName = std::function<void(std::uint64_t actor_id, const std::string& name)>;

    explicit FightTracker(OnFight on_fight, std::string source_client = "local", OnMapCandidate on_map_candidate = {},
                          StoreMaps store_maps = {}, OnFightMap on_fight_map = {}, OnName on_name = {});

    void handle(const capture::CapturedMessage& captured);
    void adopt_map_token(const std::string& token);
    // For a scan that wants only the fight-result layout and the maps of a capture: names are not
    // looked for, and once a fight has matched (the layout can no longer change) fight results are no
    // longer read or reported either. Most of the work of a pass is left.
    void scan_only(bool on) noexcept { scan_only_ = on; }

    ProtocolProfile& profile() noexcept { return profile_; }
    const ProtocolProfile& profile() const noexcept { return profile_; }
    std::int64_t fights_seen() const noexcept { return fights_seen_; }
    // Connections with state (names, back-fill window). A connection quiet for IDLE_TIMEOUT_S of
    // capture time is forgotten, as the capture pipeline forgets it.
    std::size_t flows() const noexcept { return flows_.size(); }

    // One fighter's groups merged: quantities summed per item id, in order of first appearance.
    static std::vector<LootLine> merge_groups(const std::vector<RewardGroup>& groups);

private:
    // Actor id -> binding, in order of first insertion, bounded.
    class NameTable {
    public:
        // Whether the id's name is now another than before (a new id included).
        bool note(const NameBinding& binding);
        const NameBinding* find(std::uint64_t id) const;
        std::size_t size() const noexcept { return entries_.size(); }

    private:
        std::list<std::uint64_t> order_;
        std::unordered_map<std::uint64_t, std::pair<NameBinding, std::list<std::uint64_t>::iterator>> entries_;
    };
    struct FlowState {
        NameTable names;
        double awaiting_map_until = 0;
        double last_seen = 0;
    };

    bool accept(std::string_view token, const FightResultMatch& match);
    void learn(std::string_view token, const FightResultMatch& match);
    void emit(FlowState& state, const FightResultMatch& match, const capture::CapturedMessage& captured);
    bool note_map(FlowState& state, const capture::Flow& flow, std::string_view token, capture::ByteView payload,
                  double timestamp);
    FlowState& state_of(const capture::Flow& flow);
    void backfill(FlowState& state, const capture::Flow& flow, std::int64_t map_id, double timestamp);
    void forget_idle_flows(double now);

    OnFight on_fight_;
    std::string source_client_;
    OnMapCandidate on_map_candidate_;
    StoreMaps store_maps_;
    OnFightMap on_fight_map_;
    OnName on_name_;
    ProtocolProfile profile_;
    std::unordered_map<capture::Flow, FlowState, capture::FlowHash> flows_;
    // The connection of the last message, as a key and its state in `flows_` (whose nodes stay in
    // place): messages come in runs from one connection, and hashing its addresses for each costs.
    const capture::Flow* last_flow_ = nullptr;
    FlowState* last_state_ = nullptr;
    std::int64_t fights_seen_ = 0;
    bool scan_only_ = false;
    double next_sweep_ = 0;  // capture time of the next look for idle connections
    // The message being handled, read once; kept with the bindings list so that their storage serves
    // the next message.
    MessageView message_;
    std::vector<NameBinding> bindings_;

    friend class FightTrackerTestAccess;
};

}  // namespace tallywick::recognition
