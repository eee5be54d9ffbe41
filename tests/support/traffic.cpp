/*
 * Makes the segments of one TCP connection and turns segments into captured packets. A
 * Conversation keeps the next sequence number of both sides, so its calls must come in the order
 * the traffic is meant to be sent. build_packet works from the inside out: TCP header and payload,
 * then IPv4 or IPv6, then the link header. feed skips those layers and hands the same segment
 * fields straight to a pipeline.
 */
#include "tallywick_test/traffic.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>

namespace tallywick::test {

using namespace capture;

namespace {

// Writes in network byte order over bytes that must already exist; nothing here grows the buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

bool is_v6(const std::string& ip) { return ip.find(':') != std::string::npos; }

// Writes 4 or 16 bytes depending on the text, so `out` needs room for its family.
void address(const std::string& ip, std::uint8_t* out) {
    if (inet_pton(is_v6(ip) ? AF_INET6 : AF_INET, ip.c_str(), out) != 1) {
        throw std::invalid_argument("bad address " + ip);
    }
}

Bytes tcp_header(const Segment& s) {
    Bytes h(20, 0);
    put16(h, 0, s.src.port);
    put16(h, 2, s.dst.port);
    put32(h, 4, s.seq);
    put32(h, 8, s.ack.value_or(0));
    // The header length sits in the upper four bits, in 32-bit words: 5 words are the 20 bytes
    // above.
    h[12] = 5 << 4;
    h[13] = static_cast<std::uint8_t>(s.flags | (s.ack ? TCP_ACK : 0));
    put16(h, 14, 65535);
    return h;
}

// The Internet checksum: big-endian 16-bit words are added, an odd last byte counting as a high
// half, and the carries are folded back in. Folding loops because it can carry again: 0x1ffff
// becomes 0x10000, then 1.
std::uint16_t checksum(const std::uint8_t* data, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The source address alone picks the IP version and so the room for both addresses; the
// destination must be of the same family.
Bytes ip_packet(const Segment& s, bool v6_ext) {
    Bytes tcp = tcp_header(s);
    tcp.insert(tcp.end(), s.payload.begin(), s.payload.end());
    Bytes ip;
    if (!is_v6(s.src.ip)) {
        ip.assign(20, 0);
        ip[0] = 0x45;
        // The length covers the IP header as well. It has 16 bits, so with 40 bytes of headers a
        // payload can be at most 65495 bytes.
        put16(ip, 2, static_cast<std::uint16_t>(20 + tcp.size()));
        put16(ip, 6, 0x4000);  // don't fragment
        ip[8] = 64;
        ip[9] = 6;
        address(s.src.ip, &ip[12]);
        address(s.dst.ip, &ip[16]);
        // Comes last: the sum covers the addresses and needs its own field still zero.
        put16(ip, 10, checksum(ip.data(), 20));
    } else {
        Bytes ext;
        std::uint8_t next = 6;
        if (v6_ext) {
            // hop-by-hop (8 bytes) then destination options (16 bytes), then TCP
            ext = {60, 0, 1, 4, 0, 0, 0, 0, 6, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            // Each header names the next: 0 is hop-by-hop, its first byte 60 means destination
            // options, whose first byte 6 means TCP. Their second bytes count 8-byte units after
            // the first, so 0 means 8 bytes and 1 means 16.
            next = 0;
        }
        ip.assign(40, 0);
        ip[0] = 0x60;
        // Unlike IPv4's total, this length leaves out the fixed 40 bytes but includes the
        // extension headers.
        put16(ip, 4, static_cast<std::uint16_t>(ext.size() + tcp.size()));
        ip[6] = next;
        ip[7] = 64;
        address(s.src.ip, &ip[8]);
        address(s.dst.ip, &ip[24]);
        ip.insert(ip.end(), ext.begin(), ext.end());
    }
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    return ip;
}

}  // namespace

Conversation::Conversation(Endpoint c, Endpoint s, std::uint32_t client_isn, std::uint32_t server_isn)
    : client(std::move(c)), server(std::move(s)), client_seq(client_isn), server_seq(server_isn) {}

// A SYN uses up one sequence number. With the default starts the three segments are seq 1000, then
// seq 5000 acknowledging 1001, then seq 1001 acknowledging 5001.
std::vector<Segment> Conversation::handshake(double ts) {
    std::vector<Segment> out;
    out.push_back({ts, client, server, client_seq++, TCP_SYN, {}, std::nullopt});
    out.push_back({ts, server, client, server_seq++, TCP_SYN, {}, client_seq});
    out.push_back({ts, client, server, client_seq, 0, {}, server_seq});
    return out;
}

Segment Conversation::from_client(double ts, ByteView data, std::uint8_t flags) {
    Segment s{ts, client, server, client_seq, flags, Bytes(data.begin(), data.end()), server_seq};
    // SYN or FIN takes one number besides the data: 3 bytes with FIN advance by 4. The sum wraps
    // at 32 bits, as TCP's does.
    client_seq += static_cast<std::uint32_t>(data.size()) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
    return s;
}

Segment Conversation::from_server(double ts, ByteView data, std::uint8_t flags) {
    Segment s{ts, server, client, server_seq, flags, Bytes(data.begin(), data.end()), client_seq};
    server_seq += static_cast<std::uint32_t>(data.size()) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
    return s;
}

// All pieces carry the same time, and empty data gives no segment. `mss` must be above zero, or
// the loop would not advance.
std::vector<Segment> Conversation::server_stream(double ts, ByteView data, std::size_t mss) {
    std::vector<Segment> out;
    for (std::size_t at = 0; at < data.size(); at += mss) {
        out.push_back(from_server(ts, data.subspan(at, std::min(mss, data.size() - at))));
    }
    return out;
}

std::vector<Segment> Conversation::client_stream(double ts, ByteView data, std::size_t mss) {
    std::vector<Segment> out;
    for (std::size_t at = 0; at < data.size(); at += mss) {
        out.push_back(from_client(ts, data.subspan(at, std::min(mss, data.size() - at))));
    }
    return out;
}

Bytes build_packet(int link_type, const Segment& segment, const PacketOptions& options) {
    Bytes ip = ip_packet(segment, options.ipv6_extension);
    const bool v6 = is_v6(segment.src.ip);
    const std::uint16_t ethertype = v6 ? 0x86dd : 0x0800;
    Bytes out;
    switch (link_type) {
        case LINK_ETHERNET: {
            out = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
            for (std::uint16_t tpid : options.vlan_tpids) {
                out.push_back(static_cast<std::uint8_t>(tpid >> 8));
                out.push_back(static_cast<std::uint8_t>(tpid));
                out.push_back(0x00);
                out.push_back(0x2a);  // VLAN 42
            }
            // The EtherType of the IP packet follows the last VLAN tag, or the two addresses when
            // there is none.
            out.push_back(static_cast<std::uint8_t>(ethertype >> 8));
            out.push_back(static_cast<std::uint8_t>(ethertype));
            break;
        }
        case LINK_LINUX_SLL:
            out.assign(16, 0);
            put16(out, 2, 1);  // ARPHRD_ETHER
            put16(out, 4, 6);
            put16(out, 14, ethertype);
            break;
        case LINK_LINUX_SLL2:
            out.assign(20, 0);
            put16(out, 0, ethertype);
            put32(out, 4, 2);  // interface index
            put16(out, 8, 1);  // ARPHRD_ETHER
            out[11] = 6;
            break;
        case LINK_NULL: {
            // The loopback header holds the address family of the capturing system; 30 is IPv6 on
            // macOS, 2 is IPv4.
            const std::uint32_t family = v6 ? 30 : 2;
            out = {static_cast<std::uint8_t>(family), 0, 0, 0};  // little-endian host order
            break;
        }
        case LINK_RAW:
        case LINK_RAW_BSD:
            break;
        default:
            throw std::invalid_argument("build_packet: link type not built here");
    }
    out.insert(out.end(), ip.begin(), ip.end());
    // These bytes lie beyond the length in the IP header, so a reader must cut the payload by that
    // length and not by the packet's end.
    out.insert(out.end(), options.trailer, 0xee);
    return out;
}

void feed(Pipeline& pipeline, const std::vector<Segment>& segments) {
    for (const Segment& s : segments) {
        pipeline.handle_segment(s.ts, s.src.ip, s.src.port, s.dst.ip, s.dst.port, s.seq, s.payload,
                                static_cast<std::uint8_t>(s.flags | (s.ack ? TCP_ACK : 0)), s.ack.value_or(0));
    }
}

}  // namespace tallywick::test
