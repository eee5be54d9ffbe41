// Whole capture files written to disk and read back through libpcap.
#include <pcap/pcap.h>

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/capture/capture.h"
#include "tallywick_test/pcap_writer.h"
#include "tallywick_test/temp_dir.h"
#include "tallywick_test/traffic.h"
#include "tallywick_test/wire.h"

namespace tallywick::capture {
namespace {

using test::Conversation;
using test::Recorder;
using test::Segment;

// A delivered message reduced to what the tests compare. The label names the client endpoint and
// is the same for both directions of a connection, so only label and direction together identify a
// stream. Time and server address are left out.
struct Expected {
    std::string label;
    Direction direction = Direction::s2c;
    std::string token;
    Bytes payload;
};

struct Scenario {
    // In capture order, which need not be time order: segments are written to the file, or fed to
    // a Pipeline, just as they stand here.
    std::vector<Segment> segments;
    std::vector<Expected> expected;  // in delivery order within each (label, direction)
};

// Frames carrying (token, payload), concatenated, with their expected deliveries.
struct FrameRun {
    Bytes stream;
    std::vector<std::pair<std::string, Bytes>> messages;
    // Extends the byte stream and the list of expected messages together, so a run sent in full
    // expects each of its frames exactly once and in order.
    void add(const std::string& token, const Bytes& payload, std::optional<std::uint64_t> uid = {}) {
        const Bytes f = test::game_frame({token, payload, 1, uid});
        stream.insert(stream.end(), f.begin(), f.end());
        messages.emplace_back(token, payload);
    }
};

// Streams may be appended one after another although their segments interleave in the capture,
// because the comparison groups by stream first.
void expect_all(Scenario& s, const std::string& label, Direction dir, const FrameRun& run) {
    for (const auto& [token, payload] : run.messages) s.expected.push_back({label, dir, token, payload});
}

// The content depends only on n and seed, so a wrong or shifted payload shows up as a mismatch.
// The mask keeps each byte below 128: with seed 1 the text starts 31, 38, 45 and at index 14 wraps
// from 129 to 1. n is the size of the text alone; the finished message is a few bytes longer.
Bytes filler_payload(std::size_t n, std::uint32_t seed) {
    Bytes text(n);
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<std::uint8_t>((seed * 31 + i * 7) & 0x7f);
    return message(varint_field(1, seed), bytes_field(2, text));
}

// One evening on the game port: a login connection, two game connections with a handshake, one joined
// mid-stream, out-of-order and retransmitted segments, a hole never filled, FIN and RST.
Scenario evening() {
    Scenario s;
    double t = 1700000000.0;
    // Advances the clock by 1 ms before returning it, so no two calls give the same time. Inside a
    // braced list the calls run left to right, which keeps the client's FIN earlier than the
    // server's.
    auto tick = [&t] { return t += 0.001; };
    auto add = [&s](const std::vector<Segment>& v) { s.segments.insert(s.segments.end(), v.begin(), v.end()); };

    // Nothing from this connection goes into the expected list. A single message delivered from it
    // would add a stream that expect_same_streams does not want, and the test would fail.
    Conversation login({"192.168.1.20", 50000}, {"34.251.1.1", GAME_PORT}, 7000, 9000);
    add(login.handshake(tick()));
    Bytes lc, ls;
    for (std::uint32_t i = 0; i < 3; ++i) lc = test::concat({lc, test::login_frame(40, i)});
    for (std::uint32_t i = 0; i < 5; ++i) ls = test::concat({ls, test::login_frame(300, i + 10)});
    add(login.client_stream(tick(), lc));
    add(login.server_stream(tick(), ls));
    add({login.from_client(tick(), {}, TCP_FIN), login.from_server(tick(), {}, TCP_FIN)});

    // 4294967000 is 296 below 2^32, so the side that starts there wraps its sequence numbers after
    // about 296 bytes.
    Conversation a({"192.168.1.20", 50001}, {"52.18.3.4", GAME_PORT}, 4294967000u, 123);
    add(a.handshake(tick()));
    FrameRun ac, as;
    for (std::uint64_t i = 0; i < 3; ++i) ac.add("req", varint_field(1, i), 100 + i);
    // Text sizes run from 50 to 2863 bytes against segments of 1460, so some segments hold several
    // frames and some frames span segments. The total, over 43,000 bytes, also gives enough
    // segments for the fixed indices used below.
    for (std::uint32_t i = 0; i < 30; ++i) as.add("evt" + std::to_string(i % 4), filler_payload(50 + i * 97, i));
    add(a.client_stream(tick(), ac.stream));
    auto a_s2c = a.server_stream(tick(), as.stream, 1460);
    // Times are set before the swap, so the two swapped segments keep their own times and the
    // capture steps back in time at that point.
    for (auto& seg : a_s2c) seg.ts = tick();
    std::swap(a_s2c[3], a_s2c[4]);          // out of order
    // The copy of segment 6 lands right after segment 7. Its bytes have been delivered by then, so
    // it must add no message, though it still counts as a packet and as a payload segment.
    a_s2c.insert(a_s2c.begin() + 8, a_s2c[6]);  // a retransmission
    add(a_s2c);
    // All data of both directions has been delivered before these two arrive, so closing loses
    // nothing and the connection is absent from the final stream count.
    add({a.from_client(tick(), {}, TCP_FIN), a.from_server(tick(), {}, TCP_RST)});
    expect_all(s, "192.168.1.20:50001", Direction::c2s, ac);
    expect_all(s, "192.168.1.20:50001", Direction::s2c, as);

    Conversation b({"192.168.1.20", 50002}, {"52.18.3.5", GAME_PORT}, 1, 2);
    FrameRun bs;
    const Bytes lost_head = test::game_frame({"gone", filler_payload(200, 99)});
    for (std::uint32_t i = 0; i < 10; ++i) bs.add("mid", filler_payload(20 + i, i));
    // There is no handshake, and the stream opens with the last 20 bytes of a frame whose start
    // was not captured. The decoder has to drop exactly those 20 bytes before it reaches the first
    // "mid" frame.
    add(b.server_stream(tick(), test::concat({ByteView(lost_head).last(20), bs.stream}), 700));
    expect_all(s, "192.168.1.20:50002", Direction::s2c, bs);

    Conversation c({"192.168.1.20", 50003}, {"52.18.3.6", GAME_PORT}, 10, 20);
    add(c.handshake(tick()));
    FrameRun cc;
    cc.add("hello", varint_field(1, 1), 1);
    add(c.client_stream(tick(), cc.stream));
    expect_all(s, "192.168.1.20:50003", Direction::c2s, cc);
    FrameRun cs;
    std::vector<Segment> c_s2c;
    // The 169 frames after the hole carry over 672,000 bytes. No later client segment acknowledges
    // past the hole, and the ticks add up to far less than the hole's time limit, so neither of
    // those gives it up. Shortening this loop can therefore change what is delivered.
    for (std::uint32_t i = 0; i < 175; ++i) {
        const Bytes payload = filler_payload(3980, i);
        const Bytes f = test::game_frame({"big", payload});
        // The segment must be built even for the lost frame, because that call moves the server's
        // sequence number forward. Skipping before it would leave no hole at all.
        Segment seg = c.from_server(tick(), f);
        if (i == 5) continue;  // never captured
        c_s2c.push_back(seg);
        // Recorded directly rather than through add, since each frame is already a segment of its
        // own and cs.stream is not used. The lost frame is never listed, which leaves 174
        // expected.
        cs.messages.emplace_back("big", payload);
    }
    add(c_s2c);
    expect_all(s, "192.168.1.20:50003", Direction::s2c, cs);
    return s;
}

// Order between streams is dropped, while push_back keeps the order within each one. A stream
// without messages gets no entry, so no list in the result is empty.
std::map<std::pair<std::string, Direction>, std::vector<Expected>> by_stream(const std::vector<Expected>& v) {
    std::map<std::pair<std::string, Direction>, std::vector<Expected>> out;
    for (const auto& e : v) out[{e.label, e.direction}].push_back(e);
    return out;
}

std::vector<Expected> as_expected(const std::vector<CapturedMessage>& messages) {
    std::vector<Expected> out;
    for (const auto& m : messages) {
        out.push_back({m.flow.label(), m.direction, std::string(m.envelope.name()), m.envelope.payload});
    }
    return out;
}

void expect_same_streams(const std::vector<Expected>& got, const std::vector<Expected>& want) {
    auto g = by_stream(got), w = by_stream(want);
    ASSERT_EQ(g.size(), w.size());
    for (const auto& [key, list] : w) {
        // A key missing from g is inserted here as an empty list, which then fails the size check
        // because wanted lists are never empty. Together with the equal map sizes this proves that
        // both sides hold the same streams.
        const auto& other = g[key];
        ASSERT_EQ(other.size(), list.size()) << key.first << " " << to_string(key.second);
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(other[i].token, list[i].token) << key.first << " " << to_string(key.second) << " #" << i;
            EXPECT_EQ(other[i].payload, list[i].payload) << key.first << " " << to_string(key.second) << " #" << i;
        }
    }
}

// Handshake segments and bare FIN or RST segments have no payload, and the pipeline's segment
// counter leaves them out. Login traffic and the retransmission do count.
std::size_t payload_segments(const std::vector<Segment>& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](const Segment& s) { return !s.payload.empty(); }));
}

