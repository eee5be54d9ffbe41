// Per-direction TCP reassembly.
//
// Each direction of a connection is one byte stream. Segments are placed by their 32-bit sequence
// number compared in serial arithmetic (seq_diff), so wrapping from 2^32 - 1 to 0 is contiguous.
// In-order data is handed straight on without being kept; data ahead of a hole waits in `pending`,
// ordered by stream position, until the hole is filled or given up. A passive capture that missed a
// segment never sees it again (the endpoints did receive it), so a hole is given up, and the nearest
// pending data handed on behind a gap flag for the frame decoder to resynchronise, as soon as one of:
//   - the opposite direction acknowledges bytes at or beyond the hole's end (acknowledge()): the
//     receiver has them, so they will never be sent again;
//   - the capture clock has moved more than HOLE_TIMEOUT_S past the moment the hole opened
//     (expire()): a real loss is retransmitted well within that time;
//   - more than `max_pending_bytes` wait behind it, the last resort;
//   - the direction closes (close(), FIN or RST): what waits is delivered, nothing more will come.
// Data that is merely late (it fills the hole before any of these) is spliced in without a gap.
//
// Every chunk carries the capture time of the segment it came from, so a frame completed from pending
// data keeps the time of the segment holding its last byte, whatever the order of arrival.
//
// A closed direction is remembered until it goes idle, so that a FIN retransmitted after the close
// (data included) is ignored rather than read as a new stream. Directions quiet for IDLE_TIMEOUT_S of
// capture time are forgotten with their buffers (expire()), so memory follows the connections alive,
// not every connection ever seen.
//
// Usage: feed(key, seq, payload, syn, ts, sink) with a sink taking (bytes, gap_before, ts); the bytes
// are valid only during the call. acknowledge(), close() and expire() take a sink too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tallywick/capture/wireformat.h"

namespace tallywick::capture {

inline constexpr std::size_t MAX_PENDING_BYTES = 524288;
// A lost segment is retransmitted after one retransmission time-out, at most about a second (RFC 6298
// starts at 1 s and Linux usually far below). Three seconds cover a doubled time-out too; past that
// the bytes were delivered to the endpoint unseen by the capture and will not come back.
inline constexpr double HOLE_TIMEOUT_S = 3.0;
// A game connection is never quiet this long (the server sends time and status updates within a few
// minutes, and ends an idle session well before half an hour); a connection whose close the capture
// missed is forgotten after it. Short enough that a day of reconnections keeps memory flat.
inline constexpr double IDLE_TIMEOUT_S = 1800.0;

// Signed distance a - b in 32-bit sequence space, in -2^31 .. 2^31 - 1.
constexpr std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::int32_t>(a - b);
}

struct StreamChunk {
    Bytes data;
    bool gap_before = false;
    double timestamp = 0;  // capture time of the segment the bytes came from
    friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// A cheap, non-owning reference to a callable taking (bytes, gap_before, timestamp).
class ChunkSink {
public:
    template <class F>
    ChunkSink(F& f) noexcept  // NOLINT: implicit on purpose
        : obj_(&f), call_([](void* o, ByteView d, bool g, double t) { (*static_cast<F*>(o))(d, g, t); }) {}
    void operator()(ByteView data, bool gap_before, double ts) const { call_(obj_, data, gap_before, ts); }

private:
    void* obj_;
    void (*call_)(void*, ByteView, bool, double);
};

// Reassembly state of one direction.
class DirectionState {
public:
    void feed(std::uint32_t seq, ByteView payload, bool syn, double ts, std::size_t max_pending, ChunkSink sink);
    // The opposite direction acknowledged everything before `ack`.
    void acknowledge(std::uint32_t ack, double ts, ChunkSink sink);
    // Gives up the hole when it has been open longer than HOLE_TIMEOUT_S at `now`.
    void expire_hole(double now, ChunkSink sink);
    // Delivers everything pending (each hole given up) and marks the direction closed.
    void close(ChunkSink sink);

