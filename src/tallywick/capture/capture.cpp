#include "tallywick/capture/capture.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "tallywick/capture/dissect.h"
#include "tallywick/common/log.h"
#include "tallywick/common/threads.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tallywick::capture {

namespace {

constexpr int SNAPLEN = 262144;
// Packets are delivered in buffered blocks, at the latest this long after the first of a block: a
// fight is never urgent to the millisecond. Immediate delivery (one packet per ring slot sized for
// the largest loopback segment, one wake-up each) filled the ring within a burst and dropped
// thousands of packets that buffered delivery, packing packets into the blocks, keeps.
constexpr int READ_TIMEOUT_MS = 100;
// The kernel ring must absorb a burst while the capture thread stores a fight. libpcap's default of
// 2 MiB holds only a few blocks at this snap length, and a burst on loopback then loses packets.
constexpr int BUFFER_BYTES = 32 * 1024 * 1024;
constexpr std::uint64_t PROGRESS_EVERY_PACKETS = 4096;

double seconds(const timeval& ts, bool nano) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_usec) / (nano ? 1e9 : 1e6);
}

std::string link_type_name(int link_type) {
    const char* name = pcap_datalink_val_to_name(link_type);
    return std::to_string(link_type) + (name != nullptr ? std::string(" (") + name + ")" : std::string());
}

