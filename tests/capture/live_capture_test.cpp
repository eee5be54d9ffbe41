// Live capture on the loopback interface with a real socket pair on 127.0.0.1:5555.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "tallywick/capture/capture.h"
#include "tallywick_test/wire.h"

namespace tallywick::capture {
namespace {

// Closes its descriptor when the test ends, by a skip or a failed ASSERT too; -1 means none was
// opened. Pass it by reference: a copy would close the same descriptor a second time.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A connected pair: `server` accepted on 127.0.0.1:5555, `client` connected to it.
bool socket_pair_on_game_port(Fd& listener, Fd& server, Fd& client) {
    listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets each test bind the port again while connections of the one before are
    // still in TIME_WAIT. TCP_NODELAY, set on both ends below, sends small frames at once rather
    // than gathering them.
    int one = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(GAME_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (::listen(listener.fd, 1) != 0) return false;
    client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel completes the handshake from the listen queue, so connect() returns before
    // accept() is called and one thread can make both ends.
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    server.fd = ::accept(listener.fd, nullptr, nullptr);
    ::setsockopt(server.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return server.fd >= 0;
}

// send() may take only part of the data, hence the loop. A failed ASSERT leaves this function
// alone, not the test that called it, and needs it to return void.
void send_all(int fd, const Bytes& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, 0);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
}

// Gathers the messages the capture thread delivers for the test thread to read, under one mutex.
// The handler keeps a pointer to this object, so declare it before the capture that uses it: it is
// then destroyed after it.
class Collected {
public:
    MessageHandler handler() {
        return [this](const CapturedMessage& m) {
            std::lock_guard lock(mutex_);
            messages_.push_back(m);
        };
    }
    // Polls for up to 10 s and returns a copy of the messages so far. That can be more than n, or
    // fewer once the time is up, so the caller must check the size.
    std::vector<CapturedMessage> wait_for(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock ends with this block: held through the sleep, it would keep the handler
                // from adding anything.
                std::lock_guard lock(mutex_);
                if (messages_.size() >= n) return messages_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<CapturedMessage> messages_;
};

TEST(LiveCapture, LoopbackSocketPairOnTheGamePort) {
    Collected got;
    LiveCapture live(got.handler(), "lo");
    try {
        // Capturing starts before the sockets connect, so that the handshake is seen as well.
        // Where the process lacks the right, start() throws and the test is skipped, not failed.
        live.start();
    } catch (const CaptureError& e) {
        GTEST_SKIP() << "live capture on lo is refused on this machine: " << e.what();
    }
    live.start();  // a second start does nothing
    EXPECT_TRUE(live.running());
    EXPECT_EQ(live.active_interface(), "lo");

    Fd listener, server, client;
    if (!socket_pair_on_game_port(listener, server, client)) {
        live.stop();
        GTEST_SKIP() << "127.0.0.1:5555 is not available";
    }
    // Data never travels on the SYN, so each direction starts behind a gap and resynchronises once.
    for (std::uint32_t i = 0; i < 5; ++i) {
        send_all(client.fd, test::game_frame({"req", varint_field(1, i), 1, i + 1}));
        send_all(server.fd, test::game_frame({"evt", varint_field(2, i)}));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto messages = got.wait_for(10);
    live.stop();
    EXPECT_FALSE(live.running());
    ASSERT_EQ(messages.size(), 10u);
    // Doubles as the number the next event must carry, which checks the order within the server's
    // direction. Nothing is required of the order between the two directions.
    int s2c = 0;
    for (const auto& m : messages) {
        EXPECT_EQ(m.flow.server_port, GAME_PORT);
        EXPECT_EQ(m.flow.client_ip, "127.0.0.1");
        if (m.direction == Direction::s2c) {
            EXPECT_EQ(m.envelope.name(), "evt");
            EXPECT_EQ(m.envelope.payload, varint_field(2, s2c));
            ++s2c;
        } else {
            EXPECT_EQ(m.envelope.name(), "req");
            EXPECT_EQ(m.envelope.kind, "call");
        }
    }
    EXPECT_EQ(s2c, 5);
    const CaptureStats before = live.stats();
    EXPECT_EQ(before.messages, 10u);
    EXPECT_EQ(before.resyncs, 2u);
    // The first byte after each direction's gap is already the start of a frame, so
    // resynchronising costs nothing.
    EXPECT_EQ(before.bytes_discarded, 0u);
    EXPECT_EQ(before.streams, 2u);

    // Started again, it continues with the same counters and reassembly state.
    live.start();
    // The connection is still the first one and no new handshake is seen: the frame is decoded
    // from the state kept over the stop.
    send_all(server.fd, test::game_frame({"evt", varint_field(2, 99)}));
    const auto more = got.wait_for(11);
    live.stop();
    live.stop();  // a second stop does nothing
    ASSERT_EQ(more.size(), 11u);
    EXPECT_EQ(more.back().envelope.payload, varint_field(2, 99));
    EXPECT_EQ(live.stats().messages, 11u);
}

// Waits for `pred`, polling, at most 10 s.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try, for a condition that came true during the final sleep.
    return pred();
}

TEST(LiveCapture, AHandlerThatThrowsDoesNotEndTheCapture) {
    // Atomic because the capture thread counts and the test thread reads.
    std::atomic<int> calls{0};
    LiveCapture live(
        [&calls](const CapturedMessage&) {
            ++calls;
            throw std::runtime_error("database is locked");
        },
        "lo");
    try {
        live.start();
    } catch (const CaptureError& e) {
        GTEST_SKIP() << "live capture on lo is refused on this machine: " << e.what();
    }
    Fd listener, server, client;
    if (!socket_pair_on_game_port(listener, server, client)) GTEST_SKIP() << "127.0.0.1:5555 is not available";
    for (std::uint32_t i = 0; i < 3; ++i) {
        send_all(server.fd, test::game_frame({"evt", varint_field(2, i)}));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(eventually([&] { return live.handler_errors() == 3; })) << live.handler_errors();
    EXPECT_TRUE(live.running());
    // Exactly three: a message whose handler threw is not delivered again.
    EXPECT_EQ(calls.load(), 3);
    live.stop();
}

// Packets the kernel dropped while the capture could not keep up are counted while the capture runs,
// not only once it ends: the window shows them during the evening.
TEST(LiveCapture, DropsAreCountedWhileTheCaptureRuns) {
    // Two flags pass control back and forth: the handler raises entered, then holds the capture
    // thread until the test raises released.
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
    LiveCapture live(
        [&](const CapturedMessage&) {
            entered = true;
            while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        "lo");
    try {
        live.start();
    } catch (const CaptureError& e) {
        GTEST_SKIP() << "live capture on lo is refused on this machine: " << e.what();
    }
    Fd listener, server, client;
    if (!socket_pair_on_game_port(listener, server, client)) GTEST_SKIP() << "127.0.0.1:5555 is not available";
    send_all(server.fd, test::game_frame({"evt", varint_field(2, 1)}));
    // The flood begins only once the handler is inside; earlier, the thread could still empty its
    // buffer.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // The capture thread is held in its handler: five times its 32 MiB buffer overflows it.
    std::thread drain([fd = server.fd] {
        std::vector<char> sink(1 << 16);
        std::size_t total = 0;
        // Without a reader the server's receive buffer would fill and the client's send() block.
        // Reading stops at the 160 MiB the client sends, or at an error or a closed connection.
        while (total < (std::size_t{160} << 20)) {
            const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
    });
    const Bytes block(1 << 16, 0x7f);
    // 160 * 16 = 2560 blocks of 64 KiB make 160 MiB, the total the drain thread waits for; change
    // both together.
    for (int i = 0; i < 160 * 16; ++i) send_all(client.fd, block);
    drain.join();
    // Released only after the whole flood has passed, so the capture thread stood still
    // throughout.
    released = true;
    EXPECT_TRUE(eventually([&] { return live.kernel_drops() > 0; })) << "no drop counted while running";
    EXPECT_TRUE(live.running());
    live.stop();
    EXPECT_GT(live.kernel_drops(), 0u);
}

// The handler stops its own capture: no self-join (which would end the process), the capture ends
// after the current packet, and a later start from another thread works.
TEST(LiveCapture, TheHandlerStopsItsOwnCapture) {
    std::atomic<int> calls{0};
    // The handler is passed to the constructor of the very capture it must stop, so it reaches it
    // through this pointer, set before start() and so not null when a message arrives.
    LiveCapture* self = nullptr;
    LiveCapture live(
        [&](const CapturedMessage&) {
            ++calls;
            self->stop();
        },
        "lo");
    self = &live;
    try {
        live.start();
    } catch (const CaptureError& e) {
        GTEST_SKIP() << "live capture on lo is refused on this machine: " << e.what();
    }
    Fd listener, server, client;
    if (!socket_pair_on_game_port(listener, server, client)) GTEST_SKIP() << "127.0.0.1:5555 is not available";
    send_all(server.fd, test::game_frame({"evt", varint_field(2, 1)}));
    // The count alone is not enough: it rises before stop() is called, and the start below is
    // meant for a capture that has ended.
    ASSERT_TRUE(eventually([&] { return calls.load() == 1 && !live.running(); }));
    live.start();
    EXPECT_TRUE(live.running());
    send_all(server.fd, test::game_frame({"evt", varint_field(2, 3)}));
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
    live.stop();
}

TEST(LiveCapture, StopWithoutStartAndBadSetups) {
    LiveCapture idle([](const CapturedMessage&) {});
    idle.stop();
    EXPECT_FALSE(idle.running());

    LiveCapture nowhere([](const CapturedMessage&) {}, "no-such-interface0");
    EXPECT_THROW(nowhere.start(), CaptureError);
    EXPECT_FALSE(nowhere.running());

    // The unbalanced parentheses make the filter invalid. Without the right to capture, start()
    // fails for that reason instead, so only a non-empty text is required.
    LiveCapture bad_filter([](const CapturedMessage&) {}, "lo", "tcp port ((");
    try {
        bad_filter.start();
        ADD_FAILURE() << "an invalid filter must not start";
    } catch (const CaptureError& e) {
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_FALSE(bad_filter.running());
}

TEST(DefaultInterface, PrefersAnUpRunningNonLoopbackWithAnAddress) {
    using I = InterfaceInfo;
    // The last flag of an entry is loopback. An interface that is down still beats loopback, "any"
    // loses to a real one, and one without an address loses to one that has it. An empty list
    // gives no name.
    struct Case {
        std::vector<I> list;
        std::optional<std::string> expected;
    } cases[] = {
        {{}, std::nullopt},
        {{I{"any", "", "0.0.0.0", true, true, false}, I{"lo", "", "127.0.0.1", true, true, true},
          I{"eth0", "", "10.0.0.5", true, true, false}},
         "eth0"},
        {{I{"eth0", "", "10.0.0.5", false, false, false}, I{"lo", "", "127.0.0.1", true, true, true}}, "eth0"},
        {{I{"wlan0", "", "", true, true, false}, I{"eth1", "", "192.168.0.2", true, true, false}}, "eth1"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_interface(c.list), c.expected);
}

TEST(ListInterfaces, ListsLoopback) {
    std::vector<InterfaceInfo> list;
    try {
        list = list_interfaces();
    } catch (const CaptureError& e) {
        GTEST_SKIP() << "libpcap cannot list interfaces here: " << e.what();
    }
    const auto lo = std::find_if(list.begin(), list.end(), [](const InterfaceInfo& i) { return i.name == "lo"; });
    ASSERT_NE(lo, list.end());
    EXPECT_TRUE(lo->loopback);
    EXPECT_EQ(lo->ip, "127.0.0.1");
}

}  // namespace
}  // namespace tallywick::capture

namespace tallywick::capture {
namespace {

TEST(CaptureCause, FromLibpcapsCodesThenFromItsWords) {
    // The text is empty here, so the cause can come from the code alone.
    EXPECT_EQ(capture_cause(PCAP_ERROR_PERM_DENIED, ""), CaptureCause::rights);
    EXPECT_EQ(capture_cause(PCAP_ERROR_NO_SUCH_DEVICE, ""), CaptureCause::no_such_interface);
    EXPECT_EQ(capture_cause(PCAP_ERROR_IFACE_NOT_UP, ""), CaptureCause::interface_down);
    // A generic error whose text says what happened, as older libpcap and pcap_create report it.
    EXPECT_EQ(capture_cause(PCAP_ERROR, "eth0: socket: Operation not permitted"), CaptureCause::rights);
    EXPECT_EQ(capture_cause(0, "eth0: You don't have permission to capture on that device"), CaptureCause::rights);
    EXPECT_EQ(capture_cause(0, "wlan9: SIOCGIFINDEX: No such device"), CaptureCause::no_such_interface);
    EXPECT_EQ(capture_cause(0, "eth1: That device is not up"), CaptureCause::interface_down);
    EXPECT_EQ(capture_cause(PCAP_ERROR, "syntax error in filter expression"), CaptureCause::other);
    EXPECT_EQ(to_string(CaptureCause::rights), "rights");
}

TEST(ProbeCapture, OpensAndClosesAnInterfaceOrSaysWhyNot) {
    const CaptureProbe missing = probe_capture(std::string("tw-no-such0"));
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure, CaptureCause::no_such_interface) << missing.library_text;
    EXPECT_EQ(missing.device, "tw-no-such0");
    EXPECT_NE(missing.library_text.find("tw-no-such0"), std::string::npos);

    const CaptureProbe lo = probe_capture(std::string("lo"));
    // Only a missing right is an excuse; another failure on lo fails the test.
    if (lo.failure == CaptureCause::rights) GTEST_SKIP() << "no capture right on lo here: " << lo.library_text;
    EXPECT_TRUE(lo.ok()) << lo.library_text;
    EXPECT_EQ(lo.device, "lo");
    // Closed at once: a capture opens the same interface afterwards.
    LiveCapture after([](const CapturedMessage&) {}, "lo");
    after.start();
    EXPECT_TRUE(after.running());
    after.stop();
}

TEST(LiveCapture, AFailedStartCarriesItsCauseAndDevice) {
    LiveCapture nowhere([](const CapturedMessage&) {}, "tw-no-such0");
    try {
        // No skip for missing rights here: the absent interface must be given as the cause even
        // then.
        nowhere.start();
        ADD_FAILURE() << "an interface that does not exist must not start";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.cause(), CaptureCause::no_such_interface) << e.what();
        EXPECT_EQ(e.device(), "tw-no-such0");
    }
    LiveCapture bad_filter([](const CapturedMessage&) {}, "lo", "tcp port ((");
    try {
        bad_filter.start();
        ADD_FAILURE() << "an invalid filter must not start";
    } catch (const CaptureError& e) {
        // The filter needs an open interface, so a missing right shows up before the syntax error
        // does.
        if (e.cause() == CaptureCause::rights) GTEST_SKIP() << "no capture right on lo here";
        EXPECT_EQ(e.cause(), CaptureCause::other) << e.what();
        EXPECT_EQ(e.device(), "lo");
    }
}

}  // namespace
}  // namespace tallywick::capture
