#include "tallywick/capture/reassembly.h"

#include <algorithm>

namespace tallywick::capture {

void DirectionState::feed(std::uint32_t seq, ByteView payload, bool syn, std::size_t max_pending, ChunkSink sink) {
    if (payload.empty()) return;
    const auto len = static_cast<std::uint32_t>(payload.size());
    if (!has_next_) {
        const bool gap = !syn && started_mid_stream_;
        started_mid_stream_ = false;
        has_next_ = true;
        next_seq_ = seq + len;
        sink(payload, gap);
        drain(sink);
        return;
    }
    const std::int32_t delta = seq_diff(seq, next_seq_);
    if (delta <= 0) {
        // In order, or a retransmission that may still carry some new bytes at its end.
        emit_from(seq, payload, sink);
        drain(sink);
        return;
    }
    const bool stored = std::any_of(pending_.begin(), pending_.end(), [seq](const Pending& p) { return p.seq == seq; });
    if (!stored) {
        pending_.push_back({seq, Bytes(payload.begin(), payload.end())});
        pending_bytes_ += payload.size();
    }
    if (pending_bytes_ > max_pending) skip_gap(sink);
}

// Hands on the part of `data` (starting at `seq`, at or before next_seq_) that lies at or after next_seq_.
void DirectionState::emit_from(std::uint32_t seq, ByteView data, ChunkSink& sink) {
    const auto overlap = static_cast<std::size_t>(-static_cast<std::int64_t>(seq_diff(seq, next_seq_)));
    if (overlap >= data.size()) return;
    const ByteView fresh = data.subspan(overlap);
    next_seq_ += static_cast<std::uint32_t>(fresh.size());
    sink(fresh, false);
}

void DirectionState::drain(ChunkSink& sink) {
    while (!pending_.empty()) {
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [this](const Pending& p) { return seq_diff(p.seq, next_seq_) <= 0; });
        if (it == pending_.end()) return;
        Pending seg = std::move(*it);
        pending_.erase(it);
        pending_bytes_ -= seg.data.size();
        emit_from(seg.seq, seg.data, sink);
    }
}

void DirectionState::skip_gap(ChunkSink& sink) {
    auto nearest = std::min_element(pending_.begin(), pending_.end(), [this](const Pending& a, const Pending& b) {
        return seq_diff(a.seq, next_seq_) < seq_diff(b.seq, next_seq_);
    });
    Pending seg = std::move(*nearest);
    pending_.erase(nearest);
    pending_bytes_ -= seg.data.size();
    next_seq_ = seg.seq + static_cast<std::uint32_t>(seg.data.size());
    sink(seg.data, true);
    drain(sink);
}

}  // namespace tallywick::capture
