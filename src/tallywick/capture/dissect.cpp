/*
 * Finds the TCP segment inside a captured packet by peeling off headers from the outside in.
 * dissect() picks the link-layer step, which hands the bytes behind its header to ipv4() or
 * ipv6(), and these hand the bytes behind theirs to tcp(). Each step checks that its header fits
 * before reading it and gives up with nothing otherwise, while an IP length beyond the captured
 * bytes is cut down to them. Addresses are copied into the result, but the payload is a view, so
 * the packet buffer must outlive it.
 */
#include "tallywick/capture/dissect.h"

#include <cstring>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace tallywick::capture {

namespace {

constexpr std::uint16_t ETH_IPV4 = 0x0800;
constexpr std::uint16_t ETH_IPV6 = 0x86dd;
constexpr std::uint16_t ETH_VLAN = 0x8100;
constexpr std::uint16_t ETH_QINQ = 0x88a8;
constexpr std::uint16_t ETH_QINQ_OLD = 0x9100;
constexpr std::uint8_t PROTO_TCP = 6;

std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte promotes to signed int, where a top byte of 0x80
// or more shifted by 24 would reach the sign bit.
std::uint32_t be32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

std::optional<TcpSegmentView> tcp(ByteView seg, const IpAddress& src, const IpAddress& dst) noexcept {
    if (seg.size() < 20) return std::nullopt;
    // The high four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, a 20-byte header plus 12
    // bytes of options.
    const std::size_t header = static_cast<std::size_t>(seg[12] >> 4) * 4;
    // A header that fills the segment exactly is accepted and leaves an empty payload, as in a
    // bare acknowledgement.
    if (header < 20 || header > seg.size()) return std::nullopt;
    TcpSegmentView v;
    v.src = src;
    v.dst = dst;
    v.src_port = be16(&seg[0]);
    v.dst_port = be16(&seg[2]);
    v.seq = be32(&seg[4]);
    v.ack = be32(&seg[8]);
    v.flags = seg[13];
    v.payload = seg.subspan(header);
    return v;
}

std::optional<TcpSegmentView> ipv4(ByteView pkt) noexcept {
    if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return std::nullopt;
    // The low four bits count 32-bit words, so a first byte of 0x45 means a 20-byte header without
    // options.
    const std::size_t header = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
    if (header < 20 || header > pkt.size()) return std::nullopt;
    if (pkt[9] != PROTO_TCP) return std::nullopt;
    // A later fragment carries no TCP header.
    if ((be16(&pkt[6]) & 0x1fff) != 0) return std::nullopt;
    // The stated length keeps link-layer padding out of the payload: a 40-byte packet padded to 46
    // bytes must not yield 6 bytes of data.
    std::size_t total = be16(&pkt[2]);
    // Segmentation offload shows outgoing packets with a total length of 0: the frame is the packet.
    if (total == 0) total = pkt.size();
    // Keeps total - header below from wrapping around, as both are unsigned.
    if (total < header) return std::nullopt;
    if (total > pkt.size()) total = pkt.size();  // cut short by the capture length
    IpAddress src, dst;
    src.family = dst.family = 4;
    std::memcpy(src.bytes, &pkt[12], 4);
    std::memcpy(dst.bytes, &pkt[16], 4);
    return tcp(pkt.subspan(header, total - header), src, dst);
}

std::optional<TcpSegmentView> ipv6(ByteView pkt) noexcept {
    if (pkt.size() < 40 || (pkt[0] >> 4) != 6) return std::nullopt;
    // Unlike the IPv4 total, this length leaves out the fixed 40-byte header.
    std::size_t end = 40 + static_cast<std::size_t>(be16(&pkt[4]));
    if (end == 40 || end > pkt.size()) end = pkt.size();  // jumbogram or cut short
    std::uint8_t next = pkt[6];
    std::size_t pos = 40;
    // Extension headers before TCP: hop-by-hop, routing, fragment, destination options, authentication,
    // mobility, HIP, shim6.
    for (int hops = 0; next != PROTO_TCP; ++hops) {
        // Eight bytes are the least an extension header takes, so the reads below stay inside the
        // packet. The hop limit bounds the work on a long chain.
        if (hops > 16 || pos + 8 > end) return std::nullopt;
        std::size_t len;
        switch (next) {
            case 0: case 43: case 60: case 135: case 139: case 140:
                // The length byte counts 8-byte units after the first, so 0 means 8 bytes and 2
                // means 24.
                len = (static_cast<std::size_t>(pkt[pos + 1]) + 1) * 8;
                break;
            case 44:
                // The mask keeps the 13-bit offset and drops the low three bits, so a first
                // fragment with more to follow passes.
                if ((be16(&pkt[pos + 2]) & 0xfff8) != 0) return std::nullopt;  // not the first fragment
                len = 8;
                break;
            case 51:
                // This header counts in 4-byte units, less two: a length byte of 4 means 24 bytes.
                len = (static_cast<std::size_t>(pkt[pos + 1]) + 2) * 4;
                break;
            default:
                return std::nullopt;
        }
        // Must be read before pos moves on, since the type of the following header stands in the
        // current one.
        next = pkt[pos];
        pos += len;
        if (pos > end) return std::nullopt;
    }
    IpAddress src, dst;
    src.family = dst.family = 6;
    std::memcpy(src.bytes, &pkt[8], 16);
    std::memcpy(dst.bytes, &pkt[24], 16);
    return tcp(pkt.subspan(pos, end - pos), src, dst);
}

std::optional<TcpSegmentView> by_ethertype(std::uint16_t type, ByteView rest) noexcept {
    if (type == ETH_IPV4) return ipv4(rest);
    if (type == ETH_IPV6) return ipv6(rest);
    return std::nullopt;
}

std::optional<TcpSegmentView> by_version(ByteView pkt) noexcept {
    if (pkt.empty()) return std::nullopt;
    switch (pkt[0] >> 4) {
        case 4: return ipv4(pkt);
        case 6: return ipv6(pkt);
        default: return std::nullopt;
    }
}

std::optional<TcpSegmentView> ethernet(ByteView pkt) noexcept {
    if (pkt.size() < 14) return std::nullopt;
    std::size_t pos = 12;
    std::uint16_t type = be16(&pkt[pos]);
    // Each tag puts 4 bytes before the real type: untagged, the type is at 12 and the IP header at
    // 14; with one tag they are at 16 and 18.
    while (type == ETH_VLAN || type == ETH_QINQ || type == ETH_QINQ_OLD) {
        pos += 4;
        if (pos + 2 > pkt.size()) return std::nullopt;
        type = be16(&pkt[pos]);
    }
    return by_ethertype(type, pkt.subspan(pos + 2));
}

// Address families of the BSD loopback header differ between systems for IPv6.
std::optional<TcpSegmentView> null_family(std::uint32_t family, ByteView rest) noexcept {
    if (family == 2) return ipv4(rest);
    if (family == 10 || family == 24 || family == 28 || family == 30 || family == 23) return ipv6(rest);
    return std::nullopt;
}

}  // namespace

