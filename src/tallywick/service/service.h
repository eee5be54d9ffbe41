// The tracker service: the one object below the user interface.
//
// It wires live capture or a capture file to the fight tracker, stores each finished fight, keeps the
// learned protocol profile across runs (meta "protocol_profile"), feeds the item name resolver and the
// map resolver, re-infers character roles after every fight, and hands a plain event to every listener.
// The window and the console command `replay` share it; it knows nothing of any window toolkit.
//
// Threads: the capture thread (or the caller of replay) enters through the tracker, which calls ingest
// once per finished fight; the resolver threads call back with adopted or forgotten map tokens and
// with named items; the owner's thread reads status and starts or stops capture. The tracker is not
// thread-safe, so every call into it and every read of its profile holds tracker_mutex_ (re-entrant:
// ingest runs inside the tracker's handle). Lock order: tracker_mutex_ is always taken before the
// backlog's lock (Backlog, backlog.h, which owns it: nothing outside takes it) and before the store's.
// The backlog's lock is held only inside a Backlog call, never across a store call, and nothing but the
// journals' files and the log is used under it. The back-fill windows (BackfillWindows), the listeners,
// the unnamed ids and the published figures each have a leaf lock, under which nothing else is taken;
// the backlog's lock and a leaf lock are never held together.
//
// A live capture survives its own failures: a fight the database refuses waits in memory (and past
// MAX_WAITING_FIGHTS in the recovery file, backlog.h) while the "fight-store" thread retries it with
// back-off, so capture goes on and status() shows the storage error until the fights are in. Whatever
// else the tracker, the store or a listener throws on the capture thread is logged with its trace,
// counted (errors_logged) and survived. A replay, run by a user who sees its outcome, still ends on
// the first database error.
//
// Usage:
//     storage::Store store(path);
//     service::TrackerService service(store);
//     auto id = service.add_listener([](const service::ServiceEvent& e) { ... });
//     service.start();            // the resolvers
//     service.start_capture();    // throws capture::CaptureError when it cannot start
//     ...
//     service.stop();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/capture/capture.h"
#include "tallywick/common/threads.h"
#include "tallywick/recognition/fight_tracker.h"
#include "tallywick/service/backfill.h"
#include "tallywick/service/backlog.h"
#include "tallywick/service/dofusdb.h"
#include "tallywick/service/items.h"
#include "tallywick/service/maps.h"
#include "tallywick/storage/roles.h"
#include "tallywick/storage/store.h"

