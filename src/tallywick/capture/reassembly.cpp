#include "tallywick/capture/reassembly.h"

#include <algorithm>

namespace tallywick::capture {

namespace {
// Where the first byte seen is placed: far enough from zero that data before it stays positive.
constexpr std::uint64_t FIRST_POSITION = std::uint64_t{1} << 32;
}  // namespace

void DirectionState::touch(double ts) noexcept { last_seen_ = std::max(last_seen_, ts); }

void DirectionState::feed(std::uint32_t seq, ByteView payload, bool syn, double ts, std::size_t max_pending,
                          ChunkSink sink) {
    if (payload.empty()) return;
    touch(ts);
    if (!has_next_) {
        const bool gap = !syn && started_mid_stream_;
        started_mid_stream_ = false;
        has_next_ = true;
        next_pos_ = FIRST_POSITION + static_cast<std::uint32_t>(seq + payload.size());
        sink(payload, gap, ts);
        return;
    }
    const std::int32_t delta = seq_diff(seq, next_seq());
    if (delta <= 0) {
        // In order, or a retransmission that may still carry some new bytes at its end.
        emit_from(position(seq), payload, ts, sink);
        drain(sink);
        expire_hole(ts, sink);
        return;
    }
    if (pending_.empty()) hole_since_ = ts;
    // The first copy stored under a sequence number wins, even against a longer one.
    if (pending_.try_emplace(position(seq), Pending{Bytes(payload.begin(), payload.end()), ts}).second) {
        pending_bytes_ += payload.size();
    }
    if (pending_bytes_ > max_pending) {
        skip_gap(sink);
        hole_since_ = ts;
    } else {
        expire_hole(ts, sink);
    }
}

void DirectionState::acknowledge(std::uint32_t ack, double ts, ChunkSink sink) {
    touch(ts);
    if (pending_.empty()) return;
    // The receiver holds every byte before `ack`. The hole ends where the nearest pending data
    // starts; an acknowledgement that reaches it proves the hole's bytes were delivered unseen. An
    // acknowledgement far beyond anything this direction carried is not believed (a capture tool
    // that writes no real acknowledgement numbers).
    const auto hole_end = static_cast<std::uint32_t>(pending_.begin()->first);
    const auto& last = *pending_.rbegin();
    const auto data_end = static_cast<std::uint32_t>(last.first + last.second.data.size());
    if (seq_diff(ack, hole_end) < 0) return;
    if (seq_diff(ack, data_end) > static_cast<std::int32_t>(MAX_PENDING_BYTES)) return;
    skip_gap(sink);
    // Further holes that the same acknowledgement passes.
    while (!pending_.empty() && seq_diff(ack, static_cast<std::uint32_t>(pending_.begin()->first)) >= 0) {
        skip_gap(sink);
    }
    hole_since_ = ts;
}

void DirectionState::expire_hole(double now, ChunkSink sink) {
    while (!pending_.empty() && now - hole_since_ > HOLE_TIMEOUT_S) {
        skip_gap(sink);
        hole_since_ = now;  // what still waits is behind a hole noticed no earlier than now
    }
}

void DirectionState::close(ChunkSink sink) {
    while (!pending_.empty()) skip_gap(sink);
    closed_ = true;
}

// Hands on the part of `data` (starting at stream position `pos`, at or before next_pos_) that lies
// at or after next_pos_.
void DirectionState::emit_from(std::uint64_t pos, ByteView data, double ts, ChunkSink& sink) {
    const std::uint64_t overlap = next_pos_ - pos;
    if (overlap >= data.size()) return;
    const ByteView fresh = data.subspan(static_cast<std::size_t>(overlap));
    next_pos_ += fresh.size();
    sink(fresh, false, ts);
}

void DirectionState::drain(ChunkSink& sink) {
    while (!pending_.empty() && pending_.begin()->first <= next_pos_) {
        auto node = pending_.extract(pending_.begin());
        pending_bytes_ -= node.mapped().data.size();
        emit_from(node.key(), node.mapped().data, node.mapped().ts, sink);
    }
}

void DirectionState::skip_gap(ChunkSink& sink) {
    auto node = pending_.extract(pending_.begin());
    pending_bytes_ -= node.mapped().data.size();
    next_pos_ = node.key() + node.mapped().data.size();
    sink(node.mapped().data, true, node.mapped().ts);
    drain(sink);
}

}  // namespace tallywick::capture
