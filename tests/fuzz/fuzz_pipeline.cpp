// The whole decoding path over arbitrary traffic: segments in any order, with any flags, sequence and
// acknowledgement numbers and capture times, through reassembly, framing, the envelope and the fight
// tracker. Never crash, never hang (scripts/fuzz gives each input a time-out), keep the counters sane.
//
// Input: records of [direction and flags: 1 byte][seq: 4][ack: 4][time step: 1][length: 2][payload].
#include <cstdint>
#include <cstdlib>

#include "tallywick/capture/capture.h"
#include "tallywick/recognition/fight_tracker.h"

using namespace tallywick;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    recognition::FightTracker tracker([](const recognition::FightRecord& r) {
        if (r.fighters.empty()) std::abort();
    });
    tracker.profile().fight_result_token = "tok";
    tracker.profile().rewards_path = recognition::RewardsPath{1, 3};
    std::uint64_t delivered = 0;
    capture::Pipeline pipeline(
        [&](const capture::CapturedMessage& m) {
            ++delivered;
            tracker.handle(m);
        },
        4096);  // a small limit, so that holes are given up by overflow as well
    double ts = 1765800000.0;
    std::size_t at = 0;
    while (at + 12 <= size) {
        const std::uint8_t head = data[at];
        const std::uint32_t seq = be32(data + at + 1);
        const std::uint32_t ack = be32(data + at + 5);
        ts += static_cast<double>(data[at + 9]) * 0.25;  // up to a minute between segments
        std::size_t len = static_cast<std::size_t>(data[at + 10]) << 8 | data[at + 11];
        at += 12;
        if (len > size - at) len = size - at;
        const capture::ByteView payload(data + at, len);
        at += len;
        // Two connections, both directions: bit 0 the direction, bit 1 the connection, the rest flags.
        const bool s2c = (head & 1) != 0;
        const std::uint16_t client_port = (head & 2) != 0 ? 51001 : 51000;
        const auto flags = static_cast<std::uint8_t>(head >> 2 & 0x1f) & (capture::TCP_FIN | capture::TCP_SYN |
                                                                          capture::TCP_RST | capture::TCP_ACK);
        if (s2c) {
            pipeline.handle_segment(ts, "52.18.3.4", capture::GAME_PORT, "192.168.1.20", client_port, seq, payload,
                                    flags, ack);
        } else {
            pipeline.handle_segment(ts, "192.168.1.20", client_port, "52.18.3.4", capture::GAME_PORT, seq, payload,
                                    flags, ack);
        }
    }
    const auto st = pipeline.stats();
    if (st.messages != delivered || st.messages > st.frames || st.streams > 4 || st.desynced_streams > st.streams) {
        std::abort();
    }
    return 0;
}
