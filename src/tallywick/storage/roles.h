// Who is the user? Working it out from the recorded fights.
//
// One running game client is one connection, and every fight records its connection as the flow label.
// On that flow the user's character is in every fight (that is what power-levelling is) while clients
// come and go, so the character present in all of a flow's fights is the user's. Several game clients
// on one machine are several flows, each with its own "self". When two characters are always present
// (one client for a whole session) the higher level wins; when levels tie, or there are too few fights
// to mean anything, the flow stays undecided and the user is asked. An answer given by hand ("manual")
// is never overwritten by an inference.
//
// Names compare and sort by code point (the byte order of their UTF-8 text), case-sensitively.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallywick/storage/records.h"

namespace tallywick::storage {
class Store;
}

namespace tallywick::storage::roles {

// A flow with fewer distinct fights is not decided.
inline constexpr std::int64_t MIN_FIGHTS = 3;

// Why a flow was decided as it was, or left undecided.
enum class Reason {
    too_few_fights,  // fewer than MIN_FIGHTS: undecided
    alone,           // one name in every fight
    rotation,        // one name present in all fights while others come and go
    level,           // several always present: the one highest level
    tied,            // several always present at the same highest level: undecided
};
constexpr std::string_view to_string(Reason reason) {
    switch (reason) {
        case Reason::too_few_fights: return "too-few-fights";
        case Reason::alone: return "alone";
        case Reason::rotation: return "rotation";
        case Reason::level: return "level";
        case Reason::tied: return "tied";
    }
    return "tied";
}

// What one flow says about who plays on it.
struct Inference {
    std::string flow_label;               // empty for fights stored without one
    std::int64_t fights = 0;              // distinct fights of the flow
    std::vector<std::string> candidates;  // the names decided among, best first
    std::optional<std::string> chosen;    // the user's character; absent when undecided
    Reason reason = Reason::too_few_fights;

    bool ambiguous() const noexcept { return !chosen.has_value(); }
    friend bool operator==(const Inference&, const Inference&) = default;
};

// The named players of one fight, with their levels.
using FightPlayers = std::vector<std::pair<std::string, std::optional<std::int64_t>>>;

// What a flow's fights say, counted: all a decision needs, and cheap to keep up to date fight by fight.
struct FlowCounts {
    struct Name {
        std::int64_t fights = 0;             // fights of the flow the name is in
        std::optional<std::int64_t> level;  // the highest level given
        friend bool operator==(const Name&, const Name&) = default;
    };
    std::int64_t fights = 0;  // distinct fights with a named player
    std::map<std::string, Name> names;

    // Counts one more fight; a name listed twice in it is present once.
    void add_fight(const FightPlayers& players);
    friend bool operator==(const FlowCounts&, const FlowCounts&) = default;
};

// The counts of every flow of these appearances. Keyed by flow label.
std::map<std::string, FlowCounts> count_flows(const std::vector<Appearance>& appearances);

// Decides every flow of these appearances, without a database. Keyed by flow label.
std::map<std::string, Inference> infer(const std::vector<Appearance>& appearances);
// The same from the counts.
std::map<std::string, Inference> infer_counted(const std::map<std::string, FlowCounts>& flows);

// Decides every flow of the stored history (counted as fights are stored, Store::flow_counts) and
// records the roles it implies: "self" for each local
// character (the decided flows' choices and the manual "self" answers), "client" for every other
// character of a decided flow; undecided flows write nothing and manual answers stay. Safe to run again
// at any time. A database error stops it where it happened (the roles written so far stay).
std::map<std::string, Inference> apply_inference(Store& store);

}  // namespace tallywick::storage::roles