// Must list the same link types as the switch in dissect(), which yields nothing for a type it
// lacks.
bool link_type_supported(int link_type) noexcept {
    switch (link_type) {
        case LINK_NULL: case LINK_ETHERNET: case LINK_RAW_BSD: case LINK_RAW_OPENBSD: case LINK_RAW:
        case LINK_LOOP: case LINK_LINUX_SLL: case LINK_IPV4: case LINK_IPV6: case LINK_LINUX_SLL2:
            return true;
        default:
            return false;
    }
}

std::optional<TcpSegmentView> dissect(int link_type, ByteView pkt) noexcept {
    switch (link_type) {
        case LINK_ETHERNET:
            return ethernet(pkt);
        case LINK_LINUX_SLL:
            // The protocol is in the last two bytes of this 16-byte header; the 20-byte SLL2
            // header starts with it.
            if (pkt.size() < 16) return std::nullopt;
            return by_ethertype(be16(&pkt[14]), pkt.subspan(16));
        case LINK_LINUX_SLL2:
            if (pkt.size() < 20) return std::nullopt;
            return by_ethertype(be16(&pkt[0]), pkt.subspan(20));
        case LINK_NULL: {
            if (pkt.size() < 4) return std::nullopt;
            // Host byte order of the capturing machine: accept either.
            std::uint32_t family = le32(&pkt[0]);
            // Family numbers are small, so a large value means the other byte order: 00 00 00 02
            // first reads as 0x02000000, then as 2.
            if (family > 0xffff) family = be32(&pkt[0]);
            return null_family(family, pkt.subspan(4));
        }
        case LINK_LOOP:
            if (pkt.size() < 4) return std::nullopt;
            return null_family(be32(&pkt[0]), pkt.subspan(4));
        case LINK_RAW_BSD: case LINK_RAW_OPENBSD: case LINK_RAW:
            return by_version(pkt);
        case LINK_IPV4:
            return ipv4(pkt);
        case LINK_IPV6:
            return ipv6(pkt);
        default:
            return std::nullopt;
    }
}

std::string IpAddress::to_string() const {
    if (family == 4) {
        // By hand: this runs for both addresses of every packet, and snprintf costs more than the
        // rest of the packet's dissection.
        char text[16];
        char* p = text;
        for (int i = 0; i < 4; ++i) {
            unsigned v = bytes[i];
            // The tests look at the whole value, not the digit, so the inner zero of 105 is kept
            // while 7 gets no leading zeros.
            if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
            if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
            *p++ = static_cast<char>('0' + v % 10);
            if (i < 3) *p++ = '.';
        }
        return std::string(text, static_cast<std::size_t>(p - text));
    }
    char text[64];
    if (family == 6 && inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr) return text;
    return {};
}

}  // namespace tallywick::capture
