// Builders of TCP conversations on the game port and of captured packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/capture/capture.h"
#include "tallywick/capture/dissect.h"

namespace tallywick::test {

using capture::Bytes;
using capture::ByteView;

struct Endpoint {
    std::string ip;
    std::uint16_t port = 0;
};

struct Segment {
    double ts = 0;
    Endpoint src;
    Endpoint dst;
    std::uint32_t seq = 0;
    std::uint8_t flags = 0;  // capture::TCP_FIN / TCP_SYN / TCP_RST; ACK is added when `ack` is set
    Bytes payload;
    std::optional<std::uint32_t> ack;  // the acknowledgement number, with the ACK flag, when present
};

// One TCP connection between a game client and a server on port 5555; each call returns the segment
// it made and advances that side's sequence number. Every segment but the first SYN acknowledges all
// that the other side has sent so far.
class Conversation {
public:
    Conversation(Endpoint client, Endpoint server, std::uint32_t client_isn = 1000, std::uint32_t server_isn = 5000);

    std::vector<Segment> handshake(double ts);  // SYN, SYN+ACK, ACK; no payload
    Segment from_client(double ts, ByteView data, std::uint8_t flags = 0);
    Segment from_server(double ts, ByteView data, std::uint8_t flags = 0);
    // The bytes cut into segments of at most `mss` bytes.
    std::vector<Segment> server_stream(double ts, ByteView data, std::size_t mss = 1460);
    std::vector<Segment> client_stream(double ts, ByteView data, std::size_t mss = 1460);

    Endpoint client;
    Endpoint server;
    std::uint32_t client_seq;
    std::uint32_t server_seq;
};

struct PacketOptions {
    std::vector<std::uint16_t> vlan_tpids;  // Ethernet only: a tag per entry, outermost first (0x8100, 0x88a8)
    std::size_t trailer = 0;                 // bytes the link layer adds after the IP packet
    bool ipv6_extension = false;             // IPv6 only: a hop-by-hop and a destination-options header
};

// One captured packet of the given link type carrying the segment (IPv4 or IPv6 by the address text).
Bytes build_packet(int link_type, const Segment& segment, const PacketOptions& options = {});

// Feeds segments straight into a pipeline, acknowledgement numbers included.
void feed(capture::Pipeline& pipeline, const std::vector<Segment>& segments);

// All messages a handler saw, for assertions.
struct Recorder {
    std::vector<capture::CapturedMessage> messages;
    capture::MessageHandler handler() {
        return [this](const capture::CapturedMessage& m) { messages.push_back(m); };
    }
};

}  // namespace tallywick::test