struct PcapCloser {
    void operator()(pcap_t* p) const noexcept { pcap_close(p); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

}  // namespace

std::size_t FlowHash::operator()(const Flow& f) const noexcept {
    std::size_t h = std::hash<std::string>{}(f.client_ip);
    h = h * 31 + std::hash<std::string>{}(f.server_ip);
    h = h * 31 + (static_cast<std::size_t>(f.client_port) << 16 | f.server_port);
    return h;
}

std::vector<std::pair<std::string, std::uint64_t>> CaptureStats::as_dict() const {
    return {{"packets", packets},
            {"segments", segments},
            {"frames", frames},
            {"messages", messages},
            {"non_game_frames", non_game_frames},
            {"resyncs", resyncs},
            {"bytes_discarded", bytes_discarded},
            {"desynced_streams", desynced_streams},
            {"streams", streams}};
}

CaptureStats AtomicCaptureStats::snapshot() const noexcept {
    constexpr auto r = std::memory_order_relaxed;
    return {packets.load(r),   segments.load(r),        frames.load(r),
            messages.load(r),  non_game_frames.load(r), resyncs.load(r),
            bytes_discarded.load(r), desynced_streams.load(r), streams.load(r)};
}

Pipeline::Pipeline(MessageHandler on_message, std::size_t max_pending_bytes)
    : on_message_(std::move(on_message)), reassembler_(max_pending_bytes) {}

void Pipeline::handle_segment(double timestamp, const std::string& src_ip, std::uint16_t src_port,
                              const std::string& dst_ip, std::uint16_t dst_port, std::uint32_t seq,
                              ByteView payload, std::uint8_t flags, std::uint32_t ack) {
    Key key;
    if (src_port == GAME_PORT) {
        key = {{dst_ip, dst_port, src_ip, src_port}, true};
    } else if (dst_port == GAME_PORT) {
        key = {{src_ip, src_port, dst_ip, dst_port}, false};
    } else {
        return;
    }
    segment(timestamp, std::move(key), seq, payload, flags, ack);
}

void Pipeline::handle_packet(int link_type, double timestamp, ByteView packet) {
    const auto seg = dissect(link_type, packet);
    if (!seg) return;
    AtomicCaptureStats::bump(stats_.packets);
    if (seg->src_port != GAME_PORT && seg->dst_port != GAME_PORT) return;
    handle_segment(timestamp, seg->src.to_string(), seg->src_port, seg->dst.to_string(), seg->dst_port, seg->seq,
                   seg->payload, seg->flags, seg->ack);
}

Pipeline::Stream& Pipeline::stream_of(const Key& key) {
    auto it = decoders_.find(key);
    if (it == decoders_.end()) {
        auto validator = [this](ByteView frame) {
            auto view = parse_view(frame);
            if (!view) return false;
            validated_data_ = frame.data();
            validated_size_ = frame.size();
            validated_ = *view;
            return true;
        };
        it = decoders_.emplace(key, std::make_unique<Stream>(std::move(validator), key)).first;
    }
    return *it->second;
}

void Pipeline::ChunkDelivery::operator()(ByteView data, bool gap_before, double timestamp) {
    Pipeline& p = pipeline_;
    Stream& stream = p.stream_of(key_);
    stream.decoder.push(data, gap_before);
    while (auto frame = stream.decoder.next()) {
        AtomicCaptureStats::bump(p.stats_.frames);
        std::optional<EnvelopeView> view;
        if (frame->data() == p.validated_data_ && frame->size() == p.validated_size_) {
            view = p.validated_;
        } else {
            view = parse_view(*frame);
        }
        if (!view) {
            AtomicCaptureStats::bump(p.stats_.non_game_frames);
            continue;
        }
        AtomicCaptureStats::bump(p.stats_.messages);
        if (p.on_message_) {
            p.on_message_(CapturedMessage{stream.key.flow, stream.key.s2c ? Direction::s2c : Direction::c2s, timestamp,
                                          to_envelope(*view)});
        }
    }
    const bool desynced = !stream.decoder.synced();
    p.resyncs_ += stream.decoder.resyncs() - stream.resyncs_seen;
    p.discarded_ += stream.decoder.bytes_discarded() - stream.discarded_seen;
    if (desynced != stream.desynced_seen) desynced ? ++p.desynced_ : --p.desynced_;
    stream.resyncs_seen = stream.decoder.resyncs();
    stream.discarded_seen = stream.decoder.bytes_discarded();
    stream.desynced_seen = desynced;
}

void Pipeline::forget(const Key& key) {
    auto it = decoders_.find(key);
    if (it == decoders_.end()) return;
    resyncs_ -= it->second->resyncs_seen;
    discarded_ -= it->second->discarded_seen;
    desynced_ -= it->second->desynced_seen ? 1 : 0;
    decoders_.erase(it);
}

void Pipeline::sweep(double now) {
    if (now < next_sweep_) return;
    next_sweep_ = now + EXPIRY_SWEEP_S;
    reassembler_.expire(
        now, [this](const Key& key) { return ChunkDelivery(*this, key); }, [this](const Key& key) { forget(key); });
}

void Pipeline::segment(double timestamp, Key key, std::uint32_t seq, ByteView payload, std::uint8_t flags,
                       std::uint32_t ack) {
    const std::uint64_t frames_before = stats_.frames.load(std::memory_order_relaxed);
    if ((flags & TCP_ACK) != 0) {
        // The receiver of the opposite direction reports what it holds.
        const Key reverse{key.flow, !key.s2c};
        ChunkDelivery to_reverse(*this, reverse);
        reassembler_.acknowledge(reverse, ack, timestamp, to_reverse);
    }
    ChunkDelivery to_key(*this, key);
    if (!payload.empty()) {
        AtomicCaptureStats::bump(stats_.segments);
        reassembler_.feed(key, seq, payload, (flags & TCP_SYN) != 0, timestamp, to_key);
    }
    if ((flags & (TCP_FIN | TCP_RST)) != 0) {
        // The segment's own data was read above; what waited behind a hole comes out now, then the
        // direction is done. Only this direction: the other closes with its own FIN or RST.
        reassembler_.close(key, to_key);
        forget(key);
    }
    // After this segment was read: a late segment that fills a hole must not find it given up by
    // its own arrival time.
    sweep(timestamp);
    // The snapshot follows the segments that carried data or completed frames.
    if (!payload.empty() || stats_.frames.load(std::memory_order_relaxed) != frames_before) publish_snapshot();
}

void Pipeline::publish_snapshot() noexcept {
    constexpr auto r = std::memory_order_relaxed;
    stats_.resyncs.store(resyncs_, r);
    stats_.bytes_discarded.store(discarded_, r);
    stats_.desynced_streams.store(desynced_, r);
    stats_.streams.store(decoders_.size(), r);
}

struct CaptureFile::Handle {
    PcapHandle pcap;
    int link_type = 0;
    bool nano = false;
};

std::unique_ptr<CaptureFile::Handle> CaptureFile::open_handle(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE] = {};
    auto handle = std::make_unique<CaptureFile::Handle>();
    handle->pcap.reset(pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err));
    if (!handle->pcap) throw CaptureError(path + ": " + err);
    handle->nano = pcap_get_tstamp_precision(handle->pcap.get()) == PCAP_TSTAMP_PRECISION_NANO;
    handle->link_type = pcap_datalink(handle->pcap.get());
    if (!link_type_supported(handle->link_type)) {
        throw CaptureError(path + ": unsupported link type " + link_type_name(handle->link_type));
    }
    return handle;
}

