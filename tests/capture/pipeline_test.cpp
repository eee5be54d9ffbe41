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
    EXPECT_EQ(s2c.direction, Direction::s2c);
    EXPECT_EQ(s2c.flow, (Flow{"192.168.1.20", 51000, "52.18.3.4", 5555}));
    EXPECT_EQ(s2c.flow.label(), "192.168.1.20:51000");
    EXPECT_DOUBLE_EQ(s2c.timestamp, 10.5);
    EXPECT_EQ(s2c.envelope.name(), "abc");
    EXPECT_EQ(s2c.envelope.payload, varint_field(1, 1));
    EXPECT_EQ(rec.messages[1].direction, Direction::c2s);
    EXPECT_EQ(rec.messages[1].flow, s2c.flow);
    EXPECT_EQ(rec.messages[2].direction, Direction::s2c);  // 5555 to 5555: the source port is tested first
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

TEST(Pipeline, DataOnAFinIsReadAsPartOfItsStream) {
    Recorder rec;
    Pipeline p(rec.handler());
    Conversation c(CLIENT, SERVER);
    test::feed(p, {c.from_server(1, msg_frame("one", 1))});
    // The kernel piggybacks the FIN on the last data segment: the frame's tail rides on it.
    const Bytes two = msg_frame("two", 2);
    test::feed(p, {c.from_server(2, ByteView(two).first(8))});
    const auto fin = c.from_server(3, ByteView(two).subspan(8), TCP_FIN);
    test::feed(p, {fin});
    ASSERT_EQ(rec.messages.size(), 2u);
    EXPECT_EQ(rec.messages[1].envelope.name(), "two");
    EXPECT_DOUBLE_EQ(rec.messages[1].timestamp, 3);
    EXPECT_EQ(p.stats().streams, 0u);  // the stream is forgotten
    // The FIN sent again after the close changes nothing.
    auto again = fin;
    again.ts = 4;
    test::feed(p, {again});
    EXPECT_EQ(rec.messages.size(), 2u);
    EXPECT_EQ(p.stats().streams, 0u);
}

TEST(Pipeline, AFinGivesUpTheHoleAndDeliversWhatWaits) {
    Recorder rec;
    Pipeline p(rec.handler());
    Conversation c(CLIENT, SERVER);
    test::feed(p, {c.from_server(1, msg_frame("one", 1))});
    c.from_server(2, msg_frame("lost", 2));  // never captured
    test::feed(p, {c.from_server(3, msg_frame("three", 3)), c.from_server(4, msg_frame("four", 4))});
    EXPECT_EQ(rec.messages.size(), 1u);
    test::feed(p, {c.from_server(5, {}, TCP_FIN)});
    ASSERT_EQ(rec.messages.size(), 3u);
    EXPECT_EQ(rec.messages[1].envelope.name(), "three");
    EXPECT_DOUBLE_EQ(rec.messages[1].timestamp, 3);
    EXPECT_EQ(rec.messages[2].envelope.name(), "four");
    EXPECT_DOUBLE_EQ(rec.messages[2].timestamp, 4);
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

TEST(Pipeline, TimestampIsThatOfTheSegmentHoldingTheLastByte) {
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
    // Completed by the middle segment's arrival, but its last byte came with the last segment.
    EXPECT_DOUBLE_EQ(rec.messages[2].timestamp, 101);
    EXPECT_EQ(rec.messages[2].envelope.name(), "bbb");
}

// One frame per server segment, the second never captured; the client's acknowledgements (or their
// absence) decide when the hole is given up.
struct LossCase {
    const char* name;
    bool acks;                    // the client acknowledges each segment it receives
    bool reorder_only;            // the "lost" segment only arrives late, before any acknowledgement passes it
    std::vector<double> expected;  // timestamps of the frames delivered, in order
};

TEST(Pipeline, HolesUnderLoss) {
    const LossCase cases[] = {
        // The acknowledgement right after the third frame proves the second was delivered unseen.
        {"acknowledged", true, false, {10, 12, 13, 14}},
        // Without acknowledgements the hole goes once the capture clock is past its opening + 3 s:
        // at the segment of 15.5, each frame keeping its own time.
        {"timed out", false, false, {10, 12, 13, 14}},
        {"late but complete", true, true, {10, 11, 12, 13, 14}},
    };
    for (const auto& lc : cases) {
        Recorder rec;
        Pipeline p(rec.handler());
        Conversation c(CLIENT, SERVER);
        std::vector<test::Segment> server;
        for (int i = 0; i < 5; ++i) server.push_back(c.from_server(10 + i, msg_frame("f" + std::to_string(i), i)));
        auto client_ack = [&c](double ts) { return c.from_client(ts, {}); };
        auto strip = [&lc](test::Segment s) {
            if (!lc.acks) s.ack.reset();
            return s;
        };
        // Acknowledgements follow each segment the client received; it received them all.
        std::vector<test::Segment> capture = {server[0]};
        if (lc.reorder_only) {
            capture.push_back(server[2]);
            capture.push_back(server[1]);
        } else {
            capture.push_back(server[2]);
        }
        for (auto& s : capture) s = strip(s);
        test::feed(p, capture);
        if (lc.acks) {
            test::Segment ack = client_ack(12.1);
            ack.ack = server[2].seq + static_cast<std::uint32_t>(server[2].payload.size());
            test::feed(p, {ack});
        }
        test::feed(p, {strip(server[3]), strip(server[4])});
        test::feed(p, {strip(c.from_client(15.5, msg_frame("req", 9)))});
        std::vector<double> got;
        for (const auto& m : rec.messages) {
            if (m.direction == Direction::s2c) got.push_back(m.timestamp);
        }
        EXPECT_EQ(got, lc.expected) << lc.name;
        if (lc.reorder_only) {
            EXPECT_EQ(p.stats().bytes_discarded, 0u) << lc.name;
            EXPECT_EQ(p.stats().desynced_streams, 0u) << lc.name;
        }
    }
}

TEST(Pipeline, QuietConnectionsAreForgotten) {
    Recorder rec;
    Pipeline p(rec.handler());
    Conversation quiet(CLIENT, SERVER);
    const Bytes f = msg_frame("half", 1);
    // Half a frame waits, then silence: no FIN, no RST.
    test::feed(p, {quiet.from_server(1, msg_frame("one", 1)), quiet.from_server(2, ByteView(f).first(10))});
    EXPECT_EQ(p.stats().streams, 1u);
    Conversation other({"192.168.1.21", 51001}, SERVER);
    test::feed(p, {other.from_server(1 + IDLE_TIMEOUT_S - 1, msg_frame("x", 1))});
    EXPECT_EQ(p.stats().streams, 2u);
    test::feed(p, {other.from_server(2 + IDLE_TIMEOUT_S + 1, msg_frame("y", 2))});
    EXPECT_EQ(p.stats().streams, 1u);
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
