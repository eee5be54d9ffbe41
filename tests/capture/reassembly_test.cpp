#include "tallywick/capture/reassembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tallywick::capture {
namespace {

using Chunks = std::vector<StreamChunk>;

Bytes data(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

TEST(SeqDiff, SerialArithmetic) {
    struct Case {
        std::uint32_t a, b;
        std::int64_t expected;
    } cases[] = {
        {10, 4, 6},
        {4, 10, -6},
        {4, 4294967290u, 10},
        {4294967290u, 4, -10},
        {2147483648u, 0, -2147483648ll},
        {2147483647u, 0, 2147483647},
        {0, 2147483648u, -2147483648ll},
    };
    for (const auto& c : cases) EXPECT_EQ(seq_diff(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(TcpReassembler, FirstSegmentGapFlagDependsOnSyn) {
    TcpReassembler<int> r;
    EXPECT_EQ(r.feed(1, 100, data(5, 1), false), (Chunks{{data(5, 1), true}}));
    EXPECT_EQ(r.feed(2, 100, data(5, 1), true), (Chunks{{data(5, 1), false}}));
    EXPECT_TRUE(r.feed(3, 100, Bytes{}, false).empty());
    EXPECT_EQ(r.size(), 2u);  // an empty payload creates no state
}

TEST(TcpReassembler, RetransmissionsAndOverlaps) {
    TcpReassembler<int> r;
    r.feed(1, 100, data(10, 1), true);
    EXPECT_TRUE(r.feed(1, 100, data(10, 1), false).empty());  // exact copy
    EXPECT_TRUE(r.feed(1, 105, data(5, 1), false).empty());   // inside
    Bytes overlap = data(10, 1);
    overlap.insert(overlap.end(), 3, 2);
    EXPECT_EQ(r.feed(1, 100, overlap, false), (Chunks{{data(3, 2), false}}));
    EXPECT_EQ(r.feed(1, 113, data(2, 3), false), (Chunks{{data(2, 3), false}}));
}

TEST(TcpReassembler, OutOfOrderIsHeldUntilTheHoleFills) {
    TcpReassembler<int> r;
    r.feed(1, 0, data(10, 0), true);
    EXPECT_TRUE(r.feed(1, 20, data(10, 2), false).empty());
    EXPECT_EQ(r.state(1)->pending_bytes(), 10u);
    EXPECT_EQ(r.feed(1, 10, data(10, 1), false), (Chunks{{data(10, 1), false}, {data(10, 2), false}}));
    EXPECT_EQ(r.state(1)->pending_bytes(), 0u);
}

TEST(TcpReassembler, SequenceWrapIsContiguous) {
    TcpReassembler<int> r;
    r.feed(1, 4294967290u, data(10, 1), true);
    EXPECT_EQ(r.feed(1, 4, data(3, 2), false), (Chunks{{data(3, 2), false}}));
}

TEST(TcpReassembler, FirstCopyWithTheSameSequenceNumberWins) {
    TcpReassembler<int> r;
    r.feed(1, 0, data(10, 0), true);
    r.feed(1, 20, data(5, 1), false);
    r.feed(1, 20, data(8, 2), false);  // longer, ignored
    EXPECT_EQ(r.state(1)->pending_bytes(), 5u);
    EXPECT_EQ(r.feed(1, 10, data(10, 9), false), (Chunks{{data(10, 9), false}, {data(5, 1), false}}));
}

TEST(TcpReassembler, UnfilledHoleIsSkippedOnlyBeyondTheLimit) {
    TcpReassembler<int> r(100);
    r.feed(1, 0, data(10, 0), true);
    // Hole at 10..20. Pending: 50 at 70, 50 at 20 (the nearest).
    EXPECT_TRUE(r.feed(1, 70, data(50, 2), false).empty());
    EXPECT_TRUE(r.feed(1, 20, data(50, 1), false).empty());
    EXPECT_EQ(r.state(1)->pending_bytes(), 100u);  // exactly at the limit: nothing skipped yet
    // One more byte ahead overflows: the nearest pending segment comes out behind a gap, then what
    // is contiguous after it.
    EXPECT_EQ(r.feed(1, 200, data(1, 3), false), (Chunks{{data(50, 1), true}, {data(50, 2), false}}));
    EXPECT_EQ(r.state(1)->pending_bytes(), 1u);
}

TEST(TcpReassembler, OneHoleSkippedPerOverflow) {
    TcpReassembler<int> r(10);
    r.feed(1, 0, data(1, 0), true);
    r.feed(1, 10, data(6, 1), false);
    // 6 + 6 > 10: skip to 10, emit it; 30 still waits behind its own hole.
    EXPECT_EQ(r.feed(1, 30, data(6, 2), false), (Chunks{{data(6, 1), true}}));
    EXPECT_EQ(r.state(1)->pending_bytes(), 6u);
    // In-order data never forces a skip.
    EXPECT_EQ(r.feed(1, 16, data(4, 5), false), (Chunks{{data(4, 5), false}}));
}

TEST(TcpReassembler, AnAcknowledgementPastTheHoleGivesItUp) {
    TcpReassembler<int> r;
    auto none = [](ByteView, bool, double) { FAIL() << "nothing to deliver"; };
    Chunks out;
    auto collect = [&out](ByteView d, bool gap, double ts) { out.push_back({Bytes(d.begin(), d.end()), gap, ts}); };
    r.feed(1, 0, data(10, 0), true, 1.0);
    // Hole at 10..20; two segments wait behind it, and a second hole at 30..40.
    r.feed(1, 20, data(10, 2), false, 2.0);
    r.feed(1, 40, data(10, 4), false, 3.0);
    r.acknowledge(1, 15, 3.1, none);  // inside the hole: the rest of it may still come
    r.acknowledge(2, 99, 3.1, none);  // another key
    r.acknowledge(1, 20, 3.2, collect);
    EXPECT_EQ(out, (Chunks{{data(10, 2), true, 2.0}}));
    out.clear();
    // Far beyond anything this direction carried: not a real acknowledgement.
    r.acknowledge(1, 40 + 2 * static_cast<std::uint32_t>(MAX_PENDING_BYTES), 3.3, none);
    r.acknowledge(1, 50, 3.4, collect);
    EXPECT_EQ(out, (Chunks{{data(10, 4), true, 3.0}}));
    EXPECT_EQ(r.state(1)->pending_bytes(), 0u);
}

TEST(TcpReassembler, AHoleIsGivenUpAfterTheTimeLimitOfCaptureTime) {
    TcpReassembler<int> r;
    r.feed(1, 0, data(10, 0), true, 100.0);
    EXPECT_TRUE(r.feed(1, 20, data(10, 2), false, 101.0).empty());
    EXPECT_TRUE(r.feed(1, 30, data(10, 3), false, 101.0 + HOLE_TIMEOUT_S).empty());  // at the limit: waits
    // Late data that fills the hole within the limit is spliced in without a gap...
    TcpReassembler<int> late;
    late.feed(1, 0, data(10, 0), true, 100.0);
    late.feed(1, 20, data(10, 2), false, 101.0);
    EXPECT_EQ(late.feed(1, 10, data(10, 1), false, 102.0),
              (Chunks{{data(10, 1), false, 102.0}, {data(10, 2), false, 101.0}}));
    // ...while past the limit the next segment gives the hole up: each chunk keeps its own time.
    EXPECT_EQ(r.feed(1, 50, data(10, 5), false, 101.5 + HOLE_TIMEOUT_S),
              (Chunks{{data(10, 2), true, 101.0}, {data(10, 3), false, 101.0 + HOLE_TIMEOUT_S}}));
    EXPECT_EQ(r.state(1)->pending_bytes(), 10u);  // the segment at 50 waits behind a hole of its own
}

TEST(TcpReassembler, CloseDeliversWhatWaitsAndIgnoresRetransmissions) {
    TcpReassembler<int> r;
    Chunks out;
    auto collect = [&out](ByteView d, bool gap, double ts) { out.push_back({Bytes(d.begin(), d.end()), gap, ts}); };
    r.feed(1, 0, data(10, 0), true, 1.0);
    r.feed(1, 30, data(5, 3), false, 2.0);
    r.feed(1, 20, data(5, 2), false, 3.0);
    r.close(1, collect);
    EXPECT_EQ(out, (Chunks{{data(5, 2), true, 3.0}, {data(5, 3), true, 2.0}}));
    EXPECT_TRUE(r.state(1)->closed());
    EXPECT_TRUE(r.feed(1, 30, data(5, 3), false, 4.0).empty());  // a FIN sent again, with its data
    // A new connection on the same addresses starts afresh.
    EXPECT_EQ(r.feed(1, 7, data(3, 9), true, 5.0), (Chunks{{data(3, 9), false, 5.0}}));
}

TEST(TcpReassembler, IdleDirectionsAreForgotten) {
    TcpReassembler<int> r;
    Chunks out;
    std::vector<int> evicted;
    auto collect = [&out](ByteView d, bool gap, double ts) { out.push_back({Bytes(d.begin(), d.end()), gap, ts}); };
    auto sink_for = [&collect](int) { return collect; };
    r.feed(1, 0, data(10, 0), true, 0.0);
    r.feed(1, 20, data(10, 2), false, 1.0);
    r.feed(2, 0, data(10, 0), true, 100.0);
    r.expire(1.0 + IDLE_TIMEOUT_S, sink_for, [&evicted](int k) { evicted.push_back(k); });
    EXPECT_TRUE(evicted.empty());
    r.expire(1.5 + IDLE_TIMEOUT_S, sink_for, [&evicted](int k) { evicted.push_back(k); });
    EXPECT_EQ(evicted, std::vector<int>{1});
    EXPECT_EQ(out, (Chunks{{data(10, 2), true, 1.0}}));  // what waited is delivered before it goes
    EXPECT_EQ(r.state(1), nullptr);
    EXPECT_NE(r.state(2), nullptr);
}

TEST(TcpReassembler, ManyTinySegmentsOutOfOrderComeOutInOrder) {
    TcpReassembler<int> r;
    const std::uint32_t base = 4294967000u;  // the stream wraps on the way
    r.feed(1, base, data(1, 0), true, 0);
    Bytes expected;
    for (std::uint32_t i = 2000; i >= 2; --i) EXPECT_TRUE(r.feed(1, base + i, Bytes{static_cast<std::uint8_t>(i)}, false, 0).empty());
    for (std::uint32_t i = 1; i <= 2000; ++i) expected.push_back(static_cast<std::uint8_t>(i));
    Bytes got;
    for (const auto& c : r.feed(1, base + 1, Bytes{1}, false, 0)) {
        EXPECT_FALSE(c.gap_before);
        got.insert(got.end(), c.data.begin(), c.data.end());
    }
    EXPECT_EQ(got, expected);
}

TEST(TcpReassembler, ResetForgetsOnlyThatKey) {
    TcpReassembler<int> r;
    r.feed(1, 0, data(4, 0), true);
    r.feed(2, 0, data(4, 0), true);
    r.reset(1);
    r.reset(99);
    EXPECT_EQ(r.state(1), nullptr);
    EXPECT_NE(r.state(2), nullptr);
    EXPECT_EQ(r.feed(1, 50, data(4, 1), false), (Chunks{{data(4, 1), true}}));
}

}  // namespace
}  // namespace tallywick::capture