CaptureFile::CaptureFile(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    // "-" is standard input to libpcap, whatever a file of that name may be.
    rereadable_ = path_ != "-" && std::filesystem::is_regular_file(path_, ec);
    opened_ = open_handle(path_);
}

CaptureFile::~CaptureFile() = default;

CaptureStats CaptureFile::read(const MessageHandler& on_message, const ReplayProgress& progress) {
    if (read_once_ && !rereadable_) throw CaptureError(path_ + ": a stream can be read only once");
    read_once_ = true;
    std::unique_ptr<Handle> handle = opened_ ? std::move(opened_) : open_handle(path_);
    pcap_t* p = handle->pcap.get();
    std::uint64_t total = 0;
    if (progress && rereadable_) {
        std::error_code ec;
        total = std::filesystem::file_size(path_, ec);
        if (ec) total = 0;
    }
    Pipeline pipeline(on_message);
    std::uint64_t count = 0;
    std::uint64_t cut_short = 0;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int rc = pcap_next_ex(p, &header, &data);
        if (rc == PCAP_ERROR_BREAK) break;  // end of file
        if (rc != 1) throw CaptureError(path_ + ": " + pcap_geterr(p));
        if (header->caplen < header->len) ++cut_short;
        pipeline.handle_packet(handle->link_type, seconds(header->ts, handle->nano), ByteView(data, header->caplen));
        if (progress && ++count % PROGRESS_EVERY_PACKETS == 0) {
            const long at = std::ftell(pcap_file(p));
            progress(at > 0 ? static_cast<std::uint64_t>(at) : 0, total);
        }
    }
    if (progress) progress(total, total);
    CaptureStats stats = pipeline.stats();
    stats.cut_short = cut_short;
    return stats;
}

CaptureStats replay_pcap(const std::string& path, const MessageHandler& on_message, const ReplayProgress& progress) {
    return CaptureFile(path).read(on_message, progress);
}

std::vector<InterfaceInfo> list_interfaces() {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    if (pcap_findalldevs(&all, err) != 0) throw CaptureError(err);
    std::vector<InterfaceInfo> out;
    for (pcap_if_t* d = all; d != nullptr; d = d->next) {
        InterfaceInfo info;
        info.name = d->name != nullptr ? d->name : "";
        info.description = d->description != nullptr ? d->description : "";
        info.up = (d->flags & PCAP_IF_UP) != 0;
        info.running = (d->flags & PCAP_IF_RUNNING) != 0;
        info.loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
        info.ip = "0.0.0.0";
        for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
            if (a->addr == nullptr || a->addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->addr);
            info.ip = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr ? text : "";
            break;
        }
        out.push_back(std::move(info));
    }
    pcap_freealldevs(all);
    return out;
}

std::optional<std::string> default_interface(const std::vector<InterfaceInfo>& interfaces) {
    for (const auto& i : interfaces) {
        if (i.up && i.running && !i.loopback && !i.ip.empty() && i.ip != "0.0.0.0") return i.name;
    }
    if (!interfaces.empty()) return interfaces.front().name;
    return std::nullopt;
}

std::string_view to_string(CaptureCause cause) {
    switch (cause) {
        case CaptureCause::rights: return "rights";
        case CaptureCause::no_such_interface: return "no_such_interface";
        case CaptureCause::interface_down: return "interface_down";
        case CaptureCause::no_interface: return "no_interface";
        case CaptureCause::other: return "other";
    }
    return "other";
}