namespace tallywick::service {

inline constexpr const char* PROFILE_KEY = "protocol_profile";
// A replay stores its fights in batches committed at least this often (and at its end), so that
// another recorder waiting for the write lock never reaches its busy time-out.
inline constexpr double REPLAY_COMMIT_EVERY_S = 1.0;
// What the DofusDB lookups of one replay may lose all together to an API that does not answer usefully
// (hangs, drips, errors) before the rest are skipped: the fights never wait on DofusDB for long.
inline constexpr std::chrono::milliseconds REPLAY_LOOKUP_BUDGET{5000};

// What happened: a new fight, a stored fight that changed (a map, a name), item names learned.
enum class EventType { fight, fight_updated, items_resolved };
// "fight", "fight_updated" or "items_resolved", as the log names an event.
constexpr std::string_view to_string(EventType type) {
    switch (type) {
        case EventType::fight: return "fight";
        case EventType::fight_updated: return "fight_updated";
        case EventType::items_resolved: return "items_resolved";
    }
    return "fight";
}

// One event for the listeners: a fight and an updated fight carry the fight's detail, resolved items
// the ids that just got a name.
struct ServiceEvent {
    EventType type = EventType::fight;
    std::optional<storage::FightDetail> fight;
    std::vector<std::int64_t> gids;
};

using Listener = std::function<void(const ServiceEvent&)>;
using ListenerId = std::uint64_t;

struct ServiceStatus {
    std::string source_client;
    std::optional<std::string> interface;
    bool capturing = false;
    std::optional<std::string> capture_error;
    // Why the last start failed (with capture_error).
    std::optional<capture::CaptureCause> capture_cause;
    // The interface the held capture was started with (absent: the automatic choice). `interface`
    // is what the next start takes, which the settings may have changed since.
    std::optional<std::string> capture_interface;
    // The device the held capture opened, or the one the last failed start tried; empty when none.
    std::string capture_device;
    // Why fights are waiting to be stored (the database refused them); absent once they all are. Shown
    // while capture goes on, unlike capture_error.
    std::optional<std::string> storage_error;
    // Fights refused by the database so far and not stored yet (in memory and in the recovery file).
    std::int64_t fights_waiting = 0;
    // Of those, the ones no file could take (the disk is full and so is the fallback): lost if the
    // process ends now.
    std::int64_t fights_unkept = 0;
    // The database file was deleted or replaced while open: this run's fights and every later one go
    // to the journal (journal_path), and the next start makes a new database that takes them in.
    bool database_gone = false;
    // Where the waiting fights are kept, when they are (the fallback once the first file failed).
    std::optional<std::string> journal_path;
    // Failures of the tracker, the store or a listener that were logged with their trace and survived.
    std::int64_t errors_logged = 0;
    std::optional<capture::CaptureStats> capture;
    // Packets the system dropped before the capture could read them.
    std::uint64_t kernel_drops = 0;
    std::int64_t uptime_s = 0;
    std::int64_t fights_ingested = 0;
    std::int64_t duplicates_skipped = 0;
    std::optional<double> last_fight_at;
    std::int64_t items_resolved = 0;
    std::int64_t items_pending = 0;
    nlohmann::ordered_json protocol;
    std::string database;
    std::optional<std::int64_t> session_id;
    std::int64_t fights = 0, loot_lines = 0, items_known = 0, sessions = 0;

    nlohmann::ordered_json to_json() const;
};

struct ReplayResult {
    capture::CaptureStats capture;
    std::int64_t fights_ingested = 0;
    std::int64_t duplicates_skipped = 0;
    // Fights stored earlier without a map that this replay gave one.
    std::int64_t maps_filled = 0;
};

// The machine's network node name, "local" when there is none.
std::string node_name();

class TrackerService {
public:
    explicit TrackerService(storage::Store& store, std::optional<std::string> iface = std::nullopt,
                            std::optional<std::string> source = std::nullopt,
                            std::string bpf = std::string(capture::DEFAULT_BPF));
    ~TrackerService();
    TrackerService(const TrackerService&) = delete;
    TrackerService& operator=(const TrackerService&) = delete;

    // Starts the resolvers and the fight-store thread, which first stores what the recovery file
    // holds.
    void start();
    // Stops capture and the workers. Fights still waiting are written to the recovery file, then
    // tried once more.
    void stop();
    void start_capture();
    // Also from the capture thread itself (a listener): the capture then ends after the current packet.
    void stop_capture();
    // Whether a live capture is held, running or stopped by itself (stop_capture closes it).
    bool holds_capture();
    void ingest(const recognition::FightRecord& record);
    // The pre-scan's lookups count against `budget`; without one, against a REPLAY_LOOKUP_BUDGET of
    // their own. A capture that can be read only once (a pipe) is ingested without the pre-scan.
    ReplayResult replay(capture::CaptureFile& file, const capture::ReplayProgress& progress = {},
                        dofusdb::LookupBudget* budget = nullptr);
    ReplayResult replay(const std::string& path, const capture::ReplayProgress& progress = {},
                        dofusdb::LookupBudget* budget = nullptr);
    std::map<std::string, storage::roles::Inference> refresh_roles();

    ListenerId add_listener(Listener listener);
    void remove_listener(ListenerId id);
    void publish(const ServiceEvent& event);

    // Answers at once: where the tracker or the store is busy (a fight waiting out another process's
    // write lock holds both for seconds), their part is what they showed last.
    ServiceStatus status();

