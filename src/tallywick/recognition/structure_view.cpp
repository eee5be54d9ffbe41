#include "tallywick/recognition/structure.h"

#include <algorithm>

// TALLYWICK_PORTABLE_SCAN builds the plain byte loop that processors without SSE2 get, so that the
// tests can check it on this one.
#if defined(__SSE2__) && !defined(TALLYWICK_PORTABLE_SCAN)
#define TALLYWICK_SSE2_SCAN 1
#include <emmintrin.h>
#endif

namespace tallywick::recognition {

using capture::FieldReader;
using capture::LENGTH;

namespace {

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

}  // namespace tallywick::recognition
