// Per-direction TCP reassembly.
//
// Each direction of a connection is one byte stream. Segments are placed by their 32-bit sequence
// number compared in serial arithmetic (seq_diff), so wrapping from 2^32 - 1 to 0 is contiguous.
// In-order data is handed straight on without being kept; data ahead of a hole waits in `pending`
// until the hole is filled or until more than `max_pending_bytes` wait, when the hole is given up:
// the nearest pending segment is handed on behind a gap flag, and the frame decoder resynchronises.
//
// Usage: feed(key, seq, payload, syn, sink) with a sink taking (bytes, gap_before); the bytes are
// valid only during the call. reset(key) forgets a direction (FIN or RST).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tallywick/capture/wireformat.h"

namespace tallywick::capture {

inline constexpr std::size_t MAX_PENDING_BYTES = 524288;

// Signed distance a - b in 32-bit sequence space, in -2^31 .. 2^31 - 1.
constexpr std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::int32_t>(a - b);
}

struct StreamChunk {
    Bytes data;
    bool gap_before = false;
    friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// A cheap, non-owning reference to a callable taking (bytes, gap_before).
class ChunkSink {
public:
    template <class F>
    ChunkSink(F& f) noexcept  // NOLINT: implicit on purpose
        : obj_(&f), call_([](void* o, ByteView d, bool g) { (*static_cast<F*>(o))(d, g); }) {}
    void operator()(ByteView data, bool gap_before) const { call_(obj_, data, gap_before); }

private:
    void* obj_;
    void (*call_)(void*, ByteView, bool);
};

// Reassembly state of one direction.
class DirectionState {
public:
    void feed(std::uint32_t seq, ByteView payload, bool syn, std::size_t max_pending, ChunkSink sink);
    std::size_t pending_bytes() const noexcept { return pending_bytes_; }
    std::size_t pending_segments() const noexcept { return pending_.size(); }

private:
    struct Pending {
        std::uint32_t seq;
        Bytes data;
    };
    void emit_from(std::uint32_t seq, ByteView data, ChunkSink& sink);
    void drain(ChunkSink& sink);
    void skip_gap(ChunkSink& sink);

    bool has_next_ = false;
    std::uint32_t next_seq_ = 0;
    std::vector<Pending> pending_;  // insertion order
    std::size_t pending_bytes_ = 0;
    bool started_mid_stream_ = true;
};

template <class Key, class Hash = std::hash<Key>>
class TcpReassembler {
public:
    explicit TcpReassembler(std::size_t max_pending_bytes = MAX_PENDING_BYTES) : max_pending_(max_pending_bytes) {}

    template <class Sink>
    void feed(const Key& key, std::uint32_t seq, ByteView payload, bool syn, Sink&& sink) {
        if (payload.empty()) return;
        states_[key].feed(seq, payload, syn, max_pending_, ChunkSink(sink));
    }

    // The chunks that became contiguous because of this segment, copied out, in stream order.
    std::vector<StreamChunk> feed(const Key& key, std::uint32_t seq, ByteView payload, bool syn) {
        std::vector<StreamChunk> out;
        auto collect = [&out](ByteView d, bool gap) { out.push_back({Bytes(d.begin(), d.end()), gap}); };
        feed(key, seq, payload, syn, collect);
        return out;
    }

    void reset(const Key& key) { states_.erase(key); }
    const DirectionState* state(const Key& key) const {
        auto it = states_.find(key);
        return it == states_.end() ? nullptr : &it->second;
    }
    std::size_t size() const noexcept { return states_.size(); }

private:
    std::size_t max_pending_;
    std::unordered_map<Key, DirectionState, Hash> states_;
};

}  // namespace tallywick::capture