    // Fights kept in memory before the recovery file takes the next ones (MAX_WAITING_FIGHTS).
    void set_max_waiting_fights(std::size_t count);
    // The room the journal reserves ahead (JOURNAL_RESERVE_BYTES); takes effect at the next reservation.
    void set_journal_reserve(std::uintmax_t bytes);
    // The waiting fights that no file could take, as recovery-file lines, after one more try to write
    // them: what a window must not close on without asking.
    std::vector<std::string> unkept_fights();
    // Whether the database file is still the one open (checked now); false once it was deleted or
    // replaced.
    bool database_present();
    // Connections whose map back-fill window is still remembered.
    std::size_t backfill_windows();

    storage::Store& store() noexcept { return store_; }
    ItemResolver& resolver() noexcept { return *item_resolver_; }
    MapResolver& map_resolver() noexcept { return *map_resolver_; }
    // Runs `fn` with the tracker held: the only way to use it from outside.
    template <class F>
    decltype(auto) with_tracker(F&& fn) {
        std::lock_guard lock(tracker_mutex_);
        return fn(*tracker_);
    }

    std::optional<std::string> iface;
    std::string bpf;
    const std::string source_client;
    const double started_at;

private:
    void restore_profile();
    void save_profile_if_new_token();
    void write_profile();
    // The tracker reports the map a connection returned to after a fight: file it, tell the resolver,
    // publish the change.
    void on_backfilled_map(const capture::Flow& flow, std::int64_t map_id);
    // Which fight a map back-filled on a connection belongs to, and attaching it there. The one rule:
    // the fight that opened the back-fill window on that same connection; its new row, or, when it was
    // refused as already stored, the stored copy if that copy has no map yet (so that a later replay
    // repairs what a failed lookup left out without overwriting a map). A fight of another connection
    // is never touched. Returns the fight that received the map, absent when none did.
    std::optional<std::int64_t> file_backfilled_map(const std::string& flow_label, std::int64_t map_id);
    // Remembers, per connection, the fight that just opened its back-fill window (see above).
    void note_backfill_opener(const recognition::FightRecord& record, std::optional<std::int64_t> new_id);
    void adopt_map_token(const std::string& token);
    void forget_map_token(const std::string& token);
    // A replay's batch: opened by the first fight stored, closed (roles inferred, then committed) at
    // least every REPLAY_COMMIT_EVERY_S and at the end. Under tracker_mutex_.
    void close_replay_batch();
    void prescan_maps(capture::CaptureFile& file, dofusdb::LookupBudget& budget);
    // Takes over the fight-result layout that the pre-scan of a file learned, and stores it.
    void adopt_scanned_layout(const recognition::ProtocolProfile& scanned);

    // A fight stored as it arrived (live or replayed): the map announced next is its map.
    void stored_here(const recognition::FightRecord& record, std::optional<std::int64_t> id);
    // The steps after add_fight; `id` absent for a fight already stored.
    void after_stored(const recognition::FightRecord& record, std::optional<std::int64_t> id, bool refresh);
    // A fight arrived while others wait: it joins them. False when nothing waits.
    bool wait_behind_others(const recognition::FightRecord& record);
    // add_fight failed with the exception being handled: the fight waits, or when only this fight is
    // at fault, goes to the recovery file.
    void hold_back(const recognition::FightRecord& record);
    // The fight that now has the connection's back-fill window is a waiting one (`number`), or one
    // whose line went to the file (0).
    void note_waiting_opener(const recognition::FightRecord& record, std::uint64_t number);
    // The fight-store thread is done with the front fight: stored (`id`; absent when already stored)
    // or set aside to the file. The backlog lets it go, then the connection's back-fill window, if it
    // waited for it, names its row. Returns the map the fight received meanwhile.
    std::optional<std::int64_t> settle_front(const WaitingFight& front, std::optional<std::int64_t> id, bool set_aside);
    // The fight-store thread's work once the database file is gone: this run's fights into the journal.
    void keep_run_in_journal();
    // Notes the identity (device and inode) of the database file now at the path.
    void note_database_identity();
    // Whether the database file at the path is gone or another one; notes it the first time.
    bool check_database_file();
    // Tries the waiting maps; false when the database still refuses.
    bool store_waiting_maps();
    bool apply_map(const WaitingMap& map);
    void start_storing();
    void store_waiting(std::stop_token stop);
    // Tries the front fight; the backlog's next task.
    Backlog::Task store_front(const WaitingFight& front, std::stop_token stop);
    // Stores what the recovery file holds until the database refuses; the rest stays in the file.
    // False when the database refused.
    bool recover_file();
    bool recover_journal(int index);
    std::optional<std::int64_t> store_waiting_fight(const WaitingFight& fight);
    void log_error(const std::string& what);

