// The read-only path from captured packets to decoded game messages.
//
// Live capture and the replay of a capture file share one Pipeline, so a recorded capture yields
// exactly the messages that the same traffic yielded live. For every TCP segment on the game port the
// pipeline picks the connection and direction, reassembles that direction (TcpReassembler), cuts it
// into frames (one FrameDecoder per connection and direction), unwraps each frame (parse) and hands
// every game message to one callback, synchronously, on the thread that handles the packet.
//
// Capture is passive: nothing here transmits, and no transmitting call of libpcap is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tallywick/capture/envelope.h"
#include "tallywick/capture/framing.h"
#include "tallywick/capture/reassembly.h"
#include "tallywick/common/threads.h"

namespace tallywick::capture {

inline constexpr std::uint16_t GAME_PORT = 5555;
inline constexpr std::string_view DEFAULT_BPF = "tcp port 5555";
inline constexpr std::uint8_t TCP_FIN = 1;
inline constexpr std::uint8_t TCP_SYN = 2;
inline constexpr std::uint8_t TCP_RST = 4;
inline constexpr std::uint8_t TCP_ACK = 16;
// How often, in capture time, holes are checked against HOLE_TIMEOUT_S and idle connections evicted.
inline constexpr double EXPIRY_SWEEP_S = 1.0;

// One game-client TCP connection.
struct Flow {
    std::string client_ip;
    std::uint16_t client_port = 0;
    std::string server_ip;
    std::uint16_t server_port = 0;

    // How the rest of the system names a connection: client address, ":", client port.
    std::string label() const { return client_ip + ":" + std::to_string(client_port); }
    friend bool operator==(const Flow&, const Flow&) = default;
};

struct FlowHash {
    std::size_t operator()(const Flow& f) const noexcept;
};

// Which way a message travelled: from the game server to the client, or back.
enum class Direction { s2c, c2s };

// "s2c" or "c2s", as logs and test fixtures write a direction.
constexpr std::string_view to_string(Direction direction) {
    switch (direction) {
        case Direction::s2c: return "s2c";
        case Direction::c2s: return "c2s";
    }
    return "?";
}

struct CapturedMessage {
    Flow flow;
    Direction direction = Direction::s2c;
    double timestamp = 0;   // capture time of the packet whose handling cut this frame
    Envelope envelope;
};

using MessageHandler = std::function<void(const CapturedMessage&)>;

// The nine capture counters, as plain values.
struct CaptureStats {
    std::uint64_t packets = 0;
    std::uint64_t segments = 0;
    std::uint64_t frames = 0;
    std::uint64_t messages = 0;
    std::uint64_t non_game_frames = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t bytes_discarded = 0;
    std::uint64_t desynced_streams = 0;
    std::uint64_t streams = 0;
    // Not one of the nine: packets of a capture file recorded shorter than they were on the wire (a
    // short snap length), whose data is incomplete.
    std::uint64_t cut_short = 0;

    std::vector<std::pair<std::string, std::uint64_t>> as_dict() const;
    friend bool operator==(const CaptureStats&, const CaptureStats&) = default;
};

// The counters as the capture thread updates them; readable from any thread at any time.
class AtomicCaptureStats {
public:
    CaptureStats snapshot() const noexcept;

private:
    friend class Pipeline;
    static void bump(std::atomic<std::uint64_t>& c) noexcept {
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> packets{0}, segments{0}, frames{0}, messages{0}, non_game_frames{0}, resyncs{0},
        bytes_discarded{0}, desynced_streams{0}, streams{0};
};

class Pipeline {
public:
    explicit Pipeline(MessageHandler on_message, std::size_t max_pending_bytes = MAX_PENDING_BYTES);

    // `ack` is read only when `flags` has TCP_ACK. Segments without payload matter too: their
    // acknowledgements give up holes of the opposite direction, their FIN or RST closes this one.
    void handle_segment(double timestamp, const std::string& src_ip, std::uint16_t src_port,
                        const std::string& dst_ip, std::uint16_t dst_port, std::uint32_t seq, ByteView payload,
                        std::uint8_t flags = 0, std::uint32_t ack = 0);
    // One captured packet of the given pcap link type; packets without IP and TCP headers are ignored.
    void handle_packet(int link_type, double timestamp, ByteView packet);

