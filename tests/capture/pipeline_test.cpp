#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/capture/capture.h"
#include "tallywick_test/traffic.h"
#include "tallywick_test/wire.h"

namespace tallywick::capture {
namespace {

using test::Conversation;
using test::Recorder;

const test::Endpoint CLIENT{"192.168.1.20", 51000};
const test::Endpoint SERVER{"52.18.3.4", GAME_PORT};

Bytes msg_frame(const std::string& token, std::uint64_t n) {
    return test::game_frame({token, varint_field(1, n)});
}

TEST(Pipeline, DirectionByPortAndFlowLabel) {
    Recorder rec;
    Pipeline p(rec.handler());
    const Bytes f = msg_frame("abc", 1);
    p.handle_segment(10.5, "52.18.3.4", 5555, "192.168.1.20", 51000, 100, f, TCP_SYN);
    p.handle_segment(11.0, "192.168.1.20", 51000, "52.18.3.4", 5555, 200, f, TCP_SYN);
    p.handle_segment(12.0, "1.1.1.1", 5555, "2.2.2.2", 5555, 300, f, TCP_SYN);
    p.handle_segment(13.0, "1.1.1.1", 80, "2.2.2.2", 443, 300, f, TCP_SYN);
    ASSERT_EQ(rec.messages.size(), 3u);
    const auto& s2c = rec.messages[0];
    EXPECT_EQ(s2c.direction, "s2c");
    EXPECT_EQ(s2c.flow, (Flow{"192.168.1.20", 51000, "52.18.3.4", 5555}));
    EXPECT_EQ(s2c.flow.label(), "192.168.1.20:51000");
    EXPECT_DOUBLE_EQ(s2c.timestamp, 10.5);
    EXPECT_EQ(s2c.envelope.name(), "abc");
    EXPECT_EQ(s2c.envelope.payload, varint_field(1, 1));
    EXPECT_EQ(rec.messages[1].direction, "c2s");
    EXPECT_EQ(rec.messages[1].flow, s2c.flow);
    EXPECT_EQ(rec.messages[2].direction, "s2c");  // 5555 to 5555: the source port is tested first
    EXPECT_EQ(rec.messages[2].flow.label(), "2.2.2.2:5555");
    const auto st = p.stats();
    EXPECT_EQ(st.segments, 3u);
    EXPECT_EQ(st.frames, 3u);
    EXPECT_EQ(st.messages, 3u);
    EXPECT_EQ(st.streams, 3u);
    EXPECT_EQ(st.packets, 0u);  // only handle_packet counts packets
}

TEST(Pipeline, FinClosesOnlyItsDirection) {
    Recorder rec;
    Pipeline p(rec.handler());
    Conversation c(CLIENT, SERVER);
    test::feed(p, c.handshake(1));
    test::feed(p, {c.from_client(2, msg_frame("req", 1)), c.from_server(2, msg_frame("rsp", 2))});
    EXPECT_EQ(p.stats().streams, 2u);
    EXPECT_EQ(p.stats().resyncs, 2u);
    test::feed(p, {c.from_client(3, {}, TCP_FIN)});
    // The snapshot counters change only with the next payload segment.
    EXPECT_EQ(p.stats().streams, 2u);
    test::feed(p, {c.from_server(4, msg_frame("rsp", 3))});
    EXPECT_EQ(p.stats().streams, 1u);
    EXPECT_EQ(p.stats().resyncs, 1u);  // the closed decoder no longer counts
    ASSERT_EQ(rec.messages.size(), 3u);
    EXPECT_EQ(rec.messages[2].envelope.payload, varint_field(1, 3));
}

TEST(Pipeline, FinCarryingDataStartsAFreshDecoderBehindAGap) {
    Recorder rec;
    Pipeline p(rec.handler());
    Conversation c(CLIENT, SERVER);
    test::feed(p, {c.from_server(1, msg_frame("one", 1))});
    // Half a frame waits in the decoder; the FIN segment's data then starts anew.
    const Bytes half = msg_frame("two", 2);
    test::feed(p, {c.from_server(2, ByteView(half).first(8))});
    test::feed(p, {c.from_server(3, msg_frame("three", 3), TCP_FIN)});
    ASSERT_EQ(rec.messages.size(), 2u);
    EXPECT_EQ(rec.messages[1].envelope.name(), "three");
    const auto st = p.stats();
    EXPECT_EQ(st.streams, 1u);
    EXPECT_EQ(st.resyncs, 1u);
    EXPECT_EQ(st.bytes_discarded, 0u);  // the old decoder's 8 bytes left with it
}

TEST(Pipeline, LoginServerTrafficIsDiscardedNotDelivered) {
    Recorder rec;
    Pipeline p(rec.handler());
    Conversation c(CLIENT, SERVER);
    test::feed(p, c.handshake(1));
    Bytes login;
    for (int i = 0; i < 20; ++i) {
        const Bytes f = test::login_frame(60, static_cast<std::uint32_t>(i));
        login.insert(login.end(), f.begin(), f.end());
    }
    test::feed(p, c.server_stream(2, login, 500));
    EXPECT_TRUE(rec.messages.empty());
    const auto st = p.stats();
    EXPECT_EQ(st.frames, 0u);
    EXPECT_EQ(st.non_game_frames, 0u);
    EXPECT_EQ(st.desynced_streams, 1u);
    EXPECT_EQ(st.bytes_discarded, login.size() - 63);
}

TEST(Pipeline, HandlerErrorsReachTheCaller) {
    Pipeline p([](const CapturedMessage&) { throw std::runtime_error("boom"); });
    EXPECT_THROW(p.handle_segment(1, "1.2.3.4", 5555, "5.6.7.8", 4000, 1, msg_frame("x", 1), TCP_SYN),
                 std::runtime_error);
}

TEST(Pipeline, TimestampIsThatOfTheSegmentThatCompletedTheFrame) {
    Recorder rec;
    Pipeline p(rec.handler());
    Conversation c(CLIENT, SERVER);
    const Bytes z = msg_frame("zzz", 0), a = msg_frame("aaa", 1), b = msg_frame("bbb", 2);
    const Bytes rest = test::concat({a, b});
    const auto first = c.from_server(99, z);
    const auto middle = c.from_server(100, ByteView(rest).first(a.size() + 3));
    const auto last = c.from_server(101, ByteView(rest).subspan(a.size() + 3));
    test::feed(p, {first, last, middle});  // the last segment overtakes the middle one
    ASSERT_EQ(rec.messages.size(), 3u);
    EXPECT_DOUBLE_EQ(rec.messages[0].timestamp, 99);
    EXPECT_DOUBLE_EQ(rec.messages[1].timestamp, 100);
    EXPECT_DOUBLE_EQ(rec.messages[2].timestamp, 100);
    EXPECT_EQ(rec.messages[2].envelope.name(), "bbb");
}

TEST(CaptureStats, KeysInOrder) {
    CaptureStats s;
    s.packets = 1;
    s.streams = 9;
    auto d = s.as_dict();
    std::vector<std::string> keys;
    for (auto& [k, v] : d) keys.push_back(k);
    EXPECT_THAT(keys, testing::ElementsAre("packets", "segments", "frames", "messages", "non_game_frames", "resyncs",
                                           "bytes_discarded", "desynced_streams", "streams"));
    EXPECT_EQ(d.front().second, 1u);
    EXPECT_EQ(d.back().second, 9u);
}

}  // namespace
}  // namespace tallywick::capture
