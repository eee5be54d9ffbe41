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
#include <vector>

#include "tallywick/storage/records.h"

namespace tallywick::storage {
class Store;
}

namespace tallywick::storage::roles {

// A flow with fewer distinct fights is not decided.
inline constexpr std::int64_t MIN_FIGHTS = 3;

// What one flow says about who plays on it.
struct Inference {
    std::string flow_label;               // empty for fights stored without one
    std::int64_t fights = 0;              // distinct fights of the flow
    std::vector<std::string> candidates;  // the names decided among, best first
    std::optional<std::string> chosen;    // the user's character; absent when undecided
    std::string reason;                   // "too-few-fights", "alone", "rotation", "level" or "tied"

    bool ambiguous() const noexcept { return !chosen.has_value(); }
    friend bool operator==(const Inference&, const Inference&) = default;
};

// Decides every flow of these appearances, without a database. Keyed by flow label.
std::map<std::string, Inference> infer(const std::vector<Appearance>& appearances);

// Decides every flow of the stored history and records the roles it implies: "self" for each local
// character (the decided flows' choices and the manual "self" answers), "client" for every other
// character of a decided flow; undecided flows write nothing and manual answers stay. Safe to run again
// at any time. A database error stops it where it happened (the roles written so far stay).
std::map<std::string, Inference> apply_inference(Store& store);

}  // namespace tallywick::storage::roles