namespace {

bool contains_nocase(std::string_view text, std::string_view piece) {
    return std::search(text.begin(), text.end(), piece.begin(), piece.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

bool mentions(std::string_view text, std::initializer_list<std::string_view> pieces) {
    return std::any_of(pieces.begin(), pieces.end(), [&](std::string_view piece) { return contains_nocase(text, piece); });
}

}  // namespace

CaptureCause capture_cause(int pcap_status, std::string_view library_text) {
    switch (pcap_status) {
        case PCAP_ERROR_PERM_DENIED:
        case PCAP_ERROR_PROMISC_PERM_DENIED: return CaptureCause::rights;
        case PCAP_ERROR_NO_SUCH_DEVICE: return CaptureCause::no_such_interface;
        case PCAP_ERROR_IFACE_NOT_UP: return CaptureCause::interface_down;
        default: break;
    }
    // The words of EPERM and EACCES as the C library writes them, and libpcap's and Npcap's own.
    if (mentions(library_text, {"Operation not permitted", "Permission denied", "permission to capture",
                                "permission to perform this capture", "cannot open BPF device", "Access is denied"})) {
        return CaptureCause::rights;
    }
    if (mentions(library_text, {"No such device", "doesn't exist", "no such interface", "cannot find the device"})) {
        return CaptureCause::no_such_interface;
    }
    if (mentions(library_text, {"is not up", "Network is down"})) return CaptureCause::interface_down;
    return CaptureCause::other;
}

namespace {

// The interface named, or the default one; CaptureError when there is none to choose.
std::string chosen_device(const std::optional<std::string>& iface) {
    if (iface && !iface->empty()) return *iface;
    std::vector<InterfaceInfo> interfaces;
    try {
        interfaces = list_interfaces();
    } catch (const CaptureError& e) {
        throw CaptureError(e.what(), capture_cause(0, e.what()));
    }
    auto chosen = default_interface(interfaces);
    if (!chosen) throw CaptureError("no capture interface found", CaptureCause::no_interface);
    return *chosen;
}

// `dev` opened for live capture as LiveCapture reads it (`buffer_bytes` 0: libpcap's default
// buffer), or CaptureError with the cause and libpcap's text.
PcapHandle open_live(const std::string& dev, int buffer_bytes) {
    char err[PCAP_ERRBUF_SIZE] = {};
    PcapHandle p(pcap_create(dev.c_str(), err));
    if (!p) throw CaptureError(dev + ": " + err, capture_cause(0, err), dev);
    pcap_set_snaplen(p.get(), SNAPLEN);
    pcap_set_promisc(p.get(), 0);
    pcap_set_timeout(p.get(), READ_TIMEOUT_MS);
    if (buffer_bytes > 0) pcap_set_buffer_size(p.get(), buffer_bytes);
    const int rc = pcap_activate(p.get());
    if (rc < 0) {
        std::string message = pcap_geterr(p.get());
        if (message.empty()) message = pcap_statustostr(rc);
        throw CaptureError(dev + ": " + message, capture_cause(rc, message), dev);
    }
    return p;
}

}  // namespace

CaptureProbe probe_capture(const std::optional<std::string>& iface) {
    CaptureProbe probe;
    try {
        probe.device = chosen_device(iface);
        // The kernel's ring is left at libpcap's default: the question is whether opening is allowed,
        // and the handle is closed at once.
        open_live(probe.device, 0);
    } catch (const CaptureError& e) {
        probe.failure = e.cause();
        probe.library_text = e.what();
    } catch (const std::exception& e) {
        probe.failure = CaptureCause::other;
        probe.library_text = e.what();
    }
    return probe;
}

// What the capture thread shares with its owner. The thread keeps its own reference, so a stop that
// gives up waiting cannot close the handle under it.
struct LiveCapture::Session {
    PcapHandle handle;
    int link_type = 0;
    std::string iface;
    std::atomic<bool> capturing{true};
    // Set by a stop from the capture thread itself, which cannot wait for its own end.
    std::atomic<bool> halted{false};
    // What libpcap had counted as dropped when last read: the capture thread (the only one that may
    // use the handle) reads it about once a second and adds what is new, so that a running capture
    // shows its losses too.
    std::uint64_t drops_counted = 0;
};

namespace {

// Packets the kernel dropped (ring full) or the interface did, as libpcap counts them for a handle.
std::uint64_t dropped(pcap_t* handle) {
    pcap_stat stat{};
    if (pcap_stats(handle, &stat) != 0) return 0;
    return static_cast<std::uint64_t>(stat.ps_drop) + static_cast<std::uint64_t>(stat.ps_ifdrop);
}

// The capture whose thread this is, if any, and its session.
thread_local const void* t_capture = nullptr;
thread_local void* t_session = nullptr;

MessageHandler surviving(MessageHandler handler, std::shared_ptr<std::atomic<std::uint64_t>> errors) {
    if (!handler) return handler;
    return [handler = std::move(handler), errors = std::move(errors)](const CapturedMessage& message) {
        try {
            handler(message);
        } catch (...) {
            errors->fetch_add(1, std::memory_order_relaxed);
            log::of<"capture">()->error("Handling a {} message from {} failed; capture goes on\n{}",
                                       std::string(message.envelope.name()), message.flow.label(),
                                       common::describe_current_exception());
        }
    };
}

}  // namespace

LiveCapture::LiveCapture(MessageHandler on_message, std::optional<std::string> iface, std::string bpf)
    : pipeline_(surviving(std::move(on_message), handler_errors_)), iface_(std::move(iface)), bpf_(std::move(bpf)) {}

LiveCapture::~LiveCapture() { stop(); }

bool LiveCapture::on_capture_thread() const noexcept { return t_capture == this; }

void LiveCapture::start() {
    std::lock_guard lock(mutex_);
    if (session_ && !session_->halted.load()) return;
    if (session_) {
        // Stopped from its own thread: that thread has ended or is about to.
        thread_.join();
        thread_ = {};
        session_.reset();
    }
    const std::string dev = chosen_device(iface_);
    PcapHandle p = open_live(dev, BUFFER_BYTES);
    const int link_type = pcap_datalink(p.get());
    if (!link_type_supported(link_type)) {
        throw CaptureError(dev + ": unsupported link type " + link_type_name(link_type), CaptureCause::other, dev);
    }
    bpf_program program{};
    if (pcap_compile(p.get(), &program, bpf_.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        throw CaptureError(pcap_geterr(p.get()), CaptureCause::other, dev);
    }
    const int set = pcap_setfilter(p.get(), &program);
    pcap_freecode(&program);
    if (set != 0) throw CaptureError(pcap_geterr(p.get()), CaptureCause::other, dev);

    auto session = std::make_shared<Session>();
    session->handle = std::move(p);
    session->link_type = link_type;
    session->iface = dev;
    Pipeline* pipeline = &pipeline_;
    thread_ = common::NamedThread("capture", [session_ref = session, pipeline, self = this,
                                              drops = kernel_drops_](std::stop_token stop) {
        Session& s = *session_ref;
        t_capture = self;
        t_session = &s;
        struct Done {
            Session& s;
            std::atomic<std::uint64_t>& drops;
            ~Done() {
                // The handle's statistics are read here, on the thread that uses the handle.
                const std::uint64_t total = dropped(s.handle.get());
                if (total > s.drops_counted) drops.fetch_add(total - s.drops_counted);
                s.capturing.store(false);
            }
        } done{s, *drops};
        auto next_count = std::chrono::steady_clock::now();
        unsigned since_check = 0;
        while (!stop.stop_requested() && !s.halted.load()) {
            pcap_pkthdr* header = nullptr;
            const u_char* data = nullptr;
            const int rc = pcap_next_ex(s.handle.get(), &header, &data);
            // The clock is read once every 64 packets, or on a read time-out.
            if ((++since_check & 63u) == 0 || rc == 0) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= next_count) {
                    const std::uint64_t total = dropped(s.handle.get());
                    if (total > s.drops_counted) drops->fetch_add(total - s.drops_counted);
                    s.drops_counted = std::max(s.drops_counted, total);
                    next_count = now + std::chrono::seconds(1);
                }
            }
            if (rc == 1) {
                pipeline->handle_packet(s.link_type, seconds(header->ts, false), ByteView(data, header->caplen));
            } else if (rc == 0) {
                continue;
            } else if (rc == PCAP_ERROR_BREAK) {
                break;
            } else {
                log::of<"capture">()->error("Capture on {} stopped: {}", s.iface, pcap_geterr(s.handle.get()));
                break;
            }
        }
    });
    session_ = std::move(session);
}

void LiveCapture::stop() noexcept {
    if (on_capture_thread()) {
        // Joining here would wait for ourselves, and another thread may hold the mutex while it waits
        // for this thread to end. This thread holds its session, so it is alive.
        auto* s = static_cast<Session*>(t_session);
        s->halted.store(true);
        pcap_breakloop(s->handle.get());
        return;
    }
    std::lock_guard lock(mutex_);
    if (!session_) return;
    thread_.request_stop();
    pcap_breakloop(session_->handle.get());
    thread_.join();
    thread_ = {};
    session_.reset();
}

bool LiveCapture::running() const noexcept {
    std::lock_guard lock(mutex_);
    return session_ && session_->capturing.load() && !session_->halted.load();
}

std::string LiveCapture::active_interface() const {
    std::lock_guard lock(mutex_);
    return session_ ? session_->iface : std::string();
}

}  // namespace tallywick::capture
