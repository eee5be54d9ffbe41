// Link-layer, IP and TCP dissection of one captured packet, without copying.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tallywick/capture/wireformat.h"

namespace tallywick::capture {

// Link types (the pcap LINKTYPE_/DLT_ values) that the dissector understands.
inline constexpr int LINK_NULL = 0;          // BSD loopback, host-order address family
inline constexpr int LINK_ETHERNET = 1;
inline constexpr int LINK_RAW_BSD = 12;      // DLT_RAW on most systems
inline constexpr int LINK_RAW_OPENBSD = 14;  // DLT_RAW on OpenBSD
inline constexpr int LINK_RAW = 101;
inline constexpr int LINK_LOOP = 108;        // OpenBSD loopback, network-order address family
inline constexpr int LINK_LINUX_SLL = 113;
inline constexpr int LINK_IPV4 = 228;
inline constexpr int LINK_IPV6 = 229;
inline constexpr int LINK_LINUX_SLL2 = 276;

bool link_type_supported(int link_type) noexcept;

struct IpAddress {
    std::uint8_t family = 0;  // 4 or 6
    std::uint8_t bytes[16] = {};
    std::string to_string() const;
};

struct TcpSegmentView {
    IpAddress src;
    IpAddress dst;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;  // meaningful when flags has the ACK bit
    std::uint8_t flags = 0;
    ByteView payload;  // ends where the IP length says, not where the frame ends
};

// The TCP segment of a packet, or nothing when it has no IPv4/IPv6 header followed by a TCP header.
std::optional<TcpSegmentView> dissect(int link_type, ByteView packet) noexcept;

}  // namespace tallywick::capture
