/*
 * Drives FrameDecoder, which cuts a byte stream into length-prefixed payloads, and the uvarint
 * functions behind the prefixes. Chunks go in through feed(), or through push() with next() taking
 * one frame at a time; a second argument of true tells feed() that bytes were lost before the
 * chunk. The tests compare the payloads that come out, then the decoder's counters: what it
 * discarded, what it still holds and how often it had to find its place again.
 */
#include "tallywick/capture/framing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/capture/envelope.h"
#include "tallywick_test/wire.h"

namespace tallywick::capture {
namespace {

using test::concat;
using test::frame;

FrameDecoder game_decoder() { return FrameDecoder(looks_like_frame); }

// A game frame whose marker starts `marker_at` bytes after the frame's first byte (prefix included).
Bytes frame_with_marker_at(std::size_t marker_at, std::size_t payload_len = 30) {
    // prefix(1) tag(1) len(1) filler(n) | wrapper tag(1) len(1) | any url tag(1) len(1) | marker
    const std::size_t n = marker_at - 7;
    // The seven single bytes around the filler make up the rest of the offset: 32 gives 25 filler
    // bytes, as 3 + 25 + 4 = 32. marker_at must be at least 7, and each length must stay below 128
    // to fit one byte; the search for the marker below catches a payload_len that breaks this.
    const Bytes filler(n, 0x00);
    const Bytes any = test::any_message("tok", Bytes(payload_len, 0x30));
    Bytes f = frame(message(bytes_field(9, filler), bytes_field(1, any)));
    EXPECT_EQ(as_text(f).find(SYNC_MARKER), marker_at);
    return f;
}

Bytes game(std::uint32_t seed) { return test::game_frame({"tok", varint_field(1, seed)}); }

Bytes payload_of(const Bytes& f) {
    const auto r = read_uvarint(f);
    return Bytes(f.begin() + static_cast<std::ptrdiff_t>(r.size), f.end());
}

TEST(ReadUvarint, WriteRoundTripAndNegativeRefused) {
    // These take 1, 2, 3 and 10 bytes at seven bits a byte; ten is the longest a 64-bit value
    // needs.
    for (std::uint64_t v : std::initializer_list<std::uint64_t>{1, 300, 65536, UINT64_MAX}) {
        EXPECT_EQ(read_uvarint(write_uvarint(v)).value, UVarint{v});
    }
    EXPECT_THROW(write_uvarint(-1), std::invalid_argument);
    // EXPECT_THROW sees only the exception's type, so the text is read from a second call.
    try {
        write_uvarint(-5);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "uvarint cannot encode a negative value");
    }
}

TEST(FrameDecoder, TwoFramesInOneChunkAndOneFrameOverThreeChunks) {
    auto d = game_decoder();
    const Bytes a = game(1), b = game(2);
    EXPECT_THAT(d.feed(concat({a, b})), testing::ElementsAre(payload_of(a), payload_of(b)));
    const Bytes c = game(3);
    const ByteView v(c);
    EXPECT_TRUE(d.feed(v.first(5)).empty());
    EXPECT_TRUE(d.feed(v.subspan(5, 10)).empty());
    EXPECT_THAT(d.feed(v.subspan(15)), testing::ElementsAre(payload_of(c)));
    EXPECT_EQ(d.frames_out(), 3u);
    EXPECT_EQ(d.resyncs(), 0u);
    EXPECT_EQ(d.bytes_discarded(), 0u);
    EXPECT_TRUE(d.synced());
}

TEST(FrameDecoder, ImplausibleLengthsLoseSync) {
    // A length of 0, one over 65536 and a prefix that has not ended after ten bytes are refused.
    // The last case, length 3, passes without a marker, as only 4 bytes are buffered.
    struct Case {
        Bytes data;
        bool accepted;
    } cases[] = {
        {Bytes{0x00, 0x01}, false},
        {concat({write_uvarint(65537), Bytes(4, 1)}), false},
        {Bytes(10, 0xff), false},
        {concat({Bytes{0x03}, Bytes(3, 7)}), true},
    };
    for (const auto& c : cases) {
        FrameDecoder d;
        auto frames = d.feed(c.data);
        EXPECT_EQ(frames.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(d.synced(), c.accepted);
    }
    // 65536 is the largest accepted; the marker must sit in the first 48 bytes.
    Bytes big = concat({as_bytes(SYNC_MARKER), Bytes(65536 - SYNC_MARKER.size(), 0x41)});
    FrameDecoder d;
    auto frames = d.feed(frame(big));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 65536u);
}

TEST(FrameDecoder, MarkerWindowInSync) {
    {
        auto d = game_decoder();
        // The marker is 16 bytes long, so from 32 it ends exactly with the 48th byte; from 33 its
        // last byte falls outside.
        const Bytes f = frame_with_marker_at(32);
        EXPECT_EQ(d.feed(f).size(), 1u);
    }
    {
        auto d = game_decoder();
        const Bytes f = frame_with_marker_at(33);
        EXPECT_TRUE(d.feed(f).empty());
        EXPECT_FALSE(d.synced());
        EXPECT_GE(d.bytes_discarded(), 1u);
    }
    {
        // Fewer than 48 bytes buffered: no window check at all.
        FrameDecoder d;
        EXPECT_EQ(d.feed(frame(Bytes(40, 0x41))).size(), 1u);
    }
}

TEST(FrameDecoder, JoiningMidStreamDiscardsTheTail) {
    auto d = game_decoder();
    const Bytes tail(25, 0x41);
    const Bytes whole = game(7);
    auto frames = d.feed(concat({tail, whole}), true);
    EXPECT_THAT(frames, testing::ElementsAre(payload_of(whole)));
    EXPECT_EQ(d.bytes_discarded(), tail.size());
    EXPECT_EQ(d.resyncs(), 1u);
    EXPECT_TRUE(d.synced());
}

TEST(FrameDecoder, NoMarkerKeeps63Bytes) {
    auto d = game_decoder();
    EXPECT_TRUE(d.feed(Bytes(1000, 0x41), true).empty());
    // 1000 - 937 = 63: room for 48 bytes ahead of a marker plus 15 of the marker's 16.
    EXPECT_EQ(d.bytes_discarded(), 937u);
    EXPECT_EQ(d.buffered(), 63u);
    // A marker split across the next chunk is still found.
    const Bytes f = game(9);
    auto frames = d.feed(f);
    EXPECT_THAT(frames, testing::ElementsAre(payload_of(f)));
}

TEST(FrameDecoder, WorkedResyncExample) {
    // 20 bytes of 255, a 41-byte frame whose marker begins 6 bytes in, then 10 bytes of another frame.
    const Bytes any = message(bytes_field(1, std::string(ANKAMA_TYPE_HOST) + "abc"),
                              bytes_field(2, message(varint_field(1, 1), bytes_field(2, Bytes(10, 0x30)))));
    // Field 16 needs a two-byte tag, which puts the marker at 1 + 2 + 1 + 2 = 6. The message
    // inside is 21 bytes of URL field and 16 of value, so the payload is 3 + 37 = 40.
    const Bytes valid = frame(bytes_field(16, any));
    ASSERT_EQ(valid.size(), 41u);
    ASSERT_EQ(valid[0], 40);
    ASSERT_EQ(as_text(valid).find(SYNC_MARKER), 6u);
    auto d = game_decoder();
    auto frames = d.feed(concat({Bytes(20, 0xff), valid, ByteView(valid).first(10)}), true);
    EXPECT_THAT(frames, testing::ElementsAre(payload_of(valid)));
    EXPECT_EQ(d.bytes_discarded(), 20u);
    EXPECT_EQ(d.resyncs(), 1u);
    // The 10 bytes after the valid frame are kept as the start of the next, which the feed below
    // completes.
    EXPECT_EQ(d.buffered(), 10u);
    EXPECT_TRUE(d.synced());
    EXPECT_THAT(d.feed(ByteView(valid).subspan(10)), testing::ElementsAre(payload_of(valid)));
}

TEST(FrameDecoder, InvalidCompleteCandidatesBeforeTheFirstMarker) {
    // A complete frame holding the marker text but no readable message, then a real frame.
    const Bytes junk = frame(concat({Bytes{0x0b}, as_bytes(SYNC_MARKER), Bytes(5, 0x41)}));
    const Bytes good = game(11);
    auto d = game_decoder();
    auto frames = d.feed(concat({junk, good}), true);
    EXPECT_THAT(frames, testing::ElementsAre(payload_of(good)));
    EXPECT_EQ(d.bytes_discarded(), junk.size());
}

TEST(FrameDecoder, CompleteValidFrameBeatsAnEarlierPossiblyIncompleteOne) {
    // Length 512 announced before the first marker: that candidate may still be incomplete.
    const Bytes early = concat({Bytes{0x80, 0x04}, as_bytes(SYNC_MARKER), Bytes(8, 0x41)});
    // 0x80 0x04 is 0 + 4 * 128 = 512, of which only 24 bytes precede the good frame. Waiting for
    // the rest would hold back a message that is already complete.
    const Bytes good = game(12);
    auto d = game_decoder();
    auto frames = d.feed(concat({early, good}), true);
    EXPECT_THAT(frames, testing::ElementsAre(payload_of(good)));
    EXPECT_EQ(d.bytes_discarded(), early.size());
}

TEST(FrameDecoder, WaitsForAPossiblyIncompleteFrame) {
    const Bytes big = test::game_frame_of_size(500);
    const ByteView v(big);
    auto d = game_decoder();
    EXPECT_TRUE(d.feed(concat({Bytes(100, 0x41), v.first(60)}), true).empty());
    EXPECT_FALSE(d.synced());
    // Trimmed to start at most 48 bytes before the marker, the frame start kept.
    EXPECT_LE(d.buffered(), 60u + 48u);
    EXPECT_GE(d.buffered(), 60u);
    auto frames = d.feed(v.subspan(60));
    EXPECT_THAT(frames, testing::ElementsAre(payload_of(big)));
    // Whatever part of the 100 bytes the first feed kept ahead of the frame start is discarded by
    // now.
    EXPECT_EQ(d.bytes_discarded(), 100u);
    EXPECT_EQ(d.resyncs(), 1u);
}

TEST(FrameDecoder, ValidatorRejectionInSyncDropsExactlyOneByte) {
    FrameDecoder d([](ByteView p) { return as_text(p) != "BAD"; });
    EXPECT_TRUE(d.feed(frame(as_bytes("BAD"))).empty());
    EXPECT_FALSE(d.synced());
    // The prefix itself may be wrong, so only that byte goes: of 4 bytes, the 3 of "BAD" remain to
    // be searched.
    EXPECT_EQ(d.bytes_discarded(), 1u);
    EXPECT_EQ(d.buffered(), 3u);
}

TEST(FrameDecoder, GapDiscardsHalfAFrame) {
    auto d = game_decoder();
    const Bytes f = game(13);
    EXPECT_TRUE(d.feed(ByteView(f).first(10)).empty());
    EXPECT_TRUE(d.synced());
    const Bytes g = game(14);
    // Without the gap flag these bytes would be taken as the rest of f.
    auto frames = d.feed(g, true);
    EXPECT_EQ(d.bytes_discarded(), 10u);
    EXPECT_THAT(frames, testing::ElementsAre(payload_of(g)));
}

TEST(FrameDecoder, StoppingEarlyLeavesTheRestBuffered) {
    auto d = game_decoder();
    const Bytes a = game(1), b = game(2);
    d.push(concat({a, b}));
    auto first = d.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(Bytes(first->begin(), first->end()), payload_of(a));
    // The frame just handed out no longer counts as buffered, only what follows it.
    EXPECT_EQ(d.buffered(), b.size());
    auto second = d.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(Bytes(second->begin(), second->end()), payload_of(b));
    EXPECT_FALSE(d.next());
}

}  // namespace
}  // namespace tallywick::capture
