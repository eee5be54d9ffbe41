#include "tallywick/shell/storage_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tallywick/capture/capture.h"
#include "tallywick/capture/wireformat.h"
#include "tallywick/recognition/fight_tracker.h"
#include "tallywick/service/dofusdb.h"
#include "tallywick/service/items.h"
#include "tallywick/service/service.h"
#include "tallywick/shell/console.h"
#include "tallywick/shell/logging_setup.h"
#include "tallywick/shell/sniff.h"
#include "tallywick/storage/store.h"

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tallywick::storage_commands {

namespace {

using console::Style;

// A command that writes waits this long for another program's write lock before it fails.
constexpr std::chrono::minutes WRITE_BUSY_RETRY{10};

std::chrono::milliseconds write_busy_retry() {
#ifdef TALLYWICK_TEST_HOOKS
    if (const char* limit = std::getenv("TALLYWICK_TEST_BUSY_RETRY_MS"); limit != nullptr && *limit != 0) {
        return std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
    }
#endif
    return WRITE_BUSY_RETRY;
}

// The error once, on standard error, then what is safely stored on standard output.
int failed(const console::Printer& out, const std::exception& error, const std::string& stored) {
    const console::Printer err(stderr);
    err.line(err.styled(std::string("Error: ") + error.what(), Style::red));
    out.line(stored + " before the error");
    return 1;
}

std::size_t terminal_width() {
#ifndef _WIN32
    winsize ws{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
    return 80;
}

// A progress line for a large file read on a terminal: bytes read of the file size.
class Progress {
public:
    explicit Progress(const console::Printer& out) : out_(out), shown_(out.colour()) {}
    void operator()(std::uint64_t at, std::uint64_t total) {
        if (!shown_ || total < MIN_BYTES) return;
        out_.print(fmt::format("\rReading {:.1f} / {:.1f} MB", static_cast<double>(at) / 1e6, static_cast<double>(total) / 1e6));
        drawn_ = true;
    }
    void clear() {
        if (drawn_) out_.print("\r\x1b[2K");
        drawn_ = false;
    }

private:
    static constexpr std::uint64_t MIN_BYTES = 8 * 1000 * 1000;
    const console::Printer& out_;
    bool shown_;
    bool drawn_ = false;
};

// The signal that asked the replay to stop, 0 while none did. Only this is done in the handler; the
// read loop looks at it between packets.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int signal) { g_stop_signal = signal; }

// Ctrl+C, and the requests to end that a service manager, `kill` or a closed terminal send.
constexpr int STOP_SIGNALS[] = {
    SIGINT,
    SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#endif
};

// While alive, a stop signal is recorded instead of ending the process; the previous handlers come
// back afterwards.
class StopSignals {
public:
    StopSignals() {
        g_stop_signal = 0;
        for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) previous_[i] = std::signal(STOP_SIGNALS[i], on_stop_signal);
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) std::signal(STOP_SIGNALS[i], previous_[i]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static int received() { return static_cast<int>(g_stop_signal); }

private:
    using Handler = void (*)(int);
    Handler previous_[std::size(STOP_SIGNALS)] = {};
};

// Thrown from the read loop's progress hook once a stop signal came: the service's replay then
// commits its open batch (every fight read so far is stored whole) and lets it through.
struct StoppedBySignal : std::exception {
    const char* what() const noexcept override { return "stopped by a signal"; }
};

}  // namespace

std::string format_counter_mapping(const std::vector<std::pair<std::string, std::uint64_t>>& counters, std::size_t width) {
    std::string one_line = "{";
    for (const auto& [key, value] : counters) {
        if (one_line.size() > 1) one_line += ", ";
        one_line += fmt::format("'{}': {}", key, value);
    }
    one_line += "}";
    if (one_line.size() <= width) return one_line;
    std::string lines = "{\n";
    for (std::size_t i = 0; i < counters.size(); ++i) {
        lines += fmt::format("    '{}': {}{}\n", counters[i].first, counters[i].second, i + 1 < counters.size() ? "," : "");
    }
    return lines + "}";
}

std::string format_ids(const std::vector<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

std::optional<std::string> missing_database(const std::filesystem::path& db) {
    if (db.empty()) return "No database path given.";
    std::error_code ec;
    if (std::filesystem::exists(db, ec)) return std::nullopt;
    return "There is no database at " + db.string() + ".";
}

int replay(const std::filesystem::path& db, const std::string& capture_file, bool verbose) {
    logging_setup::configure_or_fall_back(verbose);
    const console::Printer out;
    // Before the store: a capture that cannot be opened must leave no database behind.
    capture::CaptureFile file(capture_file);
    if (!file.rereadable()) {
        out.line(capture_file + " is not a regular file: it is read once, as it arrives, without the map pre-scan.");
    }
    storage::Store store(db, write_busy_retry());
    service::TrackerService service(store);
    // Every lookup of the command, the item resolver's included, shares one allowance: an API that
    // hangs or drips costs the replay a few seconds, never the evening.
    const auto budget = std::make_shared<service::dofusdb::LookupBudget>(service::REPLAY_LOOKUP_BUDGET);
    service.resolver().start(budget);
    service::ReplayResult result;
    Progress progress(out);
    const auto stored_line = [&out](std::int64_t ingested, std::int64_t known) {
        return out.styled(std::to_string(ingested), Style::green) + " fights ingested, " + std::to_string(known) +
               " already known";
    };
    // From here a stop signal ends the replay between two packets rather than the process at once.
    const StopSignals stop_signals;
    try {
        result = service.replay(
            file,
            [&progress](std::uint64_t at, std::uint64_t total) {
                if (StopSignals::received() != 0) throw StoppedBySignal();
                progress(at, total);
            },
            budget.get());
    } catch (const StoppedBySignal&) {
        progress.clear();
        service.resolver().stop();
        const auto status = service.status();
        store.close();
        const int signal = StopSignals::received();
        const console::Printer err(stderr);
        err.line(err.styled("Stopped by signal " + std::to_string(signal) + ": ", Style::yellow) +
                 stored_line(status.fights_ingested, status.duplicates_skipped) +
                 "; replay the file again to store the rest.");
        return STOPPED_BY_SIGNAL_STATUS + signal;
    } catch (const std::exception& e) {
        progress.clear();
        service.resolver().stop();
        // Every fight stored before the error is whole.
        const auto status = service.status();
        return failed(out, e, stored_line(status.fights_ingested, status.duplicates_skipped));
    }
    progress.clear();
    service.resolver().stop();
    out.line(format_counter_mapping(result.capture.as_dict(), terminal_width()));
    if (result.capture.cut_short > 0) {
        out.line(out.styled(std::to_string(result.capture.cut_short), Style::yellow) +
                 " packets were cut short when the capture was recorded (its snap length is too small): fights in "
                 "them cannot be read.");
    }
    // A fight stored before without its map (the lookup failed then) gets the map this replay finds.
    out.line(stored_line(result.fights_ingested, result.duplicates_skipped) +
             (result.maps_filled > 0 ? ", " + std::to_string(result.maps_filled) + " maps filled in" : ""));
    // Asked to stop once the file was read: everything is stored; the names can wait for another run.
    if (const int signal = StopSignals::received(); signal != 0) {
        store.close();
        return STOPPED_BY_SIGNAL_STATUS + signal;
    }
    const std::int64_t named = service::resolve_missing(store, nullptr, budget.get());
    if (named > 0) out.line("resolved " + std::to_string(named) + " item names");
    store.close();
    return 0;
}

int dump(const std::filesystem::path& db, std::optional<std::int64_t> fight_id) {
    const console::Printer out;
    if (const auto missing = missing_database(db)) {
        out.line(out.styled(*missing, Style::red));
        return 1;
    }
    storage::Store store(db);
    const auto raw = store.raw_fight(fight_id);
    if (!raw) {
        out.line(out.styled("No such fight.", Style::red));
        return 1;
    }
    if (!raw->raw_payload) {
        out.line(out.styled("This fight predates raw-payload storage; only newer fights can be dumped.", Style::yellow));
        return 1;
    }
    const auto detail = store.fight_detail(raw->id);
    out.line(out.styled("fight " + std::to_string(raw->id), Style::bold) + "  " + std::to_string(raw->raw_payload->size()) +
             " bytes");
    if (detail) {
        for (const auto& f : detail->fighters) {
            out.line(fmt::format("  decoded: {:<20} {:>8} K  {}", console::printable(f.display_name), f.kamas, sniff::format_drops(f.loot)));
        }
    }
    out.line();
    out.line(out.styled("raw structure", Style::bold));
    for (const auto& line : capture::render(*raw->raw_payload)) out.line(console::printable(line));
    store.close();
    return 0;
}

int rebuild(const std::filesystem::path& db, bool drop_unrebuildable) {
    const console::Printer out;
    storage::Store store(db, write_busy_retry());
    std::optional<recognition::RewardsPath> path;
    if (auto stored = store.get_meta(service::PROFILE_KEY); stored && !stored->empty()) {
        try {
            path = recognition::ProtocolProfile::from_json(*stored).rewards_path;
        } catch (const std::exception&) {
            // An unreadable profile gives no path: entries are then read by discovery.
        }
    }
    std::vector<std::int64_t> skipped;
    std::int64_t redecoded = 0;
    // Re-decoding replaces stored fights and --drop-unrebuildable deletes some: a dated copy of the
    // database is taken before the first of those writes (none when nothing is written).
    bool backed_up = false;
    const auto back_up_once = [&store, &backed_up] {
        if (!backed_up) store.backup();
        backed_up = true;
    };
    for (const auto& row : store.stored_fights()) {
        if (!row.raw_payload) {
            skipped.push_back(row.id);
            continue;
        }
        // What the stored fight knows of each player beyond the result: the names and the levels
        // that came from name messages when it was recorded.
        std::map<std::int64_t, recognition::KnownFighter> known;
        std::optional<std::int64_t> map_id;
        if (auto detail = store.fight_detail(row.id)) {
            for (const auto& f : detail->fighters) {
                recognition::KnownFighter& k = known[f.fighter_id];
                if (f.name && !f.name->empty()) k.name = f.name;
                k.level = f.level;
            }
            map_id = detail->map_id;
        }
        const auto match = recognition::detect_fight_result(*row.raw_payload, 0, path);
        if (!match) continue;
        recognition::FightRecord record = recognition::build_fight_record(
            *match, row.source_client, row.flow_label.value_or(""), row.ended_at, *row.raw_payload,
            [&known](std::uint64_t id) {
                const auto it = known.find(recognition::as_signed(id));
                return it == known.end() ? recognition::KnownFighter{} : it->second;
            });
        record.map_id = map_id;
        try {
            back_up_once();
            store.replace_fight(row.id, record);
        } catch (const std::exception& e) {
            return failed(out, e, out.styled(std::to_string(redecoded), Style::green) + " fights re-decoded");
        }
        ++redecoded;
    }
    out.line(out.styled(std::to_string(redecoded), Style::green) + " fights re-decoded");
    // Players stored without a name whose id another fight names (the recorder started after the game):
    // the name is theirs, and so is what was recorded under "#<id>".
    try {
        if (!store.unnamed_players().empty()) {
            back_up_once();
            const auto named = store.adopt_known_names();
            if (!named.empty()) {
                storage::roles::apply_inference(store);
                out.line(out.styled(std::to_string(named.size()), Style::green) +
                         " fights took the names their players were given later");
            }
        }
    } catch (const std::exception& e) {
        return failed(out, e, out.styled(std::to_string(redecoded), Style::green) + " fights re-decoded");
    }
    if (!skipped.empty()) {
        out.line(out.styled(std::to_string(skipped.size()), Style::yellow) +
                 " have no stored bytes and cannot be corrected: " + format_ids(skipped));
        if (drop_unrebuildable) {
            back_up_once();
            const std::int64_t deleted = store.delete_fights(skipped);
            out.line(out.styled("deleted", Style::green) + " " + std::to_string(deleted) + " unrebuildable fights");
        }
    }
    store.close();
    return 0;
}

int dedupe(const std::filesystem::path& db, bool apply) {
    const console::Printer out;
    storage::Store store(db, write_busy_retry());
    // Before deleting, and only when there is something to delete, a dated copy of the database.
    if (apply && !store.remove_duplicate_fights(true).empty()) store.backup();
    const auto ids = store.remove_duplicate_fights(!apply);
    if (ids.empty()) {
        out.line(out.styled("No duplicate fights.", Style::green));
    } else if (apply) {
        out.line(out.styled(std::to_string(ids.size()), Style::green) + " duplicate fights deleted: " + format_ids(ids));
        out.line(std::to_string(store.summary().fights) + " fights remain");
    } else {
        out.line(out.styled(std::to_string(ids.size()), Style::yellow) + " duplicate fights found: " + format_ids(ids));
        out.line("Re-run with " + out.styled("--apply", Style::bold) + " to delete them.");
    }
    store.close();
    return 0;
}

int items_sync(const std::filesystem::path& db) {
    const console::Printer out;
    storage::Store store(db, write_busy_retry());
    const auto missing = store.missing_item_gids();
    if (missing.empty()) {
        out.line("Nothing to resolve.");
        return 0;
    }
    out.line("Resolving " + std::to_string(missing.size()) + " item ids via DofusDB\u2026");
    const std::int64_t resolved = service::resolve_missing(store);
    out.line(out.styled(std::to_string(resolved), Style::green) + " resolved, " +
             std::to_string(store.missing_item_gids().size()) + " still unknown");
    store.close();
    return 0;
}

}  // namespace tallywick::storage_commands
