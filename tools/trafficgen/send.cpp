// Playing a scenario over real TCP connections on the loopback interface, for live-capture runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "tallywick/capture/capture.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::trafficgen {

namespace {

// Must be called straight after the failing call, since another library call in between may
// overwrite errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Sole owner of a descriptor, with -1 for none. A move hands the number over and leaves -1 behind,
// so two objects do not close the same descriptor: moving a (7) into b closes b's old one, then b
// holds 7 and a holds -1.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this test a self-move would close the descriptor and lose it.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        // 0 is a valid descriptor, hence >= and not >.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
};

std::optional<Address> loopback_address(std::string host, std::uint16_t port) {
    // Accepts the bracketed form of an IPv6 address: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Replaced by hand because no name is ever resolved here; other host names fail both parses
    // and give nullopt.
    if (host == "localhost") host = "127.0.0.1";
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        // In host order the first octet is the top byte, so the whole 127 block passes. Another
        // IPv4 address is refused at once, without trying IPv6.
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
        a.family = AF_INET;
        return a;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        // Only ::1 passes, so an IPv4 loopback address in its IPv6-mapped form is refused.
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::nullopt;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.length = sizeof(sockaddr_in6);
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

void no_delay(int fd) {
    // One write, one segment, as far as the kernel allows: the sniffer then sees the scenario's rhythm.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// One direction of one connection: the bytes go out in stream order, each once.
struct Direction {
    bool started = false;
    // Sequence number of the first payload played in this direction; stream offsets count from it.
    // Meaningless until started is set.
    std::uint32_t base = 0;
    // Stream offset of the next byte to write; all bytes below it have gone out.
    std::uint64_t sent = 0;
    // Payloads that lie beyond a gap, keyed by stream offset, so the first element is the next one
    // that can become due.
    std::map<std::uint64_t, capture::Bytes> held;
};

struct Connection {
    Fd client;
    Fd server;
    std::array<Direction, 2> dirs;             // [0] client to server, [1] server to client
    std::array<bool, 2> eof = {false, false};  // [0] the client read EOF, [1] the server did
};

// Holds both ends of each connection in one process and one thread: it writes a segment on one
// socket and reads it back on the other. The report is kept by reference and must outlive the
// player.
class Player {
  public:
    Player(const Address& listen_at, SendReport& report) : report_(report) {
        listener_ = Fd(::socket(listen_at.family, SOCK_STREAM, 0));
        if (listener_.get() < 0) fail("socket");
        // Lets a new run bind the port while connections of an earlier one linger in TIME_WAIT.
        const int one = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&listen_at.storage),
                   listen_at.length) != 0) {
            fail("bind");
        }
        if (::listen(listener_.get(), 16) != 0) fail("listen");
        address_ = listen_at;
        // With port 0 the kernel picks one at bind. Reading the address back gives the report the
        // real port and open() an address it can connect to.
        socklen_t len = sizeof(address_.storage);
        if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address_.storage), &len) != 0)
            fail("getsockname");
        report_.port =
            ntohs(address_.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address_.storage)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&address_.storage)->sin6_port);
    }

    void play(const test::Segment& s) {
        const bool c2s = s.dst.port == capture::GAME_PORT;
        // The client's end comes first in both directions, so a request and its answer find the
        // same connection.
        const auto key = c2s ? std::make_tuple(s.src.ip, s.src.port, s.dst.ip, s.dst.port)
                             : std::make_tuple(s.dst.ip, s.dst.port, s.src.ip, s.src.port);
        auto it = connections_.find(key);
        // Whichever segment comes first opens the connection, even one without payload.
        if (it == connections_.end()) it = connections_.emplace(key, open()).first;
        Connection& c = it->second;
        Direction& d = c.dirs[c2s ? 0 : 1];
        const int fd = c2s ? c.client.get() : c.server.get();
        if (!s.payload.empty()) {
            if (!d.started) {
                d.started = true;
                d.base = s.seq;
            }
            // The 32-bit subtraction survives a wrap of the sequence number: base 0xFFFFFFF0 and
            // seq 0x10 give offset 32.
            const std::uint64_t at = static_cast<std::uint32_t>(s.seq - d.base);
            if (at > d.sent) {
                d.held.emplace(at, s.payload);
            } else {
                write_from(fd, d, at, s.payload);
                // Closing a gap may release several held payloads in a row. With 100 sent and one
                // held at 150, a payload covering 100 to 149 lets it follow at once. Each is
                // erased only after writing, since write_from takes a reference into the map.
                while (!d.held.empty() && d.held.begin()->first <= d.sent) {
                    write_from(fd, d, d.held.begin()->first, d.held.begin()->second);
                    d.held.erase(d.held.begin());
                }
            }
        }
        // FIN and RST both become a half-close: the peer reads EOF, while the opposite direction
        // can still carry data.
        if (s.flags & (capture::TCP_FIN | capture::TCP_RST)) ::shutdown(fd, SHUT_WR);
        drain(false);
    }

    // Ends both directions of each connection so that the final drain can reach EOF on each
    // socket. Some are already shut by a FIN, so the results of shutdown are ignored.
    void finish() {
        for (auto& [key, c] : connections_) {
            ::shutdown(c.client.get(), SHUT_WR);
            ::shutdown(c.server.get(), SHUT_WR);
        }
        drain(true);
    }

  private:
    Connection open() {
        Connection c;
        c.client = Fd(::socket(address_.family, SOCK_STREAM, 0));
        if (c.client.get() < 0) fail("socket");
        no_delay(c.client.get());
        // The kernel completes the handshake from the listen backlog, so connect returns before
        // accept is called and one thread can do both.
        if (::connect(c.client.get(), reinterpret_cast<const sockaddr*>(&address_.storage),
                      address_.length) != 0) {
            fail("connect");
        }
        c.server = Fd(::accept(listener_.get(), nullptr, nullptr));
        if (c.server.get() < 0) fail("accept");
        no_delay(c.server.get());
        ++report_.connections;
        return c;
    }

    // Needs at <= d.sent; otherwise the subtraction below would wrap. Only the part not yet sent
    // goes out: with 100 sent, 20 bytes at offset 90 end at 110, so writing starts at index 10. A
    // payload that ends at or before d.sent is a pure repeat and is dropped.
    void write_from(int fd, Direction& d, std::uint64_t at, const capture::Bytes& payload) {
        const std::uint64_t end = at + payload.size();
        if (end <= d.sent) return;
        std::size_t from = static_cast<std::size_t>(d.sent - at);
        while (from < payload.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the process. send may take only part of the data, hence the loop.
            const ssize_t n = ::send(fd, payload.data() + from, payload.size() - from, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("send");
            }
            from += static_cast<std::size_t>(n);
            report_.bytes_written += static_cast<std::uint64_t>(n);
        }
        d.sent = end;
    }

    // Reads whatever has arrived, so no buffer ever fills; at the end, until every socket sees EOF.
    void drain(bool to_end) {
        std::array<std::uint8_t, 65536> buf;
        // One limit for the whole call, looked at only when a poll has waited 200 ms in vain; data
        // that keeps arriving is read past it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (auto& [key, c] : connections_) {
            for (int side = 0; side < 2; ++side) {
                const int fd = side == 0 ? c.client.get() : c.server.get();
                while (!c.eof[static_cast<std::size_t>(side)]) {
                    if (to_end) {
                        pollfd p{fd, POLLIN, 0};
                        if (::poll(&p, 1, 200) == 0) {
                            if (std::chrono::steady_clock::now() > deadline)
                                throw std::runtime_error("peer never closed");
                            continue;
                        }
                    }
                    // While playing, the read must not block, as the same thread still has the
                    // next segment to write. In the final drain, poll has already waited for
                    // something to read.
                    const ssize_t n = ::recv(fd, buf.data(), buf.size(), to_end ? 0 : MSG_DONTWAIT);
                    if (n > 0) {
                        report_.bytes_read += static_cast<std::uint64_t>(n);
                    } else if (n == 0) {
                        // Remembered between calls, so later drains skip this side.
                        c.eof[static_cast<std::size_t>(side)] = true;
                    } else if (errno == EINTR) {
                        continue;
                    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        // Nothing more for now; go on to the next socket.
                        break;
                    } else {
                        fail("recv");
                    }
                }
            }
        }
    }

    SendReport& report_;
    Fd listener_;
    Address address_;
    std::map<std::tuple<std::string, std::uint16_t, std::string, std::uint16_t>, Connection> connections_;
};

}  // namespace

