/*
 * Prints live capture traffic until a stop signal arrives or the capture ends by itself. In run(),
 * the capture callback hands each message to the fight tracker, whose own callback prints fights,
 * and then prints the message unless only fights are wanted. The signal handler merely sets a flag
 * that run() polls, so stopping and printing the counters happen in ordinary code. The format
 * functions only build strings.
 */
#include "tallywick/shell/sniff.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <thread>

#include "tallywick/recognition/fight_tracker.h"
#include "tallywick/shell/logging_setup.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace tallywick::sniff {

namespace {

// Atomic because the handler can interrupt the main thread at any point, and on Windows Ctrl+C is
// handled on a separate thread.
std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// Ctrl+C, and the requests to end that a service manager, `kill` or a closed terminal send: each
// stops the capture the same orderly way, so the counters are printed and the status is 0.
constexpr int STOP_SIGNALS[] = {
    SIGINT,
    SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#endif
};

// Our handler on every stop signal while alive; the previous handlers back afterwards.
class StopOnSignals {
public:
    StopOnSignals() {
        // Cleared before the handlers go in; the other order could wipe out a signal that arrived
        // in between.
        g_interrupted.store(false);
        for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) previous_[i] = std::signal(STOP_SIGNALS[i], on_interrupt);
    }
    ~StopOnSignals() {
        for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) std::signal(STOP_SIGNALS[i], previous_[i]);
    }
    // A copy would put the previous handlers back a second time, possibly while the original still
    // counts on its own.
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    using Handler = void (*)(int);
    Handler previous_[std::size(STOP_SIGNALS)] = {};
};

}  // namespace

std::string host_name() {
    char name[256] = {};
    // One byte is held back so the zeroed buffer stays terminated even if a long name is cut
    // without a final zero.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "local";
    return name;
}

std::string format_fight(const recognition::FightRecord& record, const console::Printer& printer) {
    std::string out = printer.styled("FIGHT", console::Style::bold_yellow);
    out += fmt::format(" uid={} {}s map={} monsters={}\n", record.fight_uid, record.duration_s,
                       record.map_id ? std::to_string(*record.map_id) : "-", record.monsters.size());
    for (const recognition::FighterResult* f : record.players()) {
        // The widths are minimums: a name longer than 20 characters shifts the columns after it
        // and is not cut.
        out += fmt::format("       {:<20} {:>8} K  {}\n", f->display_name(), f->kamas, format_drops(f->loot));
    }
    return out;
}

std::string format_message(const capture::CapturedMessage& message) {
    return std::string(message.direction == capture::Direction::s2c ? "<-" : "->") + " " + std::string(message.envelope.name());
}

std::string format_counters(const capture::CaptureStats& stats) {
    std::string out = "{";
    for (const auto& [key, value] : stats.as_dict()) {
        // A size of 1 means only the brace is there, so the first entry gets no comma and no
        // counters at all give {}.
        if (out.size() > 1) out += ", ";
        out += fmt::format("'{}': {}", key, value);
    }
    return out + "}";
}

int run(const Options& options) {
    logging_setup::configure_or_fall_back(options.verbose);
    const console::Printer out;
    recognition::FightTracker tracker(
        [&out](const recognition::FightRecord& record) { out.print(format_fight(record, out)); }, host_name());
    // Declared after the printer and the tracker, which its callback uses by reference, so it is
    // destroyed before them.
    capture::LiveCapture live(
        [&](const capture::CapturedMessage& message) {
            tracker.handle(message);
            if (!options.fights_only) out.line(out.styled(format_message(message), console::Style::dim));
        },
        options.iface);
    {
        // Before the banner: whoever reads it may stop the command at once.
        const StopOnSignals stop_on_signals;
        out.line("Listening on " + (options.iface && !options.iface->empty() ? *options.iface : "the default interface") +
                 " (Ctrl+C to stop)\u2026");
        try {
            live.start();
            while (!g_interrupted.load() && live.running()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } catch (...) {
            // Stops the capture before the exception goes on to the caller; unwinding then
            // restores the signal handlers.
            live.stop();
            throw;
        }
    }
    // The previous handlers are back by now, so a second Ctrl+C during the stop is no longer just
    // recorded in the flag.
    live.stop();
    out.line();
    out.line(format_counters(live.stats()));
    if (const std::uint64_t dropped = live.kernel_drops(); dropped > 0) {
        out.line(out.styled(std::to_string(dropped), console::Style::yellow) +
                 " packets were dropped before the capture could read them (a burst larger than its buffer): "
                 "fights in them may be missing.");
    }
    return 0;
}

}  // namespace tallywick::sniff
