#include "tallywick/recognition/structure.h"

#include <algorithm>
#include <array>
#include <deque>
#include <numeric>
#include <tuple>

// TALLYWICK_PORTABLE_SCAN builds the plain byte loop that processors without SSE2 get, so that the
// tests can check it on this one.
#if defined(__SSE2__) && !defined(TALLYWICK_PORTABLE_SCAN)
#define TALLYWICK_SSE2_SCAN 1
#include <emmintrin.h>
#endif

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

// The longest run of bytes with the continuation bit set, counted up to `enough`.
int longest_run(ByteView data, int enough) noexcept {
    int run = 0, longest = 0;
    for (std::uint8_t b : data) {
        run = (b & 0x80) ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            if (longest >= enough) break;
        }
    }
    return longest;
}

// The length-delimited text whose length ends at `j` (its text begins at j + 1), when it has a name's
// shape: from the first byte of its length to the end of the text. A length written on more bytes
// than it needs ends on a zero byte; the bytes before it with the continuation bit set are the rest of
// it (a tag ends on a byte without).
std::optional<std::pair<std::size_t, std::size_t>> name_at(ByteView data, std::size_t j) noexcept {
    std::uint64_t length = data[j];
    std::size_t start = j;
    if (length == 0) {
        if (j == 0 || (data[j - 1] & 0x80) == 0) return std::nullopt;
        while (start > 0 && (data[start - 1] & 0x80) != 0 && j - start < 9) --start;  // ten bytes at most
        for (std::size_t k = j; k-- > start;) length = (length << 7) | (data[k] & 0x7f);
    }
    if (length < 3 || length > 80 || j + 1 + length > data.size()) return std::nullopt;
    if (!looks_like_character_name(capture::as_text(data.subspan(j + 1, length)))) return std::nullopt;
    return std::make_pair(start, j + 1 + length);
}

// A character name is a length-delimited field of 3 to 80 bytes, so the byte right before its text
// is the last byte of its length. Without such a length followed by text of a name's shape anywhere
// in a buffer, nothing in it or below it can be bound: one pass over its bytes, cheaper than reading
// its fields, spares the walk through lists of entries that carry words and numbers but no name.
bool holds_name_text(ByteView data) noexcept {
    for (std::size_t j = 0; j + 1 < data.size(); ++j) {
        const std::uint8_t first = data[j + 1];
        // An upper-case first letter: A to Z, or the UTF-8 lead byte of U+00C0 to U+00DE.
        if (((first >= 'A' && first <= 'Z') || first == 0xc3) && name_at(data, j)) return true;
    }
    return false;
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

namespace {

// Bit i of each mask tells about byte i of a block of 64: its continuation bit is set; it can begin a
// character name (A to Z, or the UTF-8 lead byte of U+00C0 to U+00DE); it can end a name's length (at
// most 80: 3 to 80, or the zero that ends a length written on more bytes than it needs); it can be in a
// name past its first byte (' to z, which holds the letters, the digits, ' and -, or 0x80 to 0xc3, which
// holds the UTF-8 of U+00C0 to U+00FF). The masks may say yes to more than they must: each candidate
// is read in full afterwards; they must never say no to a name.
struct BlockMasks {
    std::uint64_t high = 0, first = 0, length = 0, inner = 0;
};

constexpr std::size_t BLOCK = 64;

#if defined(TALLYWICK_SSE2_SCAN)
inline std::uint64_t bits(__m128i x, int shift) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x))) << shift;
}