TEST(Replay, EveningDeliversExactlyTheGameMessagesWithAllCounters) {
    test::TempDir dir;
    const Scenario s = evening();
    const std::string path = dir.file("evening.pcap");
    test::write_capture(path, s.segments);

    Recorder rec;
    const CaptureStats st = replay_pcap(path, rec.handler());
    expect_same_streams(as_expected(rec.messages), s.expected);

    CaptureStats want;
    want.packets = s.segments.size();
    want.segments = payload_segments(s.segments);
    want.frames = want.messages = s.expected.size();
    want.non_game_frames = 0;
    // Still held at the end: the mid-stream connection (one resync, the 20-byte tail discarded) and
    // both directions of the connection with the hole (one resync each, plus one after the skip).
    want.resyncs = 4;
    want.bytes_discarded = 20;
    // The login streams are closed by their FINs, and a closed decoder leaves the snapshot at the
    // next payload segment, which the later connections supply. Neither their desync nor their
    // discarded bytes remain in these totals.
    want.desynced_streams = 0;
    // The server side of port 50002 and both directions of port 50003; the other two connections
    // were closed.
    want.streams = 3;
    EXPECT_EQ(st, want);

    // The same segments fed straight in give the same messages at the same times.
    Recorder direct;
    Pipeline p(direct.handler());
    test::feed(p, s.segments);
    ASSERT_EQ(direct.messages.size(), rec.messages.size());
    for (std::size_t i = 0; i < rec.messages.size(); ++i) {
        // The file stores a time as whole units of a fraction of a second, and doubles near 1.7e9
        // are about 2.4e-7 apart, so the two times may differ slightly.
        EXPECT_NEAR(rec.messages[i].timestamp, direct.messages[i].timestamp, 1e-6);
        EXPECT_EQ(rec.messages[i].flow, direct.messages[i].flow);
    }
}