bool is_loopback_host(const std::string& host) {
    return loopback_address(host, 0).has_value();
}

SendReport send_scenario(const Scenario& scenario, const SendOptions& options) {
    const auto address = loopback_address(options.host, options.port);
    if (!address)
        throw std::invalid_argument("refusing to send to " + options.host + ": loopback addresses only");
    // Written as a negation so that NaN is rejected as well.
    if (!(options.speed > 0)) throw std::invalid_argument("speed must be positive");
    SendReport report;
    Player player(*address, report);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    double elapsed = 0;  // scenario seconds, gaps shortened, scaled by the speed
    double previous = scenario.segments.empty() ? 0 : scenario.segments.front().ts;
    for (const test::Segment& s : scenario.segments) {
        // A silence of 30 s with max_gap_s 10 and speed 2 adds 5 s. A timestamp that steps back
        // counts as no gap.
        elapsed += std::min(std::max(0.0, s.ts - previous), options.max_gap_s) / options.speed;
        previous = s.ts;
        // Waits for a point measured from start rather than for a length of time, so the time
        // spent in play() does not add up to a drift.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(elapsed)));
        player.play(s);
    }
    // Must come before the report is returned, because bytes still in flight are counted in
    // bytes_read only here.
    player.finish();
    return report;
}

}  // namespace tallywick::trafficgen