template <bool Names>
inline BlockMasks block_masks(const std::uint8_t* p) noexcept {
    BlockMasks m;
    for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const int shift = 16 * k;
        m.high |= bits(x, shift);
        if constexpr (Names) {
            // Signed comparisons: bytes from 0x80 are negative, so below every ASCII bound.
            const auto above = [&x](int bound) { return _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(bound))); };
            const auto below = [&x](int bound) { return _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(bound))); };
            const __m128i upper = _mm_and_si128(above('A' - 1), below('Z' + 1));
            const __m128i lead = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xc3)));
            const __m128i eighty = _mm_set1_epi8(80);
            m.first |= bits(_mm_or_si128(upper, lead), shift);
            m.length |= bits(_mm_cmpeq_epi8(_mm_max_epu8(x, eighty), eighty), shift);
            m.inner |= bits(_mm_or_si128(_mm_and_si128(above('\'' - 1), below('z' + 1)), below(static_cast<char>(0xc4))), shift);
        }
    }
    return m;
}
#else
template <bool Names>
inline BlockMasks block_masks(const std::uint8_t* p) noexcept {
    BlockMasks m;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const std::uint8_t b = p[i];
        m.high |= static_cast<std::uint64_t>(b >> 7) << i;
        if constexpr (Names) {
            m.first |= static_cast<std::uint64_t>((b >= 'A' && b <= 'Z') || b == 0xc3) << i;
            m.length |= static_cast<std::uint64_t>(b <= 80) << i;
            m.inner |= static_cast<std::uint64_t>((b >= '\'' && b <= 'z') || (b >= 0x80 && b <= 0xc3)) << i;
        }
    }
    return m;
}
#endif

// Calls fn(offset, masks) for each block of 64 bytes of `data`, the last one padded with zero bytes
// (which neither continue a varint nor begin a name).
template <bool Names, class F>
inline void for_each_block(ByteView data, F&& fn) {
    const std::size_t n = data.size();
    std::size_t at = 0;
    for (; at + BLOCK <= n; at += BLOCK) fn(at, block_masks<Names>(data.data() + at));
    if (at < n) {
        std::uint8_t tail[BLOCK] = {};
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), tail);
        fn(at, block_masks<Names>(tail));
    }
}

inline int trailing_zeros(std::uint64_t x) noexcept { return x ? __builtin_ctzll(x) : 64; }
inline int leading_zeros(std::uint64_t x) noexcept { return x ? __builtin_clzll(x) : 64; }
inline std::uint64_t below(int bit) noexcept { return bit >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bit) - 1; }

}  // namespace