struct Variant {
    // Becomes part of the test's name, so it must be unique among the rows and made of letters,
    // digits and underscores.
    const char* name;
    int link_type;
    test::CaptureFormat format;
    test::PacketOptions options;
    bool ipv6;
};

class ReplayVariants : public testing::TestWithParam<Variant> {};

TEST_P(ReplayVariants, ReadsTheSameMessages) {
    const Variant& v = GetParam();
    test::TempDir dir;
    // Addresses read back from the packets are compared with these as text, so the IPv6 ones must
    // be written in their shortest form.
    const std::string client_ip = v.ipv6 ? "2a01:e0a:1f:2::20" : "10.1.2.3";
    const std::string server_ip = v.ipv6 ? "2a02:c7f:9::5" : "52.18.3.4";
    Conversation c({client_ip, 40000}, {server_ip, GAME_PORT});
    // The fractions .25, .5 and .125 used for the times are exact both in binary and in
    // microseconds, which is what lets the last check compare a time without a tolerance.
    std::vector<Segment> segs = c.handshake(1700000000.25);
    FrameRun sc, ss;
    for (std::uint32_t i = 0; i < 4; ++i) sc.add("ping", varint_field(1, i), i + 1);
    for (std::uint32_t i = 0; i < 12; ++i) ss.add("pong", filler_payload(10 + i * 300, i));
    for (auto& seg : c.client_stream(1700000000.5, sc.stream, 30)) segs.push_back(seg);
    for (auto& seg : c.server_stream(1700000001.125, ss.stream, 1400)) segs.push_back(seg);
    Scenario s;
    s.segments = segs;
    // Plain joining also holds for IPv6: the expected label is 2a01:e0a:1f:2::20:40000, with no
    // brackets around the address.
    expect_all(s, c.client.ip + ":40000", Direction::c2s, sc);
    expect_all(s, c.client.ip + ":40000", Direction::s2c, ss);

    const std::string path = dir.file("v.cap");
    test::write_capture(path, segs, v.link_type, v.format, v.options);
    Recorder rec;
    const CaptureStats st = replay_pcap(path, rec.handler());
    expect_same_streams(as_expected(rec.messages), s.expected);
    EXPECT_EQ(st.packets, segs.size());
    EXPECT_EQ(st.segments, payload_segments(segs));
    EXPECT_EQ(st.messages, s.expected.size());
    EXPECT_EQ(st.bytes_discarded, 0u);
    ASSERT_FALSE(rec.messages.empty());
    EXPECT_EQ(rec.messages.front().flow.client_ip, client_ip);
    EXPECT_EQ(rec.messages.front().flow.server_ip, server_ip);
    EXPECT_DOUBLE_EQ(rec.messages.front().timestamp, 1700000000.5);
}

