#include "tallywick/recognition/structure.h"

#include <algorithm>
#include <array>
#include <deque>
#include <numeric>
#include <tuple>

namespace tallywick::recognition {

using capture::Field;
using capture::FieldReader;
using capture::LENGTH;
using capture::UVarint;
using capture::VARINT;
using capture::parses;
using capture::reads_cleanly;

namespace {

// Field lists for the buffers of walks, one per depth, kept from call to call (per thread); a walk
// started inside another takes the lists past those of the outer one (a deque: growing it leaves the
// outer lists where they are).
struct WalkLists {
    std::deque<std::vector<Field>> lists;
    std::size_t used = 0;
};

// Pre-order, depth-first over every non-empty buffer that reads cleanly, down to WALK_DEPTH, each read
// once: `fn(buffer, fields)` gets its fields in wire order and returns false to stop the walk. Returns
// false when stopped.
template <class F>
bool walk(ByteView data, int depth, F& fn, WalkLists& store, std::size_t base) {
    std::vector<Field>& fields = store.lists[base + static_cast<std::size_t>(depth)];
    fields.clear();
    FieldReader reader(data);
    while (auto f = reader.next()) fields.push_back(*f);
    if (reader.error() != capture::WireError::none) return true;
    if (!fn(data, static_cast<const std::vector<Field>&>(fields))) return false;
    if (depth >= WALK_DEPTH) return true;
    // The list is not touched by the walks below this depth.
    for (const Field& f : fields) {
        if (f.wire_type == LENGTH && !f.bytes.empty() && !walk(f.bytes, depth + 1, fn, store, base)) return false;
    }
    return true;
}

template <class F>
bool walk(ByteView data, F&& fn) {
    thread_local WalkLists store;
    const std::size_t base = store.used;
    store.used += WALK_DEPTH + 1;
    if (store.lists.size() < store.used) store.lists.resize(store.used);
    const bool done = walk(data, 0, fn, store, base);
    store.used = base;
    return done;
}

// Reads every field of `data` into `out` (cleared first); false when any part is malformed.
bool read_all(ByteView data, std::vector<Field>& out) {
    out.clear();
    FieldReader reader(data);
    while (auto f = reader.next()) out.push_back(*f);
    return reader.error() == capture::WireError::none;
}

// The order of `fields` by field number, equal numbers in wire order, as indices into `fields`.
void order_by_number(const std::vector<Field>& fields, std::vector<std::uint32_t>& order) {
    order.resize(fields.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&fields](std::uint32_t a, std::uint32_t b) {
        const UVarint& x = fields[a].number;
        const UVarint& y = fields[b].number;
        return std::tie(x.hi, x.lo, a) < std::tie(y.hi, y.lo, b);
    });
}

// A negative id is a ten-byte varint, so nine continuation bytes in a row.
constexpr int MONSTER_RUN = 9;

// Without a monster a reading scores at most 4 (plausible item 2, outcomes 1, distinct ids 1).
constexpr int MAX_SCORE_WITHOUT_MONSTER = 4;

// An object is two or three varints; read into place, since most buffers looked at are not one.
std::optional<LootObject> as_object(ByteView data) {
    std::array<Field, 3> fields;
    std::size_t count = 0;
    FieldReader reader(data);
    while (auto f = reader.next()) {
        if (count == fields.size() || f->wire_type != VARINT) return std::nullopt;
        fields[count++] = *f;
    }
    if (reader.error() != capture::WireError::none || count < 2) return std::nullopt;
    // The two lowest field numbers, the earlier in wire order among equal numbers.
    std::array<std::size_t, 3> order = {0, 1, 2};
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count),
                     [&fields](std::size_t a, std::size_t b) { return fields[a].number < fields[b].number; });
    const LootObject object{u64(fields[order[0]].varint), u64(fields[order[1]].varint)};
    if (object.item_gid == 0 || object.quantity == 0) return std::nullopt;
    return object;
}

std::optional<RewardGroup> parse_group(ByteView block) {
    if (!parses(block)) return std::nullopt;
    // Kept from call to call (per thread): reward groups are read by the thousand.
    thread_local std::vector<Field> fields;
    thread_local std::vector<std::uint32_t> order;
    if (!read_all(block, fields)) return std::nullopt;
    order_by_number(fields, order);
    RewardGroup group;
    for (std::uint32_t i : order) {
        const Field& f = fields[i];
        if (f.wire_type == LENGTH) {
            if (auto object = as_object(f.bytes)) group.objects.push_back(*object);
        } else if (f.wire_type == VARINT && group.source_id == 0) {
            group.source_id = u64(f.varint);
        }
    }
    return group;
}