    CaptureStats stats() const noexcept { return stats_.snapshot(); }
    const AtomicCaptureStats& live_stats() const noexcept { return stats_; }

private:
    struct Key {
        Flow flow;
        bool s2c = false;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept { return FlowHash{}(k.flow) ^ (k.s2c ? 0x9e3779b9u : 0u); }
    };
    struct Stream {
        Stream(Validator v, const Key& k) : decoder(std::move(v)), key(k) {}
        FrameDecoder decoder;
        Key key;
        std::uint64_t resyncs_seen = 0;
        std::uint64_t discarded_seen = 0;
        bool desynced_seen = false;
    };

    // Hands one reassembled chunk of `key` to its decoder (made on first use) and delivers each frame.
    class ChunkDelivery {
    public:
        ChunkDelivery(Pipeline& pipeline, const Key& key) : pipeline_(pipeline), key_(key) {}
        void operator()(ByteView data, bool gap_before, double timestamp);

    private:
        Pipeline& pipeline_;
        const Key& key_;
    };

    void segment(double timestamp, Key key, std::uint32_t seq, ByteView payload, std::uint8_t flags,
                 std::uint32_t ack);
    Stream& stream_of(const Key& key);
    void forget(const Key& key);
    void sweep(double now);
    void publish_snapshot() noexcept;

    MessageHandler on_message_;
    AtomicCaptureStats stats_;
    TcpReassembler<Key, KeyHash> reassembler_;
    std::unordered_map<Key, std::unique_ptr<Stream>, KeyHash> decoders_;
    // The snapshot counters, kept current as decoders change and published after each payload segment.
    std::uint64_t resyncs_ = 0, discarded_ = 0, desynced_ = 0;
    double next_sweep_ = 0;  // capture time of the next expiry sweep
    // The validator has just parsed the frame that the decoder hands out next: its envelope is reused.
    const std::uint8_t* validated_data_ = nullptr;
    std::size_t validated_size_ = 0;
    EnvelopeView validated_;
};

// Why a live capture could not be opened, as far as the user can act on it.
enum class CaptureCause {
    rights,             // the program may not capture (no root, no cap_net_raw; Npcap limited to administrators)
    no_such_interface,  // the named interface does not exist
    interface_down,     // the interface exists but is not up
    no_interface,       // the machine offers no interface at all
    other,              // anything else: the library's text is all there is
};
std::string_view to_string(CaptureCause cause);

class CaptureError : public std::runtime_error {
public:
    // `device`: the interface the failed opening tried, when there was one.
    explicit CaptureError(const std::string& message, CaptureCause cause = CaptureCause::other, std::string device = {})
        : std::runtime_error(message), cause_(cause), device_(std::move(device)) {}
    CaptureCause cause() const noexcept { return cause_; }
    const std::string& device() const noexcept { return device_; }

private:
    CaptureCause cause_;
    std::string device_;
};

// Called now and then while a file is read, with the bytes read so far and the file size.
using ReplayProgress = std::function<void(std::uint64_t bytes_read, std::uint64_t total_bytes)>;

// A pcap or pcapng capture opened for reading, so that one that cannot be read is refused before
// anything else is done. A regular file can be read any number of times, each time from its start.
// Anything else (a named pipe, "-" for standard input) streams: it can be read once, and opening it
// a second time would wait for a writer that never comes.
class CaptureFile {
public:
    // Opens the capture and checks its link type. A capture that cannot be opened (missing, empty, not a
    // capture, unsupported link type) raises CaptureError naming it and the reason.
    explicit CaptureFile(std::string path);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    const std::string& path() const noexcept { return path_; }
    bool rereadable() const noexcept { return rereadable_; }

