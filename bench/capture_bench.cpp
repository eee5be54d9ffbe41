// Throughput and memory of the capture pipeline over a large generated capture file.
//
//   capture_bench generate FILE MEGABYTES   writes a realistic capture of at least that size
//   capture_bench measure FILE              (a) bare libpcap loop, (b) replay_pcap counting, ratio
//   capture_bench replay FILE               one replay; the parent reads this child's peak memory
//   capture_bench peak FILE                 runs "replay" in a child and prints its peak resident memory
//   capture_bench generate-short FILE N     N short connections over a day, none closed (for "peak")
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tallywick/capture/capture.h"
#include "tallywick_test/pcap_writer.h"
#include "tallywick_test/wire.h"

using namespace tallywick;
using capture::Bytes;

namespace {

// Frame sizes as seen in play: mostly small state updates, some lists, a few very large snapshots.
std::size_t frame_payload_size(std::mt19937& rng) {
    const int bucket = std::uniform_int_distribution<int>(0, 99)(rng);
    if (bucket < 70) return std::uniform_int_distribution<std::size_t>(4, 180)(rng);
    if (bucket < 92) return std::uniform_int_distribution<std::size_t>(180, 2000)(rng);
    return std::uniform_int_distribution<std::size_t>(2000, 16300)(rng);
}

Bytes game_frame(std::mt19937& rng, std::uint32_t n) {
    static const char* TOKENS[] = {"aqz", "bfe", "ckr", "dpo", "eww", "fgt", "gha", "hur"};
    Bytes filler(frame_payload_size(rng));
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<std::uint8_t>(rng());
    test::GameMessage m;
    m.token = TOKENS[n % 8];
    m.payload = capture::message(capture::varint_field(1, n), capture::bytes_field(3, filler));
    if (n % 5 == 0) m.uid = n;
    return test::game_frame(m);
}

struct Conn {
    test::Conversation conv;
    std::vector<test::Segment> queue;  // segments waiting to be written
};

int generate(const std::string& path, std::uint64_t megabytes) {
    const std::uint64_t target = megabytes * 1000 * 1000;
    std::mt19937 rng(20261215);
    test::PcapWriter out(path, capture::LINK_ETHERNET);
    std::vector<Conn> conns;
    for (int i = 0; i < 40; ++i) {
        conns.push_back({test::Conversation({"192.168.1." + std::to_string(10 + i % 5), static_cast<std::uint16_t>(50000 + i)},
                                            {"52.18.3." + std::to_string(1 + i % 7), capture::GAME_PORT},
                                            rng(), rng()),
                         {}});
    }
    double ts = 1765800000.0;
    std::uint64_t written = 24;
    std::uint32_t n = 0;
    auto emit = [&](const test::Segment& s) {
        out.write(s);
        written += 16 + 54 + s.payload.size();
    };
    // One login connection first: frames without any typed envelope.
    {
        test::Conversation login({"192.168.1.10", 49999}, {"34.251.1.1", capture::GAME_PORT});
        for (auto& s : login.handshake(ts)) emit(s);
        for (std::uint32_t i = 0; i < 200; ++i) {
            for (auto& s : login.server_stream(ts += 0.0001, test::login_frame(20 + i % 300, i))) emit(s);
        }
        emit(login.from_client(ts, {}, capture::TCP_FIN));
    }
    for (auto& c : conns) {
        for (auto& s : c.conv.handshake(ts)) emit(s);
    }
    std::size_t turn = 0;
    while (written < target) {
        Conn& c = conns[turn++ % conns.size()];
        // A burst of frames from the server, a request from the client now and then.
        Bytes burst;
        const int frames = std::uniform_int_distribution<int>(1, 12)(rng);
        for (int i = 0; i < frames; ++i) {
            const Bytes f = game_frame(rng, n++);
            burst.insert(burst.end(), f.begin(), f.end());
        }
        auto segs = c.conv.server_stream(ts += 0.0002, burst, 1460);
        if (rng() % 3 == 0) {
            auto req = c.conv.from_client(ts, game_frame(rng, n++));
            segs.insert(segs.begin(), req);
        }
        // About 1% of segments overtaken by the next one, 1% sent twice.
        for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
            if (rng() % 100 == 0) std::swap(segs[i], segs[i + 1]);
        }
        for (const auto& s : segs) {
            emit(s);
            if (rng() % 100 == 0) emit(s);
        }
    }
    out.close();
    std::printf("generated %s: %.1f MB, %u frames\n", path.c_str(),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, n);
    return 0;
}

