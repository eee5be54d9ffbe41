/*
 * Writes packets to a capture file in one of two formats: classic pcap through libpcap's dumper,
 * or pcapng assembled here block by block. The constructor opens the file and writes its headers,
 * each write adds one packet, and close ends the file and reports a failure. Whichever of
 * `dumper_` and `file_` is set decides the path a packet takes; after close both are null.
 */
#include "tallywick_test/pcap_writer.h"

#include <pcap/pcap.h>

#include <cmath>
#include <stdexcept>

namespace tallywick::test {

namespace {

// Low byte first on any host: 0x1a2b3c4d becomes 4d 3c 2b 1a.
void put_le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A block is its type, its total length, the body padded with zeros to a multiple of 4, and the
// length again. The 12 is those three 4-byte fields: a body of 5 bytes is padded to 8, for a total
// of 20.
void write_block(std::FILE* f, std::uint32_t type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> block;
    const std::size_t padded = (body.size() + 3) / 4 * 4;
    const auto total = static_cast<std::uint32_t>(12 + padded);
    put_le32(block, type);
    put_le32(block, total);
    block.insert(block.end(), body.begin(), body.end());
    block.resize(8 + padded, 0);
    put_le32(block, total);
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) throw std::runtime_error("pcapng write");
}

}  // namespace

PcapWriter::PcapWriter(const std::string& path, int link_type, CaptureFormat format)
    : link_type_(link_type), format_(format) {
    if (format == CaptureFormat::pcap) {
        pcap_t* p = pcap_open_dead(link_type, 262144);
        if (p == nullptr) throw std::runtime_error("pcap_open_dead failed");
        pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
        if (d == nullptr) {
            // The message belongs to the handle, so it is copied before the handle is closed. The
            // closing is done by hand because the destructor does not run when a constructor
            // throws.
            std::string err = pcap_geterr(p);
            pcap_close(p);
            throw std::runtime_error(err);
        }
        pcap_ = p;
        dumper_ = d;
        return;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) throw std::runtime_error("cannot write " + path);
    std::vector<std::uint8_t> shb;
    put_le32(shb, 0x1a2b3c4d);
    put_le16(shb, 1);
    put_le16(shb, 0);
    put_le32(shb, 0xffffffff);  // section length unknown
    put_le32(shb, 0xffffffff);
    write_block(file_, 0x0a0d0d0a, shb);
    std::vector<std::uint8_t> idb;
    put_le16(idb, static_cast<std::uint16_t>(link_type));
    put_le16(idb, 0);
    put_le32(idb, 262144);
    write_block(file_, 0x00000001, idb);  // default resolution: microseconds
}

// An exception leaving a destructor would end the program, so a failure is dropped here; a caller
// who needs to know calls close() first.
PcapWriter::~PcapWriter() {
    try {
        close();
    } catch (...) {
    }
}

void PcapWriter::write(double ts, ByteView packet) {
    const double whole = std::floor(ts);
    const auto sec = static_cast<std::uint64_t>(whole);
    // Seconds and microseconds are split apart: 1.25 gives 1 and 250000. Rounding keeps a fraction
    // that a double holds slightly too low from losing a microsecond.
    const auto usec = static_cast<std::uint64_t>(std::llround((ts - whole) * 1e6));
    if (dumper_ != nullptr) {
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(sec);
        h.ts.tv_usec = static_cast<suseconds_t>(usec);
        h.caplen = h.len = static_cast<bpf_u_int32>(packet.size());
        pcap_dump(static_cast<u_char*>(dumper_), &h, packet.data());
        return;
    }
    // Reached after close() in either format, since `dumper_` is null by then too.
    if (file_ == nullptr) throw std::logic_error("PcapWriter: closed");
    const std::uint64_t stamp = sec * 1000000 + usec;
    std::vector<std::uint8_t> epb;
    put_le32(epb, 0);
    // The 64-bit count of microseconds goes out as two halves, the high one first, though each
    // half is itself little-endian.
    put_le32(epb, static_cast<std::uint32_t>(stamp >> 32));
    put_le32(epb, static_cast<std::uint32_t>(stamp));
    // The captured and the original length are equal, as packets are not cut. They give the size
    // before padding, so a reader can tell the data from the zeros after it.
    put_le32(epb, static_cast<std::uint32_t>(packet.size()));
    put_le32(epb, static_cast<std::uint32_t>(packet.size()));
    epb.insert(epb.end(), packet.begin(), packet.end());
    write_block(file_, 0x00000006, epb);
}

void PcapWriter::write(const Segment& segment, const PacketOptions& options) {
    write(segment.ts, build_packet(link_type_, segment, options));
}

void PcapWriter::write_all(const std::vector<Segment>& segments, const PacketOptions& options) {
    for (const Segment& s : segments) write(s, options);
}

// May be called again: the pointers are cleared, so a second call, such as the destructor's, does
// nothing.
void PcapWriter::close() {
    if (dumper_ != nullptr) {
        pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
        pcap_close(static_cast<pcap_t*>(pcap_));
        dumper_ = pcap_ = nullptr;
    }
    if (file_ != nullptr) {
        const bool ok = std::fclose(file_) == 0;
        // Cleared before the throw, because fclose gives up the stream even when it fails and it
        // must not be closed twice.
        file_ = nullptr;
        if (!ok) throw std::runtime_error("pcapng close failed");
    }
}

void write_capture(const std::string& path, const std::vector<Segment>& segments, int link_type,
                   CaptureFormat format, const PacketOptions& options) {
    PcapWriter w(path, link_type, format);
    w.write_all(segments, options);
    // Closed explicitly so that a failure reaches the caller; the destructor would swallow it.
    w.close();
}

}  // namespace tallywick::test