// The varint with the lowest field number (the first in wire order among equal numbers), 0 when there
// is none or the container is malformed.
std::uint64_t container_kamas(ByteView container) {
    const Field* best = nullptr;
    thread_local std::vector<Field> fields;
    if (!read_all(container, fields)) return 0;
    for (const Field& f : fields) {
        if (f.wire_type == VARINT && (!best || f.number < best->number)) best = &f;
    }
    return best ? u64(best->varint) : 0;
}

bool has_objects(ByteView data) {
    bool found = false;
    walk(data, [&found](ByteView, const std::vector<Field>& fields) {
        for (const Field& f : fields) {
            if (f.wire_type == LENGTH && as_object(f.bytes)) {
                found = true;
                return false;
            }
        }
        return true;
    });
    return found;
}

// The plausible duration varint with the lowest field number (the first in wire order among equal
// numbers), 0 when there is none.
std::uint64_t duration_of(const std::vector<Field>& fields) {
    const Field* best = nullptr;
    for (const Field& f : fields) {
        const std::uint64_t v = u64(f.varint);
        if (f.wire_type == VARINT && v > 0 && v < MAX_DURATION_MS && (!best || f.number < best->number)) best = &f;
    }
    return best ? u64(best->varint) : 0;
}

struct Discovered {
    RewardGroup group;
    RewardsPath path;
    std::uint64_t kamas = 0;
};

std::vector<Discovered> discover_reward_groups(ByteView entry) {
    std::vector<Discovered> out;
    walk(entry, [&out](ByteView, const std::vector<Field>& fields) {
        for (const Field* container = fields.data(); container != fields.data() + fields.size(); ++container) {
            if (container->wire_type != LENGTH || !parses(container->bytes) || !reads_cleanly(container->bytes)) continue;
            FieldReader inner(container->bytes);
            while (auto candidate = inner.next()) {
                if (candidate->wire_type != LENGTH) continue;
                auto group = parse_group(candidate->bytes);
                if (!group || group->is_empty()) continue;
                out.push_back({std::move(*group), {u64(container->number), u64(candidate->number)},
                               container_kamas(container->bytes)});
            }
        }
        return true;
    });
    return out;
}

bool is_container(const Field& f, const std::optional<RewardsPath>& path) {
    return path && u64(f.number) == path->container_field;
}

std::uint64_t experience_in(ByteView entry, const std::optional<RewardsPath>& path) {
    if (!reads_cleanly(entry)) return 0;
    std::size_t best_count = 0;
    std::uint64_t best_value = 0;
    FieldReader reader(entry);
    while (auto top = reader.next()) {
        if (top->wire_type != LENGTH || is_container(*top, path)) continue;
        walk(top->bytes, [&](ByteView, const std::vector<Field>& fields) {
            std::size_t count = 0;
            const Field* first = nullptr;
            Field lowest;
            for (const Field& f : fields) {
                if (f.wire_type != VARINT) continue;
                if (count == 0 || f.number < lowest.number) lowest = f;
                ++count;
                first = &lowest;
            }
            if (count < MIN_EXPERIENCE_FIELDS || count <= best_count) return true;
            if (first->number == UVarint{1}) {
                best_count = count;
                best_value = u64(first->varint);
            }
            return true;
        });
    }
    return best_value;
}

// The first actor id of a result entry, in pre-order: its fighter id.
std::optional<std::uint64_t> fighter_id_of(ByteView entry) {
    std::optional<std::uint64_t> id;
    walk(entry, [&id](ByteView, const std::vector<Field>& fields) {
        for (const Field& f : fields) {
            if (f.wire_type == VARINT && is_actor_id(u64(f.varint))) {
                id = u64(f.varint);
                return false;
            }
        }
        return true;
    });
    return id;
}

// What of a result entry, its fighter id known, the score of its group depends on: its outcome and
// its rewards.
ResultEntry scored_entry(ByteView entry, std::uint64_t fighter_id, const std::optional<RewardsPath>& path) {
    ResultEntry e;
    e.fighter_id = fighter_id;
    FieldReader top(entry);
    while (auto f = top.next()) {
        if (f->wire_type == VARINT && u64(f->varint) <= MAX_OUTCOME) {
            e.outcome = static_cast<int>(f->varint.lo);
            break;
        }
    }
    if (path) {
        auto read = groups_at(entry, *path);
        e.groups = std::move(read.groups);
        e.kamas = read.kamas;
        e.rewards_path = path;
    } else {
        auto discovered = discover_reward_groups(entry);
        if (!discovered.empty()) {
            e.rewards_path = discovered.front().path;
            e.kamas = discovered.front().kamas;
            for (auto& d : discovered) e.groups.push_back(std::move(d.group));
        }
    }
    return e;
}