// Link layers place the IP header at different offsets, so each one read by the replay needs a row
// of its own. Every row must yield the same messages whatever surrounds the IP packet.
INSTANTIATE_TEST_SUITE_P(
    Formats, ReplayVariants,
    testing::Values(Variant{"ethernet_ipv4_trailer", 1, test::CaptureFormat::pcap, {{}, 6, false}, false},
                    Variant{"ethernet_ipv6_ext", 1, test::CaptureFormat::pcap, {{}, 0, true}, true},
                    Variant{"vlan", 1, test::CaptureFormat::pcap, {{0x8100}, 0, false}, false},
                    Variant{"qinq_ipv6", 1, test::CaptureFormat::pcap, {{0x88a8, 0x8100}, 0, false}, true},
                    Variant{"linux_sll", 113, test::CaptureFormat::pcap, {}, false},
                    Variant{"linux_sll2", 276, test::CaptureFormat::pcap, {}, false},
                    Variant{"bsd_null_ipv6", 0, test::CaptureFormat::pcap, {}, true},
                    Variant{"raw", 12, test::CaptureFormat::pcap, {}, false},
                    Variant{"pcapng", 1, test::CaptureFormat::pcapng, {}, false},
                    Variant{"pcapng_sll2_ipv6", 276, test::CaptureFormat::pcapng, {}, true}),
    [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

TEST(Replay, NonTcpAndOtherPortsAreIgnored) {
    test::TempDir dir;
    const std::string path = dir.file("other.pcap");
    {
        test::PcapWriter w(path, 1);
        Conversation web({"10.0.0.1", 40000}, {"10.0.0.2", 443});
        // The payload is a well-formed game frame, so only the port keeps it from being delivered.
        w.write(web.from_client(1, test::game_frame({"x", {}})));
        Bytes arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06};
        arp.resize(60, 0);
        w.write(2, arp);
        Bytes udp = test::build_packet(1, web.from_client(3, Bytes(10, 1)));
        // Built as a TCP packet, then altered: 14 bytes of Ethernet header plus offset 9 in the
        // IPv4 header is the protocol byte.
        udp[14 + 9] = 17;  // IP protocol: UDP
        w.write(3, udp);
    }
    Recorder rec;
    const CaptureStats st = replay_pcap(path, rec.handler());
    EXPECT_TRUE(rec.messages.empty());
    EXPECT_EQ(st.packets, 1u);  // only the TCP one counts, and its port is not the game's
    EXPECT_EQ(st.segments, 0u);
}

// A replay that succeeds returns a text containing none of the expected reasons, so it fails the
// caller's check. Exceptions of other types pass through and fail the test.
std::string error_of(const std::string& path) {
    try {
        replay_pcap(path, [](const CapturedMessage&) {});
    } catch (const CaptureError& e) {
        return e.what();
    }
    return "no error";
}

TEST(Replay, BadFilesRaiseAClearError) {
    test::TempDir dir;
    const std::string good = dir.file("good.pcap");
    Conversation c({"10.0.0.1", 40000}, {"10.0.0.2", GAME_PORT});
    // The frame fills two segments of 1400 bytes and a short third. Cutting 700 bytes from the end
    // therefore removes the last record and stops inside the second, not on a record boundary,
    // where the file would still be valid.
    test::write_capture(good, c.server_stream(1, test::game_frame({"x", filler_payload(3000, 1)}), 1400));
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});

    auto write = [&](const std::string& name, const std::string& content) {
        // The temporary stream is destroyed at the end of this statement, so the content is on
        // disk before the path is returned.
        std::ofstream(dir.file(name), std::ios::binary) << content;
        return dir.file(name);
    };
    const std::string usb = dir.file("usb.pcap");
    {
        // A dead handle has no device behind it and only supplies the link type for the file
        // header. No packet is written, so the error has to come from the header alone.
        pcap_t* p = pcap_open_dead(DLT_USB_LINUX, 65535);
        pcap_dumper_t* d = pcap_dump_open(p, usb.c_str());
        pcap_dump_close(d);
        pcap_close(p);
    }
    // In cut_header.pcap the 24-byte file header is whole, but only 7 of the 16 bytes of the first
    // record header follow it.
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("missing.pcap"), "No such file"},
        {write("empty.pcap", ""), "truncated"},
        {write("text.pcap", "this is not a capture file at all, just some words\n"), "unknown file format"},
        {write("cut.pcap", bytes.substr(0, bytes.size() - 700)), "truncated"},
        {write("cut_header.pcap", bytes.substr(0, 24 + 7)), "truncated"},
        {usb, "unsupported link type 189"},
    };
    for (const auto& c : cases) {
        const std::string message = error_of(c.path);
        EXPECT_THAT(message, testing::HasSubstr(c.path)) << message;
        EXPECT_THAT(message, testing::HasSubstr(c.reason)) << message;
    }
}

TEST(Replay, ReportsProgressUpToTheFileSize) {
    test::TempDir dir;
    const std::string path = dir.file("p.pcap");
    Conversation c({"10.0.0.1", 40000}, {"10.0.0.2", GAME_PORT});
    Bytes stream;
    for (std::uint32_t i = 0; i < 3000; ++i) stream = test::concat({stream, test::game_frame({"x", varint_field(1, i)})});
    test::write_capture(path, c.server_stream(1, stream, 20));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    replay_pcap(path, [](const CapturedMessage&) {}, [&](std::uint64_t at, std::uint64_t total) { calls.emplace_back(at, total); });
    // Two calls are needed for the order check to compare anything, and front and back require a
    // non-empty list.
    ASSERT_GE(calls.size(), 2u);
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first, calls[i - 1].first);
    // The last report must reach the exact file size, while the first must come before the end, so
    // a single report on completion would not pass.
    EXPECT_EQ(calls.back(), std::make_pair(size, size));
    EXPECT_LT(calls.front().first, size);
}

}  // namespace
}  // namespace tallywick::capture