void MessageView::read(ByteView payload) {
    payload_ = payload;
    fields_.clear();
    fields_read_ = false;
    clean_ = false;
    runs_.clear();
    names_.clear();
    longest_run_ = 0;

    // Runs of continuation bytes, block by block: the run open at a block's end goes on into the next.
    std::size_t open_begin = 0, open_length = 0;
    const auto close = [this](std::size_t begin, std::size_t length) {
        if (length < 3) return;
        runs_.push_back({begin, begin + length});
        longest_run_ = std::max(longest_run_, length);
    };
    for_each_block<false>(payload, [&](std::size_t at, const BlockMasks& m) {
        std::uint64_t high = m.high;
        if (high == 0 && open_length == 0) return;
        const int lead = trailing_zeros(~high);  // the bytes that go on with the open run
        if (lead == 64) {
            if (open_length == 0) open_begin = at;
            open_length += BLOCK;
            return;
        }
        if (open_length > 0 || lead > 0) {
            if (open_length == 0) open_begin = at;
            close(open_begin, open_length + static_cast<std::size_t>(lead));
            open_length = 0;
            high &= ~below(lead);
        }
        // A run that reaches the block's end stays open.
        const int trail = leading_zeros(~high);
        if (trail > 0) {
            open_begin = at + BLOCK - static_cast<std::size_t>(trail);
            open_length = static_cast<std::size_t>(trail);
            high &= below(64 - trail);
        }
        // The runs of three or more inside the block: the lowest bit of three in a row begins one.
        std::uint64_t starts = high & (high >> 1) & (high >> 2);
        while (starts) {
            const int begin = trailing_zeros(starts);
            const int length = trailing_zeros(~(high >> begin));
            close(at + static_cast<std::size_t>(begin), static_cast<std::size_t>(length));
            starts &= ~below(begin + length);
        }
    });
    close(open_begin, open_length);
    if (runs_.empty()) return;

    // Names: a byte that can begin one right after a byte that can end its length, and followed by two
    // that can go on with it (a name has three characters at least). The two bytes past a block's end
    // are not known here: the last two of a block stay candidates.
    std::uint64_t carry = 0;  // the last byte of the previous block can end a length
    for_each_block<true>(payload, [&](std::size_t at, const BlockMasks& m) {
        const std::uint64_t second = (m.inner >> 1) | (std::uint64_t{1} << 63);
        const std::uint64_t third = (m.inner >> 2) | (std::uint64_t{3} << 62);
        std::uint64_t candidates = m.first & ((m.length << 1) | carry) & second & third;
        carry = m.length >> 63;
        while (candidates) {
            const int bit = trailing_zeros(candidates);
            candidates &= candidates - 1;
            const std::size_t text = at + static_cast<std::size_t>(bit);
            if (auto span = name_at(payload, text - 1)) names_.push_back({span->first, span->second});
        }
    });
    // A length written on more bytes than it needs begins before the texts found before it.
    std::sort(names_.begin(), names_.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
}

bool MessageView::inside(ByteView part) const noexcept {
    return !payload_.empty() && part.data() >= payload_.data() &&
           part.data() + part.size() <= payload_.data() + payload_.size();
}

bool MessageView::has_run(ByteView part, int length) const noexcept {
    if (!inside(part)) return longest_run(part, length) >= length;
    const std::size_t begin = static_cast<std::size_t>(part.data() - payload_.data());
    const std::size_t end = begin + part.size();
    auto it = std::partition_point(runs_.begin(), runs_.end(), [begin](const Span& r) { return r.end <= begin; });
    for (; it != runs_.end() && it->begin < end; ++it) {
        if (std::min(it->end, end) - std::max(it->begin, begin) >= static_cast<std::size_t>(length)) return true;
    }
    return false;
}

bool MessageView::may_hold_name(ByteView part) const noexcept {
    if (!inside(part)) return holds_name_text(part);
    const std::size_t begin = static_cast<std::size_t>(part.data() - payload_.data());
    const std::size_t end = begin + part.size();
    auto it = std::partition_point(names_.begin(), names_.end(), [begin](const Span& s) { return s.begin < begin; });
    for (; it != names_.end() && it->begin < end; ++it) {
        if (it->end <= end) return true;
    }
    return false;
}

bool MessageView::field_holds_run(int length) const noexcept {
    // The last run long enough: fields past it cannot hold one, and the fields before are read only as
    // far as needed (most messages carry their ids first and lists after).
    auto last = std::find_if(runs_.rbegin(), runs_.rend(),
                             [length](const Span& r) { return r.end - r.begin >= static_cast<std::size_t>(length); });
    if (last == runs_.rend()) return false;
    FieldReader reader(payload_);
    while (reader.offset() <= last->begin) {
        const auto f = reader.next();
        if (!f) return false;
        if (f->wire_type == LENGTH && has_run(f->bytes, length)) return true;
    }
    return false;
}

const std::vector<Field>& MessageView::fields() const {
    if (!fields_read_) {
        fields_read_ = true;
        if (may_hold_actor_id()) {
            FieldReader reader(payload_);
            while (auto f = reader.next()) fields_.push_back(*f);
            clean_ = reader.error() == capture::WireError::none;
        }
    }
    return fields_;
}

bool MessageView::clean() const {
    fields();
    return clean_;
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
        match.confidence = score >= STRONG_SCORE && any_loot ? "strong" : "weak";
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

namespace {

std::optional<std::uint64_t> map_id_of(const Field& only) noexcept {
    if (only.number != UVarint{1} || only.wire_type != VARINT) return std::nullopt;
    const std::uint64_t v = u64(only.varint);
    if (v < MIN_MAP_ID || v > MAX_MAP_ID) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint64_t> detect_map_id(ByteView payload) noexcept {
    // A tag and a varint of at least three bytes (10^6 or more), each ten bytes at most; the tag of
    // field 1 as a varint is 0x08, or 0x88 when written on more bytes than it needs.
    if (payload.size() < 4 || payload.size() > 20 || (payload[0] & 0x7f) != 0x08) return std::nullopt;
    if (payload[0] == 0x08) {
        // The common shape, read directly: the value must end the payload.
        const auto value = capture::read_varint(payload, 1);
        if (!value.ok() || 1 + value.size != payload.size()) return std::nullopt;
        return map_id_of(Field{UVarint{1}, VARINT, value.value, {}});
    }
    FieldReader reader(payload);
    const auto first = reader.next();
    if (!first || reader.next() || reader.error() != capture::WireError::none) return std::nullopt;
    return map_id_of(*first);
}

std::optional<std::uint64_t> detect_map_id(const MessageView& message) noexcept {
    // A map announcement is one short field: two fields read tell.
    return detect_map_id(message.payload());
}

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Returns false on any fault.
template <class F>
bool for_each_code_point(std::string_view text, F&& fn) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        char32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if (b >= 0xc2 && b <= 0xdf) {
            cp = b & 0x1f;
            len = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            cp = b & 0x0f;
            len = 3;
        } else if (b >= 0xf0 && b <= 0xf4) {
            cp = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
            return false;
        }
        if (!fn(cp)) return false;
        i += len;
    }
    return true;
}

}  // namespace

bool looks_like_character_name(std::string_view text) noexcept {
    if (text.size() < 3 || text.size() > 80) return false;
    std::size_t count = 0;
    bool lower = false;
    const bool shaped = for_each_code_point(text, [&](char32_t c) {
        const bool upper_first = (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde);
        if (count == 0) {
            if (!upper_first) return false;
        } else {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xc0 && c <= 0xff) ||
                            (c >= '0' && c <= '9') || c == '\'' || c == '-';
            if (!ok) return false;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c <= 0xf6) || (c >= 0xf8 && c <= 0xff)) lower = true;
        return ++count <= 20;
    });
    return shaped && count >= 3 && lower;
}