// The rest, read only for the entries of a group that scored enough: level and experience.
void finish_entry(ResultEntry& e, ByteView entry, const std::optional<RewardsPath>& path) {
    std::uint64_t level = 0;
    FieldReader top(entry);
    while (auto f = top.next()) {
        if (f->wire_type != LENGTH || is_container(*f, path) || !parses(f->bytes) || has_objects(f->bytes)) continue;
        walk(f->bytes, [&level](ByteView, const std::vector<Field>& fields) {
            for (const Field& v : fields) {
                const std::uint64_t value = u64(v.varint);
                if (v.wire_type == VARINT && value >= 1 && value <= MAX_LEVEL) level = std::max(level, value);
            }
            return true;
        });
    }
    if (level > 0 && !e.is_monster()) e.level = static_cast<int>(level);
    e.xp = experience_in(entry, path);
}

}  // namespace

std::vector<std::uint64_t> FightResultMatch::monsters() const {
    std::vector<std::uint64_t> out;
    for (const auto& entry : entries) {
        for (const auto& group : entry.groups) {
            if (group.source_id != 0 && std::find(out.begin(), out.end(), group.source_id) == out.end()) {
                out.push_back(group.source_id);
            }
        }
    }
    return out;
}

std::vector<const ResultEntry*> FightResultMatch::looted() const {
    std::vector<const ResultEntry*> out;
    for (const auto& entry : entries) {
        if (std::any_of(entry.groups.begin(), entry.groups.end(), [](const RewardGroup& g) { return !g.is_empty(); })) {
            out.push_back(&entry);
        }
    }
    return out;
}

GroupsAndKamas groups_at(ByteView entry, const RewardsPath& path) {
    GroupsAndKamas out;
    if (!reads_cleanly(entry)) return out;
    FieldReader top(entry);
    while (auto container = top.next()) {
        if (container->wire_type != LENGTH || u64(container->number) != path.container_field ||
            !parses(container->bytes)) {
            continue;
        }
        out.kamas += container_kamas(container->bytes);
        if (!reads_cleanly(container->bytes)) continue;
        FieldReader inner(container->bytes);
        while (auto f = inner.next()) {
            if (f->wire_type != LENGTH || u64(f->number) != path.group_field) continue;
            auto group = parse_group(f->bytes);
            if (group && !group->is_empty()) out.groups.push_back(std::move(*group));
        }
    }
    return out;
}

std::optional<FightResultMatch> detect_fight_result(ByteView payload, int min_score,
                                                    const std::optional<RewardsPath>& path) {
    MessageView message;
    message.read(payload);
    return detect_fight_result(message, min_score, path);
}

