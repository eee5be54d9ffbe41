// Frame decoder: cuts one direction of a game connection into varint-length frames.
//
// Frames carry no magic number and no checksum, and the decoder usually meets a stream in the middle
// (the game was already connected) or after a lost segment, so resynchronisation is an ordinary path.
// Its anchor is SYNC_MARKER, the type-URL host that every game message carries a few bytes after its
// frame start: every offset up to MAX_HEADER_LOOKBEHIND bytes before a marker is a candidate start,
// and the validator (the envelope check, in the pipeline) decides which begins a real frame.
//
// Usage: push() each contiguous chunk with its gap flag, then call next() until it returns nothing.
// A caller that stops early leaves the rest buffered for later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tallywick/capture/naming.h"
#include "tallywick/capture/wireformat.h"

namespace tallywick::capture {

inline constexpr std::string_view SYNC_MARKER = ANKAMA_TYPE_HOST;
inline constexpr std::size_t MAX_HEADER_LOOKBEHIND = 48;
inline constexpr std::uint64_t MAX_PLAUSIBLE_FRAME = 65536;

using Validator = std::function<bool(ByteView)>;

// Same reading as read_varint: a value can exceed 64 bits when a tenth byte is above 1.
inline VarintResult read_uvarint(ByteView buffer, std::size_t offset = 0) noexcept {
    return read_varint(buffer, offset);
}

template <std::integral T>
Bytes write_uvarint(T value) {
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) throw std::invalid_argument("uvarint cannot encode a negative value");
    }
    return encode_varint_u64(static_cast<std::uint64_t>(value));
}

class FrameDecoder {
public:
    explicit FrameDecoder(Validator validator = {});

    // Appends a chunk. A gap before it throws away whatever was buffered and loses sync.
    void push(ByteView data, bool gap_before = false);
    // The next frame payload that can be cut, or nothing until more data arrives. The view is valid
    // until the next call on this decoder.
    std::optional<ByteView> next();
    // push() then every frame that can now be cut, copied out.
    std::vector<Bytes> feed(ByteView data, bool gap_before = false);

    bool synced() const noexcept { return synced_; }
    std::uint64_t frames_out() const noexcept { return frames_out_; }
    std::uint64_t resyncs() const noexcept { return resyncs_; }
    std::uint64_t bytes_discarded() const noexcept { return bytes_discarded_; }
    std::size_t buffered() const noexcept { return buf_.size() - head_; }

private:
    enum class Pop { frame, wait, lost_sync };

    ByteView view() const noexcept { return {buf_.data() + head_, buf_.size() - head_}; }
    void drop_front(std::size_t n) noexcept;
    bool accepts(ByteView payload) const { return !validator_ || validator_(payload); }
    Pop pop_frame(ByteView& frame);
    void desync() noexcept;
    bool resync();
    bool candidate_ok(ByteView buf, std::size_t s) const;
    static bool frame_possibly_incomplete(ByteView buf, std::size_t lo, std::size_t m) noexcept;

    Validator validator_;
    Bytes buf_;
    std::size_t head_ = 0;  // bytes before head_ are consumed; compacted lazily on push()
    std::vector<std::size_t> markers_;
    bool synced_ = true;
    std::uint64_t frames_out_ = 0;
    std::uint64_t resyncs_ = 0;
    std::uint64_t bytes_discarded_ = 0;
};

}  // namespace tallywick::capture