// A day of short connections that end without a FIN or RST (a dropped connection, a capture that
// missed the close), each leaving half a frame in its decoder and data behind a lost segment: what a
// reader keeps of them shows in its peak memory, which must not grow with their number.
int generate_short(const std::string& path, std::uint64_t connections) {
    std::mt19937 rng(20261216);
    test::PcapWriter out(path, capture::LINK_ETHERNET);
    const double day = 86400.0;
    std::uint32_t n = 0;
    for (std::uint64_t i = 0; i < connections; ++i) {
        double ts = 1765800000.0 + day * static_cast<double>(i) / static_cast<double>(connections);
        test::Conversation c({"10.0." + std::to_string(i / 60000 % 250) + "." + std::to_string(i / 250 % 240),
                              static_cast<std::uint16_t>(1024 + i % 60000)},
                             {"52.18.3." + std::to_string(1 + i % 7), capture::GAME_PORT}, rng(), rng());
        for (auto& s : c.handshake(ts)) out.write(s);
        Bytes stream;
        for (int f = 0; f < 4; ++f) {
            const Bytes frame = game_frame(rng, n++);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        const Bytes last = test::game_frame_of_size(3000, n++);
        stream.insert(stream.end(), last.begin(), last.begin() + 1500);  // the rest never comes
        for (auto& s : c.server_stream(ts += 0.01, stream)) out.write(s);
        c.from_server(ts += 0.01, Bytes(1400, 1));                     // lost
        out.write(c.from_server(ts += 0.01, Bytes(1400, 2)));          // waits behind the hole
        out.write(c.from_client(ts += 0.01, game_frame(rng, n++)));
    }
    out.close();
    std::printf("generated %s: %.1f MB, %llu connections over a day, none closed\n", path.c_str(),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, static_cast<unsigned long long>(connections));
    return 0;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// (a): every packet read and touched, nothing else.
std::uint64_t bare_loop(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (p == nullptr) {
        std::fprintf(stderr, "%s\n", err);
        std::exit(1);
    }
    std::uint64_t sum = 0;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) sum += d[h->caplen - 1] + h->caplen;
    pcap_close(p);
    return sum;
}

capture::CaptureStats counted_replay(const std::string& path, std::uint64_t& count) {
    return capture::replay_pcap(path, [&count](const capture::CapturedMessage& m) { count += m.envelope.payload.size() > 0; });
}

int measure(const std::string& path) {
    const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    double best_a = 1e9, best_b = 1e9;
    std::uint64_t sink = 0, count = 0;
    capture::CaptureStats st;
    for (int round = 0; round < 3; ++round) {
        double t0 = now();
        sink += bare_loop(path);
        best_a = std::min(best_a, now() - t0);
        count = 0;
        t0 = now();
        st = counted_replay(path, count);
        best_b = std::min(best_b, now() - t0);
    }
    std::printf("file                 %.1f MB, %llu packets, %llu messages, %llu resyncs, %llu bytes discarded\n", mb,
                static_cast<unsigned long long>(st.packets), static_cast<unsigned long long>(st.messages),
                static_cast<unsigned long long>(st.resyncs), static_cast<unsigned long long>(st.bytes_discarded));
    std::printf("(a) bare libpcap      %8.3f s  %8.1f MB/s\n", best_a, mb / best_a);
    std::printf("(b) replay_pcap       %8.3f s  %8.1f MB/s  %10.0f messages/s\n", best_b, mb / best_b,
                static_cast<double>(st.messages) / best_b);
    std::printf("ratio (b)/(a)         %8.2f   (target: at most 4)\n", best_b / best_a);
    return sink == 42 ? 1 : 0;
}

int replay_once(const std::string& path) {
    std::uint64_t count = 0;
    counted_replay(path, count);
    return count == 0 ? 1 : 0;
}

int peak(const char* self, const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(self, self, "replay", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::printf("(c) peak memory of (b) %7.1f MiB for %.1f MB  (target: at most 64 MiB)\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<double>(std::filesystem::file_size(path)) / 1e6);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "generate" && argc == 4) return generate(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (cmd == "generate-short" && argc == 4) return generate_short(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (cmd == "measure" && argc == 3) return measure(argv[2]);
    if (cmd == "replay" && argc == 3) return replay_once(argv[2]);
    if (cmd == "peak" && argc == 3) return peak(argv[0], argv[2]);
    std::fprintf(stderr, "usage: capture_bench generate FILE MEGABYTES | generate-short FILE CONNECTIONS | measure FILE | peak FILE\n");
    return 2;
}