std::optional<FightResultMatch> detect_fight_result(const MessageView& message, int min_score,
                                                    const std::optional<RewardsPath>& path) {
    if (!message.may_hold_actor_id()) return std::nullopt;
    const bool needs_monster = min_score > MAX_SCORE_WITHOUT_MONSTER;
    if (needs_monster && !message.may_hold_monster_id()) return std::nullopt;
    // Every block of a group must hold a fighter id, and one a monster id when only a monster can
    // score enough: without a single such block, no group can, and most messages that carry an actor
    // id (in a varint of their own) stop here, before their fields are even read.
    if (!message.field_holds_run(needs_monster ? MONSTER_RUN : 3)) return std::nullopt;
    if (!message.clean()) return std::nullopt;
    const std::vector<Field>* fields = &message.fields();

    // Field groups in order of first appearance, each group's fields in message order. One sort of the
    // field indices rather than a scan of the message per distinct number: a message of thousands of
    // distinct numbers must not cost thousands of passes. The lists are kept from call to call (per
    // thread): their allocations cost as much as the rest for a short message.
    thread_local std::vector<std::uint32_t> order;
    order.resize(fields->size());
    std::iota(order.begin(), order.end(), 0u);
    const auto by_number = [&fields](std::uint32_t a, std::uint32_t b) {
        const UVarint& x = (*fields)[a].number;
        const UVarint& y = (*fields)[b].number;
        return std::tie(x.hi, x.lo, a) < std::tie(y.hi, y.lo, b);
    };
    std::sort(order.begin(), order.end(), by_number);
    struct Group {
        std::uint32_t first;  // index of the group's first field in the message
        std::size_t begin, end;  // its run in `order`
    };
    thread_local std::vector<Group> groups;
    groups.clear();
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && (*fields)[order[j]].number == (*fields)[order[i]].number) ++j;
        groups.push_back({order[i], i, j});
        i = j;
    }
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.first < b.first; });

    std::optional<FightResultMatch> best;
    for (const Group& group : groups) {
        const UVarint number = (*fields)[group.first].number;
        thread_local std::vector<ByteView> blocks;
        blocks.clear();
        for (std::size_t k = group.begin; k < group.end; ++k) {
            const Field& f = (*fields)[order[k]];
            if (f.wire_type == LENGTH && parses(f.bytes)) blocks.push_back(f.bytes);
        }
        if (blocks.empty()) continue;
        // Every block must hold a fighter id, and when only a monster can bring the score high enough,
        // one of them a monster id: a byte scan rejects most groups before any walk.
        bool all_ids = true, monster = false;
        for (ByteView block : blocks) {
            all_ids = all_ids && message.has_run(block, 3);
            monster = monster || (needs_monster && message.has_run(block, MONSTER_RUN));
        }
        if (!all_ids || (needs_monster && !monster)) continue;
        // The fighter ids first, which cost one short walk each: a group with a block without one,
        // without a player, or that cannot reach the score whatever its outcomes and loot, is left
        // before the walks that read rewards, levels and experience.
        thread_local std::vector<std::uint64_t> fighter_ids;
        fighter_ids.clear();
        bool all = true;
        for (ByteView block : blocks) {
            const auto id = fighter_id_of(block);
            if (!id) {
                all = false;
                break;
            }
            fighter_ids.push_back(*id);
        }
        if (!all) continue;
        {
            const bool player = std::any_of(fighter_ids.begin(), fighter_ids.end(), [](std::uint64_t id) { return !is_monster_id(id); });
            const bool has_monster = std::any_of(fighter_ids.begin(), fighter_ids.end(), is_monster_id);
            thread_local std::vector<std::uint64_t> sorted;
            sorted.assign(fighter_ids.begin(), fighter_ids.end());
            std::sort(sorted.begin(), sorted.end());
            const bool unique = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
            const int best_possible = (has_monster ? 2 : 0) + 2 + 1 + (unique ? 1 : 0);
            if (!player || best_possible < min_score) continue;
        }
        std::vector<ResultEntry> entries;
        for (std::size_t k = 0; k < blocks.size(); ++k) entries.push_back(scored_entry(blocks[k], fighter_ids[k], path));

        bool any_player = false, any_monster = false, all_players_have_outcome = true, plausible_item = false;
        bool any_loot = false;
        for (const auto& e : entries) {
            if (e.is_monster()) {
                any_monster = true;
            } else {
                any_player = true;
                all_players_have_outcome = all_players_have_outcome && e.outcome.has_value();
            }
            if (!e.groups.empty()) any_loot = true;
            for (const auto& g : e.groups) {
                for (const auto& o : g.objects) {
                    if (o.item_gid >= MIN_ITEM_ID && o.item_gid <= MAX_ITEM_ID && o.quantity <= MAX_QUANTITY) {
                        plausible_item = true;
                    }
                }
            }
        }
        if (!any_player) continue;
        std::vector<std::uint64_t> ids;
        for (const auto& e : entries) ids.push_back(e.fighter_id);
        std::sort(ids.begin(), ids.end());
        const bool distinct = std::adjacent_find(ids.begin(), ids.end()) == ids.end();

        const int score = (any_monster ? 2 : 0) + (plausible_item ? 2 : 0) + (all_players_have_outcome ? 1 : 0) +
                          (distinct ? 1 : 0);
        if (score < min_score) continue;
        for (std::size_t k = 0; k < blocks.size(); ++k) finish_entry(entries[k], blocks[k], path);

        FightResultMatch match;
        match.results_field = u64(number);
        match.score = score;
        match.confidence = score >= STRONG_SCORE && any_loot ? Confidence::strong : Confidence::weak;
        if (path) {
            match.rewards_path = path;
        } else {
            for (const auto& e : entries) {
                if (e.rewards_path) {
                    match.rewards_path = e.rewards_path;
                    break;
                }
            }
        }
        match.entries = std::move(entries);
        if (!best || std::make_pair(match.score, match.entries.size()) > std::make_pair(best->score, best->entries.size())) {
            best = std::move(match);
        }
    }
    if (best) best->duration_ms = duration_of(*fields);
    return best;
}

}  // namespace tallywick::recognition