namespace {

using FieldLevels = std::vector<std::vector<Field>>;

void collect_bindings(const MessageView& message, ByteView data, std::optional<std::uint64_t> inherited,
                      std::vector<NameBinding>& out, int depth, FieldLevels& levels);

// One buffer's fields, already read: its binding, then those of the buffers inside it, in pre-order.
void bind_fields(const MessageView& message, const std::vector<Field>& fields, std::optional<std::uint64_t> inherited,
                 std::vector<NameBinding>& out, int depth, FieldLevels& levels) {
    std::optional<std::uint64_t> current = inherited;
    std::optional<std::string_view> name;
    std::optional<int> level;
    for (const Field& f : fields) {
        if (f.wire_type == VARINT) {
            const std::uint64_t v = u64(f.varint);
            if (is_actor_id(v) && !is_monster_id(v)) current = v;
            if (v >= 1 && v <= MAX_LEVEL) level = static_cast<int>(v);
        } else if (f.wire_type == LENGTH) {
            // Strict UTF-8 is part of the name shape.
            const std::string_view text = capture::as_text(f.bytes);
            if (looks_like_character_name(text)) name = text;
        }
    }
    if (name && current) out.push_back({*current, std::string(*name), level});
    for (const Field& f : fields) {
        if (f.wire_type == LENGTH && message.may_hold_name(f.bytes) && parses(f.bytes)) {
            collect_bindings(message, f.bytes, current, out, depth + 1, levels);
        }
    }
}

void collect_bindings(const MessageView& message, ByteView data, std::optional<std::uint64_t> inherited,
                      std::vector<NameBinding>& out, int depth, FieldLevels& levels) {
    if (depth > WALK_DEPTH) return;
    // Without an actor id here or above, nothing in this buffer or below it can be bound.
    if (!inherited && !message.has_run(data, 3)) return;
    std::vector<Field>& fields = levels[static_cast<std::size_t>(depth)];
    fields.clear();
    FieldReader reader(data);
    while (auto f = reader.next()) fields.push_back(*f);
    if (reader.error() != capture::WireError::none) return;
    bind_fields(message, fields, inherited, out, depth, levels);
}

}  // namespace

std::vector<NameBinding> detect_name_bindings(ByteView payload) {
    MessageView message;
    message.read(payload);
    std::vector<NameBinding> out;
    detect_name_bindings(message, out);
    return out;
}

void detect_name_bindings(const MessageView& message, std::vector<NameBinding>& out) {
    // Without a name's text anywhere, the message's fields need not even be read.
    if (!message.may_hold_actor_id() || !message.may_hold_name(message.payload()) || !message.clean()) return;
    // One list per depth, each reused: the lists of the buffers being read stay valid while those
    // inside them are read.
    message.nested_.resize(WALK_DEPTH + 1);
    bind_fields(message, message.fields(), std::nullopt, out, 0, message.nested_);
}

}  // namespace tallywick::recognition