    // Every packet through a fresh pipeline on the calling thread; the counters. A read error (such as
    // a truncated file) raises CaptureError once the packets before it have been handled; so does
    // reading a capture that is not rereadable a second time. Whatever the handler throws ends the
    // read and reaches the caller.
    CaptureStats read(const MessageHandler& on_message, const ReplayProgress& progress = {});

private:
    struct Handle;
    static std::unique_ptr<Handle> open_handle(const std::string& path);
    std::string path_;
    bool rereadable_ = false;
    // The handle of the opening, used by the first read; later reads open the file again.
    std::unique_ptr<Handle> opened_;
    bool read_once_ = false;
};

// CaptureFile(path).read(on_message, progress).
CaptureStats replay_pcap(const std::string& path, const MessageHandler& on_message,
                         const ReplayProgress& progress = {});

struct InterfaceInfo {
    std::string name;
    std::string description;  // empty when the library has none
    std::string ip;           // IPv4 dotted form; "0.0.0.0" without one; empty when unreadable
    bool up = false;
    bool running = false;
    bool loopback = false;
};

// The interfaces libpcap reports, in its order. Raises CaptureError when the library cannot list them.
std::vector<InterfaceInfo> list_interfaces();
// The interface used when none is named: the first that is up, running, not loopback and has an
// address, else the first listed; nothing when there is none.
std::optional<std::string> default_interface(const std::vector<InterfaceInfo>& interfaces);

// What opening an interface for live capture gave: the device tried (empty when none could be
// chosen), and the cause and the library's text of a failure.
struct CaptureProbe {
    std::string device;
    std::optional<CaptureCause> failure;
    std::string library_text;
    bool ok() const noexcept { return !failure.has_value(); }
};

// The cause of a failed opening, from libpcap's status code of pcap_activate (0 when there is none,
// as for a failed pcap_create) and its text: the codes where libpcap has them, else the words of
// the text (older libpcap and some platforms report missing rights as a plain error).
CaptureCause capture_cause(int pcap_status, std::string_view library_text);

// Tries what live capture needs: opens `iface` (the default interface when absent or empty) as
// LiveCapture does and closes it at once. Nothing is read and nothing is sent. Never throws.
CaptureProbe probe_capture(const std::optional<std::string>& iface);

// Live capture on one interface, on a thread of its own ("capture").
//
// An evening-long capture must outlive its handler's failures: whatever the handler throws is logged
// with its trace and counted (handler_errors), and the capture goes on with the next message.
//
// The handler may stop the capture it runs in (stop() from the capture thread): the capture then
// ends after the current packet, without waiting for itself. The object must not be destroyed from
// its own capture thread; whoever stops it there keeps it for another thread to destroy.
class LiveCapture {
public:
    explicit LiveCapture(MessageHandler on_message, std::optional<std::string> iface = std::nullopt,
                         std::string bpf = std::string(DEFAULT_BPF));
    ~LiveCapture();
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    // Starts the capture thread; does nothing when a capture was started and not stopped. Raises
    // CaptureError with libpcap's message, its cause and the device tried when the capture cannot
    // start.
    void start();
    // Stops and waits for the capture thread; never fails; does nothing when not started. On the
    // capture thread itself it only asks the thread to end after the current packet.
    void stop() noexcept;
    bool running() const noexcept;
    // Whether the calling thread is this capture's thread.
    bool on_capture_thread() const noexcept;
    CaptureStats stats() const noexcept { return pipeline_.stats(); }
    const AtomicCaptureStats& live_stats() const noexcept { return pipeline_.live_stats(); }
    // Exceptions from the handler that were logged and survived.
    std::uint64_t handler_errors() const noexcept { return handler_errors_->load(std::memory_order_relaxed); }
    // Packets the kernel or the interface dropped before the capture could read them (a burst larger
    // than the kernel's buffer): the captures that have ended, and the running one as counted within
    // the last second or so.
    std::uint64_t kernel_drops() const noexcept { return kernel_drops_->load(); }
    // The interface the running (or last) capture opened.
    std::string active_interface() const;

private:
    struct Session;
    // Before the pipeline, whose handler counts into it.
    std::shared_ptr<std::atomic<std::uint64_t>> handler_errors_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> kernel_drops_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    Pipeline pipeline_;
    std::optional<std::string> iface_;
    std::string bpf_;
    mutable std::mutex mutex_;
    std::shared_ptr<Session> session_;
    common::NamedThread thread_;
};

}  // namespace tallywick::capture
