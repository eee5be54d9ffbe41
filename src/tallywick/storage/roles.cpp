#include "tallywick/storage/roles.h"

#include <algorithm>
#include <set>

#include "tallywick/storage/store.h"

namespace tallywick::storage::roles {
namespace {

// std::string orders by unsigned bytes, which for UTF-8 is code-point order.
using NameSet = std::set<std::string>;

Inference decide(const std::string& flow_label, const FlowCounts& counts) {
    // A name never given a level counts as 0.
    auto level = [&counts](const std::string& name) { return counts.names.at(name).level.value_or(0); };
    auto ranked = [&](const NameSet& group) {
        std::vector<std::string> out(group.begin(), group.end());
        std::stable_sort(out.begin(), out.end(),
                         [&](const std::string& a, const std::string& b) { return level(a) > level(b); });
        return out;
    };
    NameSet everyone, always;
    for (const auto& [name, count] : counts.names) {
        everyone.insert(everyone.end(), name);
        if (count.fights == counts.fights) always.insert(always.end(), name);
    }

    Inference result;
    result.flow_label = flow_label;
    result.fights = counts.fights;
    if (result.fights < MIN_FIGHTS) {
        result.candidates = ranked(everyone);
        result.reason = Reason::too_few_fights;
        return result;
    }
    if (everyone.size() == 1) {
        result.chosen = *everyone.begin();
        result.candidates = {*result.chosen};
        result.reason = Reason::alone;
        return result;
    }
    if (always.size() == 1) {
        result.chosen = *always.begin();
        result.candidates = {*result.chosen};
        result.reason = Reason::rotation;
        return result;
    }
    // Two or more always present (one client for the whole run), or nobody always present: the one
    // highest level decides, which in power-levelling is the user; a tie is left to the user.
    result.candidates = ranked(always.empty() ? everyone : always);
    const std::int64_t top = level(result.candidates.front());
    const bool unique_top = std::count_if(result.candidates.begin(), result.candidates.end(),
                                          [&](const std::string& name) { return level(name) == top; }) == 1;
    if (top > 0 && unique_top) {
        result.chosen = result.candidates.front();
        result.reason = Reason::level;
    } else {
        result.reason = Reason::tied;
    }
    return result;
}

}  // namespace

void FlowCounts::add_fight(const FightPlayers& players) {
    ++fights;
    NameSet present;
    for (const auto& [name, level] : players) {
        Name& count = names[name];
        if (present.insert(name).second) ++count.fights;
        if (level && (!count.level || *level > *count.level)) count.level = level;
    }
}

std::map<std::string, FlowCounts> count_flows(const std::vector<Appearance>& appearances) {
    std::map<std::pair<std::string, std::int64_t>, FightPlayers> fights;
    for (const auto& a : appearances) fights[{a.flow_label, a.fight_id}].emplace_back(a.name, a.level);
    std::map<std::string, FlowCounts> flows;
    for (const auto& [key, players] : fights) flows[key.first].add_fight(players);
    return flows;
}

std::map<std::string, Inference> infer_counted(const std::map<std::string, FlowCounts>& flows) {
    std::map<std::string, Inference> decisions;
    for (const auto& [flow, counts] : flows) decisions.emplace(flow, decide(flow, counts));
    return decisions;
}

std::map<std::string, Inference> infer(const std::vector<Appearance>& appearances) {
    return infer_counted(count_flows(appearances));
}

std::map<std::string, Inference> apply_inference(Store& store) {
    // Counted as fights are stored: a fight costs its own players, not a read of the whole history.
    const std::map<std::string, FlowCounts> flows = store.flow_counts();
    std::map<std::string, Inference> decisions = infer_counted(flows);
    const auto stored = store.character_roles();

    NameSet local;
    for (const auto& [name, role] : stored) {
        if (role.role == Role::self && role.source == RoleSource::manual) local.insert(name);
    }
    for (const auto& [flow, decision] : decisions) {
        if (decision.chosen) local.insert(*decision.chosen);
    }
    NameSet clients;
    for (const auto& [flow, counts] : flows) {
        if (!decisions.at(flow).chosen) continue;
        for (const auto& [name, count] : counts.names) {
            if (local.count(name) == 0) clients.insert(name);
        }
    }
    // Only what changes is written: a name already inferred with the same role keeps its row (and its
    // updated_at), and a manual answer is never touched.
    std::vector<std::pair<std::string, Role>> writes;
    auto write = [&stored, &writes](const std::string& name, Role role) {
        const auto it = stored.find(name);
        if (it != stored.end() && (it->second.source == RoleSource::manual || it->second.role == role)) return;
        writes.emplace_back(name, role);
    };
    for (const auto& name : local) write(name, Role::self);
    for (const auto& name : clients) write(name, Role::client);
    if (!writes.empty()) store.set_character_roles(writes, RoleSource::inferred);
    return decisions;
}

}  // namespace tallywick::storage::roles
