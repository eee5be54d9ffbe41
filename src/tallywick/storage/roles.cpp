#include "tallywick/storage/roles.h"

#include <algorithm>
#include <set>

#include "tallywick/storage/store.h"

namespace tallywick::storage::roles {
namespace {

// std::string orders by unsigned bytes, which for UTF-8 is code-point order.
using NameSet = std::set<std::string>;

Inference decide(const std::string& flow_label, const std::vector<const Appearance*>& records) {
    std::map<std::int64_t, NameSet> names_by_fight;
    std::map<std::string, std::optional<std::int64_t>> highest;
    for (const Appearance* a : records) {
        names_by_fight[a->fight_id].insert(a->name);
        auto& best = highest[a->name];
        if (a->level && (!best || *a->level > *best)) best = a->level;
    }
    NameSet everyone;
    std::map<std::string, std::int64_t> level;  // a name never given a level counts as 0
    for (const auto& [name, best] : highest) {
        everyone.insert(name);
        level[name] = best.value_or(0);
    }
    auto ranked = [&](const NameSet& group) {
        std::vector<std::string> out(group.begin(), group.end());
        std::stable_sort(out.begin(), out.end(),
                         [&](const std::string& a, const std::string& b) { return level[a] > level[b]; });
        return out;
    };

    Inference result;
    result.flow_label = flow_label;
    result.fights = static_cast<std::int64_t>(names_by_fight.size());
    if (result.fights < MIN_FIGHTS) {
        result.candidates = ranked(everyone);
        result.reason = "too-few-fights";
        return result;
    }
    NameSet always;
    for (const auto& name : everyone) {
        if (std::all_of(names_by_fight.begin(), names_by_fight.end(),
                        [&](const auto& fight) { return fight.second.count(name) > 0; })) {
            always.insert(name);
        }
    }
    if (everyone.size() == 1) {
        result.chosen = *everyone.begin();
        result.candidates = {*result.chosen};
        result.reason = "alone";
        return result;
    }
    if (always.size() == 1) {
        result.chosen = *always.begin();
        result.candidates = {*result.chosen};
        result.reason = "rotation";
        return result;
    }
    // Two or more always present (one client for the whole run), or nobody always present: the one
    // highest level decides, which in power-levelling is the user; a tie is left to the user.
    result.candidates = ranked(always.empty() ? everyone : always);
    const std::int64_t top = level[result.candidates.front()];
    const bool unique_top = std::count_if(result.candidates.begin(), result.candidates.end(),
                                          [&](const std::string& name) { return level[name] == top; }) == 1;
    if (top > 0 && unique_top) {
        result.chosen = result.candidates.front();
        result.reason = "level";
    } else {
        result.reason = "tied";
    }
    return result;
}

}  // namespace

std::map<std::string, Inference> infer(const std::vector<Appearance>& appearances) {
    std::map<std::string, std::vector<const Appearance*>> by_flow;
    for (const auto& a : appearances) by_flow[a.flow_label].push_back(&a);
    std::map<std::string, Inference> decisions;
    for (const auto& [flow, records] : by_flow) decisions.emplace(flow, decide(flow, records));
    return decisions;
}

std::map<std::string, Inference> apply_inference(Store& store) {
    const std::vector<Appearance> appearances = store.player_appearances();
    std::map<std::string, Inference> decisions = infer(appearances);
    const auto stored = store.character_roles();

    NameSet local;
    for (const auto& [name, role] : stored) {
        if (role.role == "self" && role.source == "manual") local.insert(name);
    }
    for (const auto& [flow, decision] : decisions) {
        if (decision.chosen) local.insert(*decision.chosen);
    }
    NameSet clients;
    for (const auto& a : appearances) {
        if (decisions.at(a.flow_label).chosen && local.count(a.name) == 0) clients.insert(a.name);
    }
    // Only what changes is written: a name already inferred with the same role keeps its row (and its
    // updated_at), and a manual answer is never touched.
    std::vector<std::pair<std::string, std::string>> writes;
    auto write = [&stored, &writes](const std::string& name, const char* role) {
        const auto it = stored.find(name);
        if (it != stored.end() && (it->second.source == "manual" || it->second.role == role)) return;
        writes.emplace_back(name, role);
    };
    for (const auto& name : local) write(name, "self");
    for (const auto& name : clients) write(name, "client");
    if (!writes.empty()) store.set_character_roles(writes, "inferred");
    return decisions;
}

}  // namespace tallywick::storage::roles
