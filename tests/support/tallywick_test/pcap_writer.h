// Writes capture files: classic pcap through libpcap, pcapng by hand (libpcap 1.10 cannot write it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tallywick_test/traffic.h"

namespace tallywick::test {

enum class CaptureFormat { pcap, pcapng };

class PcapWriter {
public:
    PcapWriter(const std::string& path, int link_type, CaptureFormat format = CaptureFormat::pcap);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    void write(double ts, ByteView packet);
    void write(const Segment& segment, const PacketOptions& options = {});
    void write_all(const std::vector<Segment>& segments, const PacketOptions& options = {});
    void close();
    int link_type() const noexcept { return link_type_; }

private:
    int link_type_;
    CaptureFormat format_;
    void* pcap_ = nullptr;    // pcap_t* of pcap_open_dead
    void* dumper_ = nullptr;  // pcap_dumper_t*
    std::FILE* file_ = nullptr;
};

// Writes segments as one capture file in one call.
void write_capture(const std::string& path, const std::vector<Segment>& segments, int link_type = 1,
                   CaptureFormat format = CaptureFormat::pcap, const PacketOptions& options = {});

}  // namespace tallywick::test
