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
