/*
 * Cuts a byte stream into length-prefixed payloads, keeping unread bytes in buf_ from head_
 * onwards. While in sync, next() cuts at head_; when a start is refused, desync() gives up one
 * byte and resync() looks near the markers for a start that holds a whole accepted frame. Payload
 * views point into buf_, which only push() changes, so they must be used or copied before more
 * data is added.
 */
#include "tallywick/capture/framing.h"

#include <algorithm>
#include <cstring>

namespace tallywick::capture {

namespace {

// The marker can be split over a chunk boundary, and a frame may start 48 bytes before it.
constexpr std::size_t KEEP_WITHOUT_MARKER = MAX_HEADER_LOOKBEHIND + SYNC_MARKER.size() - 1;

std::size_t find_marker(ByteView buf, std::size_t from) noexcept {
    return as_text(buf).find(SYNC_MARKER, from);
}

bool plausible_length(UVarint len) noexcept { return len >= UVarint{1} && len <= UVarint{MAX_PLAUSIBLE_FRAME}; }

}  // namespace

FrameDecoder::FrameDecoder(Validator validator) : validator_(std::move(validator)) {}

// Moves no memory and counts the bytes as discarded; pop_frame() advances head_ itself, so
// delivered frames stay out of that count.
void FrameDecoder::drop_front(std::size_t n) noexcept {
    head_ += n;
    bytes_discarded_ += n;
}

void FrameDecoder::push(ByteView data, bool gap_before) {
    if (gap_before) {
        // Has to precede the reset below, after which buffered() is zero.
        bytes_discarded_ += buffered();
        buf_.clear();
        head_ = 0;
        synced_ = false;
    }
    if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
    } else if (head_ > 0 && head_ >= buf_.size() / 2) {
        // Amortised compaction: consumed bytes are moved out only once they are the larger half.
        std::memmove(buf_.data(), buf_.data() + head_, buf_.size() - head_);
        buf_.resize(buf_.size() - head_);
        head_ = 0;
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
}

std::optional<ByteView> FrameDecoder::next() {
    for (;;) {
        if (!synced_ && !resync()) return std::nullopt;
        ByteView frame;
        switch (pop_frame(frame)) {
            case Pop::frame: return frame;
            case Pop::wait: return std::nullopt;
            // desync() has dropped at least one byte by now, so going round again cannot loop
            // forever.
            case Pop::lost_sync: break;
        }
    }
}

std::vector<Bytes> FrameDecoder::feed(ByteView data, bool gap_before) {
    push(data, gap_before);
    std::vector<Bytes> out;
    while (auto frame = next()) out.emplace_back(frame->begin(), frame->end());
    return out;
}

FrameDecoder::Pop FrameDecoder::pop_frame(ByteView& frame) {
    const ByteView buf = view();
    // Tested before the length is read, so a garbage length with no marker near it cannot leave
    // the decoder waiting for thousands of bytes. With fewer bytes buffered the test is skipped,
    // and a short frame can still be cut at once.
    if (buf.size() >= MAX_HEADER_LOOKBEHIND &&
        as_text(buf.first(MAX_HEADER_LOOKBEHIND)).find(SYNC_MARKER) == std::string_view::npos) {
        desync();
        return Pop::lost_sync;
    }
    const VarintResult prefix = read_uvarint(buf, 0);
    if (prefix.error == WireError::incomplete) return Pop::wait;
    if (!prefix.ok() || !plausible_length(prefix.value)) {
        desync();
        return Pop::lost_sync;
    }
    // The length is at most 65536 here, so the sum cannot overflow. Prefix bytes AC 02 give 300,
    // and total is 302.
    const std::size_t total = prefix.size + static_cast<std::size_t>(prefix.value.lo);
    if (buf.size() < total) return Pop::wait;
    const ByteView payload = buf.subspan(prefix.size, total - prefix.size);
    if (!accepts(payload)) {
        desync();
        return Pop::lost_sync;
    }
    head_ += total;
    ++frames_out_;
    frame = payload;
    return Pop::frame;
}

void FrameDecoder::desync() noexcept {
    synced_ = false;
    if (buffered() > 0) drop_front(1);
}

bool FrameDecoder::candidate_ok(ByteView buf, std::size_t s) const {
    const VarintResult prefix = read_uvarint(buf, s);
    if (!prefix.ok() || !plausible_length(prefix.value)) return false;
    const std::size_t start = s + prefix.size;
    // The prefix was read in full, so start is at most buf.size() and the subtraction cannot wrap.
    if (prefix.value.lo > buf.size() - start) return false;
    return accepts(buf.subspan(start, static_cast<std::size_t>(prefix.value.lo)));
}

// True when more data could still complete a frame starting in lo..m: its prefix runs off the
// buffer, or its plausible length does. The validator is not asked, as it needs the whole payload.
bool FrameDecoder::frame_possibly_incomplete(ByteView buf, std::size_t lo, std::size_t m) noexcept {
    for (std::size_t s = lo; s <= m; ++s) {
        const VarintResult prefix = read_uvarint(buf, s);
        if (prefix.error == WireError::incomplete) return true;
        if (!prefix.ok()) continue;
        if (plausible_length(prefix.value) && prefix.value.lo > buf.size() - s - prefix.size) return true;
    }
    return false;
}

bool FrameDecoder::resync() {
    const ByteView buf = view();
    markers_.clear();
    for (std::size_t at = find_marker(buf, 0); at != std::string_view::npos; at = find_marker(buf, at + 1)) {
        markers_.push_back(at);
    }
    if (markers_.empty()) {
        if (buf.size() > KEEP_WITHOUT_MARKER) drop_front(buf.size() - KEEP_WITHOUT_MARKER);
        return false;
    }
    // Acceptance is tried for every marker before any waiting is decided: a garbage length in front of
    // an early marker must not hold back a complete, valid frame further on. A start already judged for
    // an earlier marker is judged the same way again, so it is not tried twice.
    std::size_t next_untried = 0;
    for (std::size_t m : markers_) {
        // With markers at 100 and 120, the first pass tries 52 to 100 and the second 101 to 120,
        // not 72 to 120.
        const std::size_t lo = std::max(next_untried, m >= MAX_HEADER_LOOKBEHIND ? m - MAX_HEADER_LOOKBEHIND : 0);
        for (std::size_t s = lo; s <= m; ++s) {
            if (candidate_ok(buf, s)) {
                drop_front(s);
                synced_ = true;
                ++resyncs_;
                return true;
            }
        }
        next_untried = m + 1;
    }
    for (std::size_t m : markers_) {
        const std::size_t lo = m >= MAX_HEADER_LOOKBEHIND ? m - MAX_HEADER_LOOKBEHIND : 0;
        if (frame_possibly_incomplete(buf, lo, m)) {
            // The earliest marker that may still gain a frame decides what is kept; sync stays
            // off, so the next call searches again.
            drop_front(lo);
            return false;
        }
    }
    // Every start up to the last marker has been ruled out, but the bytes after it may precede a
    // marker that has yet to arrive.
    drop_front(markers_.back() + 1);
    return false;
}

}  // namespace tallywick::capture