    std::size_t pending_bytes() const noexcept { return pending_bytes_; }
    std::size_t pending_segments() const noexcept { return pending_.size(); }
    bool closed() const noexcept { return closed_; }
    // After the close: whether data at `seq` lies beyond the closed stream (a new connection on the
    // same addresses) rather than inside it (a retransmission).
    bool starts_new_stream(std::uint32_t seq) const noexcept { return !has_next_ || seq_diff(seq, next_seq()) >= 0; }
    double last_seen() const noexcept { return last_seen_; }

private:
    struct Pending {
        Bytes data;
        double ts = 0;
    };
    // Stream position of a sequence number near next_seq_ (pending data lies less than 2^31 ahead).
    std::uint64_t position(std::uint32_t seq) const noexcept {
        return next_pos_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(seq_diff(seq, next_seq())));
    }
    std::uint32_t next_seq() const noexcept { return static_cast<std::uint32_t>(next_pos_); }
    void emit_from(std::uint64_t pos, ByteView data, double ts, ChunkSink& sink);
    void drain(ChunkSink& sink);
    void skip_gap(ChunkSink& sink);
    void touch(double ts) noexcept;

    bool has_next_ = false;
    bool closed_ = false;
    // Position of the next byte expected, counted from 2^32 before the first byte seen so that
    // data before it never goes below zero; its low 32 bits are the sequence number.
    std::uint64_t next_pos_ = 0;
    std::map<std::uint64_t, Pending> pending_;  // by stream position
    std::size_t pending_bytes_ = 0;
    double hole_since_ = 0;  // capture time the current hole was first noticed
    double last_seen_ = 0;
    bool started_mid_stream_ = true;
};

template <class Key, class Hash = std::hash<Key>>
class TcpReassembler {
public:
    explicit TcpReassembler(std::size_t max_pending_bytes = MAX_PENDING_BYTES) : max_pending_(max_pending_bytes) {}

    // A closed direction ignores data before its close; a SYN or data beyond it starts a new stream.
    template <class Sink>
    void feed(const Key& key, std::uint32_t seq, ByteView payload, bool syn, double ts, Sink&& sink) {
        if (payload.empty()) return;
        auto [it, fresh] = states_.try_emplace(key);
        if (!fresh && it->second.closed()) {
            if (!syn && !it->second.starts_new_stream(seq)) return;
            it->second = DirectionState{};
        }
        it->second.feed(seq, payload, syn, ts, max_pending_, ChunkSink(sink));
    }

    // The chunks that became contiguous because of this segment, copied out, in stream order.
    std::vector<StreamChunk> feed(const Key& key, std::uint32_t seq, ByteView payload, bool syn, double ts = 0) {
        std::vector<StreamChunk> out;
        auto collect = [&out](ByteView d, bool gap, double t) { out.push_back({Bytes(d.begin(), d.end()), gap, t}); };
        feed(key, seq, payload, syn, ts, collect);
        return out;
    }

    template <class Sink>
    void acknowledge(const Key& key, std::uint32_t ack, double ts, Sink&& sink) {
        auto it = states_.find(key);
        if (it != states_.end()) it->second.acknowledge(ack, ts, ChunkSink(sink));
    }

    // FIN or RST: delivers what waits, then remembers the direction as closed.
    template <class Sink>
    void close(const Key& key, Sink&& sink) {
        auto it = states_.find(key);
        if (it != states_.end()) it->second.close(ChunkSink(sink));
    }

    // At capture time `now`: gives up holes open too long, and forgets directions idle longer than
    // IDLE_TIMEOUT_S (what they still held is delivered first). `sink_for(key)` returns the sink of a
    // key; `evicted(key)` is called for each key forgotten.
    template <class SinkFor, class Evicted>
    void expire(double now, SinkFor&& sink_for, Evicted&& evicted) {
        for (auto it = states_.begin(); it != states_.end();) {
            DirectionState& st = it->second;
            const bool idle = now - st.last_seen() > IDLE_TIMEOUT_S;
            if (st.pending_segments() > 0) {
                auto sink = sink_for(it->first);
                if (idle) {
                    st.close(ChunkSink(sink));
                } else {
                    st.expire_hole(now, ChunkSink(sink));
                }
            }
            if (idle) {
                evicted(it->first);
                it = states_.erase(it);
            } else {
                ++it;
            }
        }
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