    // Whether this thread is replaying a file.
    static bool replaying_now() noexcept;
    // Loads the ids that wait for a name (at construction).
    void load_unnamed();
    // Names the stored rows whose names other stored fights hold (at start).
    void name_from_history();
    // Remembers the ids of the record's players that have no name.
    void note_unnamed(const recognition::FightRecord& record);
    // The tracker's table took a name: the stored rows of that id take it now, or once the fights
    // waiting ahead of them are in.
    void on_name(std::uint64_t actor_id, const std::string& name);
    // Writes the name, re-infers roles and announces each fight that changed; false when the database
    // refused (the name then waits).
    bool apply_name(const LearnedName& learned);
    // Tries the waiting names in order; false when the database still refuses.
    bool store_waiting_names();
    // Announces each fight again, as it now reads.
    void announce_changed(const std::vector<std::int64_t>& fight_ids);
    // Reads the profile and the store's figures into published_ where neither is busy now, and
    // returns what published_ then holds.
    struct StoreFigures {
        std::int64_t items_pending = 0;
        std::optional<std::int64_t> session_id;
        storage::Summary summary;
    };
    struct Published {
        nlohmann::ordered_json protocol;
        StoreFigures store;
    };
    Published publish_figures();

    storage::Store& store_;
    std::recursive_mutex tracker_mutex_;
    std::unique_ptr<MapResolver> map_resolver_;
    std::unique_ptr<recognition::FightTracker> tracker_;
    std::unique_ptr<ItemResolver> item_resolver_;

    std::mutex capture_mutex_;
    std::unique_ptr<capture::LiveCapture> capture_;
    // A capture stopped from its own thread, destroyed later from another one.
    std::unique_ptr<capture::LiveCapture> retired_capture_;
    std::optional<std::string> capture_error_;
    std::optional<capture::CaptureCause> capture_cause_;
    std::optional<std::string> capture_iface_;
    std::string capture_device_;

    std::atomic<std::int64_t> fights_ingested_{0};
    std::atomic<std::int64_t> duplicates_skipped_{0};
    std::atomic<std::int64_t> errors_logged_{0};
    std::atomic<std::int64_t> maps_filled_{0};
    // Per connection, the fight whose back-fill window is open. Changed under tracker_mutex_, so that
    // a window and the fight it names change together.
    BackfillWindows backfill_;
    // The replay's open batch (none outside a replay); under tracker_mutex_.
    std::unique_ptr<storage::Store::WriteBatch> replay_batch_;
    std::chrono::steady_clock::time_point replay_batch_opened_;
    bool roles_stale_ = false;
    std::optional<std::string> last_written_token_;

    // The backlog of fights, maps and names the database refused, with its journals. Its lock is never
    // held across a store call, so status() and the capture thread never wait on a retry.
    Backlog backlog_;
    // The database file's identity when opened (device and inode); the path is checked against it. Set
    // at construction only.
    std::optional<std::pair<std::uintmax_t, std::uintmax_t>> database_identity_;
    std::mutex storing_mutex_;                   // start and stop of the fight-store thread
    common::NamedThread storing_;

    // What status() shows of the tracker and the store when another thread is inside either: a fight
    // waiting out another process's write lock holds both for seconds, and status() must not wait.
    std::mutex published_mutex_;
    Published published_;

    // Fighter ids of this source with stored (or waiting) player rows without a name. A leaf lock.
    std::mutex unnamed_mutex_;
    std::unordered_set<std::int64_t> unnamed_ids_;

    std::mutex listeners_mutex_;
    std::vector<std::pair<ListenerId, Listener>> listeners_;
    ListenerId next_listener_ = 1;
};

}  // namespace tallywick::service
