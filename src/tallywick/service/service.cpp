/*
 * Ties the tracker, the store, the two resolvers and the backlog together and reports to
 * listeners. Captured messages go to the tracker under tracker_mutex_; a finished fight comes back
 * through ingest(), which stores it, adds it to a replay's batch or leaves it to the backlog, and
 * after_stored() counts and announces a stored one. Maps that arrive later are attached through
 * file_backfilled_map(). ingest() holds tracker_mutex_ while it calls methods that take it again,
 * so that mutex must be recursive. status() falls back on the last known figures when the tracker
 * or the store is busy.
 */
#include "tallywick/service/service.h"

#include <chrono>
#include <thread>
#include <cmath>
#include <exception>
#include <algorithm>
#include <set>

#include "tallywick/common/log.h"
#include "tallywick/common/text.h"
#include "tallywick/common/threads.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace tallywick::service {

namespace {

using common::now_s;

std::string in_quotes(const std::string& text) { return fmt::format("'{}'", text); }


}  // namespace

std::string node_name() {
    // Zeroed, and one byte longer than the size passed on, so the name is terminated even when
    // gethostname cuts it short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "local";
    return name;
}

// Each key is written on every call, in this order, with null for a value that is absent, so a
// reader need not test whether a key exists.
nlohmann::ordered_json ServiceStatus::to_json() const {
    nlohmann::ordered_json j;
    j["source_client"] = source_client;
    j["interface"] = interface ? nlohmann::ordered_json(*interface) : nullptr;
    j["capturing"] = capturing;
    j["capture_error"] = capture_error ? nlohmann::ordered_json(*capture_error) : nullptr;
    j["capture_cause"] = capture_cause ? nlohmann::ordered_json(std::string(capture::to_string(*capture_cause))) : nullptr;
    j["capture_interface"] = capture_interface ? nlohmann::ordered_json(*capture_interface) : nullptr;
    j["capture_device"] = capture_device;
    j["storage_error"] = storage_error ? nlohmann::ordered_json(*storage_error) : nullptr;
    j["fights_waiting"] = fights_waiting;
    j["fights_unkept"] = fights_unkept;
    j["database_gone"] = database_gone;
    j["journal_path"] = journal_path ? nlohmann::ordered_json(*journal_path) : nullptr;
    j["errors_logged"] = errors_logged;
    if (capture) {
        // Made an object explicitly, so that no counters at all would still give {} and not the
        // null that stands for no capture.
        nlohmann::ordered_json counters = nlohmann::ordered_json::object();
        for (const auto& [key, value] : capture->as_dict()) counters[key] = value;
        j["capture"] = counters;
    } else {
        j["capture"] = nullptr;
    }
    j["kernel_drops"] = kernel_drops;
    j["uptime_s"] = uptime_s;
    j["fights_ingested"] = fights_ingested;
    j["duplicates_skipped"] = duplicates_skipped;
    j["last_fight_at"] = last_fight_at ? nlohmann::ordered_json(*last_fight_at) : nullptr;
    j["items_resolved"] = items_resolved;
    j["items_pending"] = items_pending;
    j["protocol"] = protocol;
    j["database"] = database;
    j["session_id"] = session_id ? nlohmann::ordered_json(*session_id) : nullptr;
    j["fights"] = fights;
    j["loot_lines"] = loot_lines;
    j["items_known"] = items_known;
    j["sessions"] = sessions;
    return j;
}

// Builds the parts without starting the resolvers' threads; start() does that. The map resolver is
// made before the tracker because the tracker's callbacks use it. An empty source name counts as
// none and is replaced by the host name.
TrackerService::TrackerService(storage::Store& store, std::optional<std::string> iface_, std::optional<std::string> source,
                               std::string bpf_)
    : iface(std::move(iface_)),
      bpf(std::move(bpf_)),
      source_client(source && !source->empty() ? *source : node_name()),
      started_at(now_s()),
      store_(store),
      backlog_(recovery_path(store.path()), fallback_recovery_path(store.path())) {
    if (backlog_.journal_usable(0)) note_database_identity();
    map_resolver_ = std::make_unique<MapResolver>(
        store_, [this](const std::string& token) { adopt_map_token(token); },
        [this](const std::string& token) { forget_map_token(token); });
    tracker_ = std::make_unique<recognition::FightTracker>(
        [this](const recognition::FightRecord& record) { ingest(record); }, source_client,
        [this](const std::string& token, std::int64_t map_id) { map_resolver_->submit(token, map_id); },
        [this](const std::vector<std::int64_t>& ids) {
            // Ids the store has no map for are left out of the answer, so the tracker can tell an
            // unknown map from one known to be no battlefield.
            std::unordered_map<std::int64_t, bool> known;
            for (const auto& [id, info] : store_.get_maps(ids)) known.emplace(id, info.is_battlefield());
            return known;
        },
        [this](const capture::Flow& flow, std::int64_t map_id) { on_backfilled_map(flow, map_id); },
        [this](std::uint64_t actor_id, const std::string& name) { on_name(actor_id, name); });
    restore_profile();
    load_unnamed();
    item_resolver_ = std::make_unique<ItemResolver>(store_, [this](const std::vector<std::int64_t>& gids) {
        publish(ServiceEvent{EventType::items_resolved, std::nullopt, gids});
    });
    // The restored token is in the store already, so the first fight that carries it does not
    // write the profile again.
    last_written_token_ = tracker_->profile().fight_result_token;
    // Gives status() a protocol to show even if the tracker is locked at its first call.
    published_.protocol = tracker_->profile().as_dict();
}

TrackerService::~TrackerService() {
    try {
        stop();
    } catch (...) {
        // Shutting down: nothing can be done about a failure here.
    }
}

void TrackerService::restore_profile() {
    const auto stored = store_.get_meta(PROFILE_KEY);
    if (!stored || stored->empty()) return;
    recognition::ProtocolProfile profile;
    try {
        profile = recognition::ProtocolProfile::from_json(*stored);
    } catch (const std::exception&) {
        log::of<"service">()->warn("Stored protocol profile is unreadable; relearning");
        return;
    }
    // A profile without a fight result token is not taken over, whatever else it holds, and the
    // tracker keeps the one it started with.
    if (!profile.fight_result_token) return;
    std::lock_guard lock(tracker_mutex_);
    tracker_->profile() = profile;
    log::of<"service">()->info("Restored protocol profile: token={}", in_quotes(*profile.fight_result_token));
}

// The profile is turned into text under the lock and written after it is released, so a slow store
// does not hold up the capture thread, which needs the same lock for each message.
void TrackerService::write_profile() {
    std::string json;
    {
        std::lock_guard lock(tracker_mutex_);
        json = tracker_->profile().to_json();
    }
    store_.set_meta(PROFILE_KEY, json);
}

// The token is noted only after set_meta has returned: if the write throws, last_written_token_
// keeps its old value and the next fight tries again.
void TrackerService::save_profile_if_new_token() {
    std::lock_guard lock(tracker_mutex_);
    const auto& token = tracker_->profile().fight_result_token;
    if (!token || token == last_written_token_) return;
    store_.set_meta(PROFILE_KEY, tracker_->profile().to_json());
    last_written_token_ = token;
}


void TrackerService::start() {
    // Before anything can keep the store busy, so that status() has figures to show from the start.
    publish_figures();
    name_from_history();
    item_resolver_->start();
    map_resolver_->start();
    backlog_.open();
    start_storing();
}

// The order matters: capture ends first so that no new fights come in, then the storing thread is
// joined so that nobody else works on the backlog, then what is left gets a last try. The
// resolvers stop last because fights stored here still submit their item ids.
void TrackerService::stop() {
    stop_capture();
    {
        std::lock_guard lock(storing_mutex_);
        // The thread borrows this service: it is waited for, however long its store call takes.
        storing_.request_stop();
        storing_.join();
        storing_ = common::NamedThread();
    }
    {
        std::lock_guard lock(capture_mutex_);
        retired_capture_.reset();
    }
    const bool gone = check_database_file();
    if (gone && !backlog_.run_journaled()) keep_run_in_journal();
    // What waits is in the journal already (written as it began to wait), so a shutdown cut short (the
    // window's forced exit, a SIGKILL) loses nothing; only what no file took is tried here.
    Backlog::Left drained = backlog_.drain();
    std::deque<WaitingFight>& left = drained.fights;
    const std::deque<WaitingMap>& maps_left = drained.maps;
    // The last try: never into a database file that is no longer the one at the path.
    if (!gone) {
        recover_file();
        for (const auto& map : maps_left) {
            // Each map has its own try, so one that fails is logged and the next ones still get
            // their turn.
            try {
                apply_map(map);
            } catch (...) {
                log_error(fmt::format("map {} of fight {} could not be stored nor kept in a file; it is lost", map.map_id,
                                      map.fight_id));
            }
        }
    }
    // Names are not journaled: the rows they name stay unnamed and take the name the next time the
    // traffic gives it, or at the next start when another fight holds it.
    if (!gone) {
        try {
            if (!store_waiting_names()) log::of<"service">()->warn("Names learned for stored fights could not be written; they come again with the traffic");
        } catch (...) {
            log_error("could not write the names learned for stored fights");
        }
    }
    while (!left.empty()) {
        try {
            // Thrown into the handler below, so that with the file gone the fights left are logged
            // as lost in the same way as after a failed write.
            if (gone) throw std::runtime_error("the database file is gone");
            // The false skips the refresh of the roles. A fight leaves the queue only after this
            // line, so the handler's count includes the one that failed: of five left with the
            // third failing, three are logged as lost.
            after_stored(left.front().record, store_waiting_fight(left.front()), false);
            left.pop_front();
        } catch (...) {
            ++errors_logged_;
            log::of<"service">()->error("{} fights could not be stored nor kept in a file; they are lost: {}", left.size(),
                            common::describe_current_exception());
            for (const auto& f : left) log::of<"service">()->error("lost fight: {}", f.line);
            break;
        }
    }
    item_resolver_->stop();
    map_resolver_->stop();
}

void TrackerService::set_max_waiting_fights(std::size_t count) { backlog_.set_max_waiting(count); }

// Does nothing while a capture is held. The new capture stays in a local until it has started, so
// a failure leaves capture_ empty and the call can be repeated; the error is kept for status() and
// also thrown to the caller.
void TrackerService::start_capture() {
    std::lock_guard lock(capture_mutex_);
    if (capture_) return;
    // A capture that was stopped from its own thread is released here, unless this call runs on
    // that very thread, which cannot outlive its own object.
    if (retired_capture_ && !retired_capture_->on_capture_thread()) retired_capture_.reset();
    auto live = std::make_unique<capture::LiveCapture>(
        [this](const capture::CapturedMessage& message) {
            // A message that throws is counted and logged, and the exception goes no further, so
            // capture carries on with the next one.
            try {
                std::lock_guard tracker_lock(tracker_mutex_);
                tracker_->handle(message);
            } catch (...) {
                log_error(fmt::format("Could not handle a {} message from {}; it is skipped", in_quotes(std::string(message.envelope.name())),
                                      message.flow.label()));
            }
        },
        iface, bpf);
    try {
        live->start();
    } catch (const capture::CaptureError& e) {
        capture_error_ = e.what();
        capture_cause_ = e.cause();
        capture_device_ = e.device();
        log::of<"service">()->error("Could not start capture: {}", e.what());
        throw;
    } catch (const std::exception& e) {
        capture_error_ = e.what();
        // Other exceptions carry neither a cause nor a device, so the device of an earlier attempt
        // is cleared rather than shown with this error.
        capture_cause_ = capture::CaptureCause::other;
        capture_device_.clear();
        log::of<"service">()->error("Could not start capture: {}", e.what());
        throw;
    }
    // A successful start wipes the error of an earlier failed one, so status() no longer reports
    // it.
    capture_error_.reset();
    capture_cause_.reset();
    capture_iface_ = iface;
    capture_device_ = live->active_interface();
    capture_ = std::move(live);
    start_storing();
}

void TrackerService::stop_capture() {
    std::unique_ptr<capture::LiveCapture> live;
    {
        std::lock_guard lock(capture_mutex_);
        // Taken out under the lock but stopped outside it: a listener on the capture thread that
        // calls status() needs capture_mutex_ and must be able to get it while the stop is under
        // way. A second caller finds nothing and returns.
        live = std::move(capture_);
    }
    if (!live) return;
    live->stop();
    if (live->on_capture_thread()) {
        // A listener stopped capture: the thread is inside this object and ends after the current
        // packet, so the object lives on until another thread can let it go.
        std::lock_guard lock(capture_mutex_);
        retired_capture_ = std::move(live);
    }
}

// Call it from inside a catch block: the text logged after the message describes the exception
// being handled.
void TrackerService::log_error(const std::string& what) {
    ++errors_logged_;
    log::of<"service">()->error("{}\n{}", what, common::describe_current_exception());
}

bool TrackerService::holds_capture() {
    std::lock_guard lock(capture_mutex_);
    return capture_ != nullptr;
}

// Sends a finished fight down one of four ways: into the replay's batch, into the journal when the
// database file is gone, behind fights that already wait, or straight into the store. An exception
// from add_fight in the last case hands the record to hold_back() instead of losing it.
void TrackerService::ingest(const recognition::FightRecord& record) {
    std::lock_guard lock(tracker_mutex_);
    // Before it is stored or waits: a name that comes meanwhile must find it.
    note_unnamed(record);
    if (replaying_now()) {
        // A replay stores its fights in batches (close_replay_batch): the first fight opens one.
        if (!replay_batch_) {
            replay_batch_ = std::make_unique<storage::Store::WriteBatch>(store_);
            replay_batch_opened_ = std::chrono::steady_clock::now();
        }
        // Nothing is caught on this path: in a replay a store failure goes to the caller and the
        // fight is not held back.
        save_profile_if_new_token();
        stored_here(record, store_.add_fight(record));
        return;
    }
    try {
        // A profile that cannot be written must not cost the fight, so an SQLite error here is
        // only logged.
        save_profile_if_new_token();
    } catch (const storage::SqliteError& e) {
        log::of<"service">()->warn("Could not save the protocol profile; trying again with the next fight: {}", e.what());
    }
    if (check_database_file()) {
        // Nothing more goes into a file that is no longer the one at the path: the journal keeps it.
        note_waiting_opener(record, backlog_.keep({record, std::nullopt}));
        return;
    }
    if (wait_behind_others(record)) return;
    std::optional<std::int64_t> id;
    // The try covers add_fight alone. If it also covered stored_here(), a failure after the fight
    // was stored would hold back a fight that is already in the database.
    try {
        id = store_.add_fight(record);
    } catch (...) {
        hold_back(record);
        return;
    }
    stored_here(record, id);
}

void TrackerService::stored_here(const recognition::FightRecord& record, std::optional<std::int64_t> id) {
    // Done for a duplicate too, whose id is empty: the stored copy may still lack the map that
    // this flow brings next.
    note_backfill_opener(record, id);
    if (id) backlog_.note_stored(record.ended_at);
    // A replay infers the roles once for its batch, before the batch commits.
    if (replaying_now() && id) roles_stale_ = true;
    after_stored(record, id, !replaying_now());
}

// An empty id means the store already had the fight: it is counted as a duplicate and nothing else
// happens. For a new one the roles are refreshed before the fight is read back, and a failure in
// either step is logged without undoing the storing.
void TrackerService::after_stored(const recognition::FightRecord& record, std::optional<std::int64_t> id, bool refresh) {
    if (!id) {
        ++duplicates_skipped_;
        return;
    }
    ++fights_ingested_;
    if (database_identity_) backlog_.note_stored_this_run(*id);
    item_resolver_->submit(record.item_ids());
    if (refresh) {
        try {
            refresh_roles();
        } catch (...) {
            log_error("could not refresh roles; the ledger may be stale");
        }
    }
    {
        // Read back only for someone to tell (a replay from the command line has no one).
        std::lock_guard lock(listeners_mutex_);
        // The lock ends with this block, before the store is read and before publish(), which
        // takes the same mutex.
        if (listeners_.empty()) return;
    }
    std::optional<storage::FightDetail> detail;
    try {
        detail = store_.fight_detail(*id);
    } catch (...) {
        // The fight is stored; only its announcement is lost.
        log_error(fmt::format("could not read fight {} back to announce it", *id));
    }
    if (detail) publish(ServiceEvent{EventType::fight, std::move(detail), {}});
}

// Remembers which stored fight a map arriving later on this flow belongs to: the new row, or for a
// duplicate the copy already stored, flagged as stored before. With neither, the window is closed
// so that the map is not filed under an earlier fight of the same flow.
void TrackerService::note_backfill_opener(const recognition::FightRecord& record, std::optional<std::int64_t> new_id) {
    std::lock_guard lock(tracker_mutex_);
    const auto target = new_id ? new_id : store_.stored_copy(record);
    if (target) {
        backfill_.open(record.flow_label, record.ended_at, BackfillOpener{*target, !new_id});
    } else {
        backfill_.close(record.flow_label);
    }
}

std::size_t TrackerService::backfill_windows() { return backfill_.size(); }

// Returns the fight's id only when a stored row was changed now, which is what on_backfilled_map()
// announces. It gives nothing when no window is open, when the fight or the map has to wait, or
// when an older fight had its map already. Taking the window uses it up, so a second map on the
// flow finds none.
std::optional<std::int64_t> TrackerService::file_backfilled_map(const std::string& flow_label, std::int64_t map_id) {
    std::lock_guard lock(tracker_mutex_);
    const auto taken = backfill_.take(flow_label);  // the tracker closes the window with this map
    if (!taken) return std::nullopt;
    const BackfillOpener opener = *taken;
    if (opener.waiting != 0) {
        // Not stored yet: it will be, with its map.
        backlog_.give_map(opener.waiting, map_id);
        return std::nullopt;
    }
    if (backlog_.database_gone()) return std::nullopt;
    try {
        // A fight new in this run gets the map set outright. A copy stored before has it filled in
        // only where it is missing, and only that case reaches maps_filled_ below.
        if (!opener.stored_before) {
            store_.set_fight_map(opener.fight_id, map_id);
            return opener.fight_id;
        }
        if (!store_.set_missing_fight_map(opener.fight_id, map_id)) return std::nullopt;
    } catch (const storage::SqliteError& e) {
        // Only an unavailable database is worth waiting for; other errors, and those during a
        // replay, go to the caller.
        if (replaying_now() || !database_unavailable(e)) throw;
        // The window is closed by this map all the same: it waits, as the fights do.
        log::of<"service">()->warn("Could not attach map {} to fight {}; it waits and is tried again: {}", map_id, opener.fight_id,
                       e.what());
        backlog_.hold_back_map(WaitingMap{opener.fight_id, opener.ended_at, map_id, !opener.stored_before, {}, -1}, e.what());
        return std::nullopt;
    }
    ++maps_filled_;
    return opener.fight_id;
}

void TrackerService::on_backfilled_map(const capture::Flow& flow, std::int64_t map_id) {
    std::lock_guard lock(tracker_mutex_);
    const auto fight_id = file_backfilled_map(flow.label(), map_id);
    if (!fight_id) return;
    // So that the map's position is looked up. Without a token there is nothing the resolver could
    // confirm, and an empty token must never be adopted.
    if (const auto& token = tracker_->profile().map_token) map_resolver_->submit(*token, map_id);
    // The fight is read again after the change, so listeners get it with its map; if it cannot be
    // found, nothing is announced.
    if (auto detail = store_.fight_detail(*fight_id)) publish(ServiceEvent{EventType::fight_updated, std::move(detail), {}});
}

// Runs on the map resolver's thread. The lock is released before write_profile(), which takes it
// for itself and writes without it.
void TrackerService::adopt_map_token(const std::string& token) {
    {
        std::lock_guard lock(tracker_mutex_);
        tracker_->adopt_map_token(token);
    }
    write_profile();
}

void TrackerService::forget_map_token(const std::string& token) {
    {
        std::lock_guard lock(tracker_mutex_);
        // The tracker may hold another token by the time the resolver gives this one up; then the
        // newer one stays and nothing is written.
        if (tracker_->profile().map_token != token) return;
        tracker_->profile().map_token.reset();
    }
    write_profile();
}

std::map<std::string, storage::roles::Inference> TrackerService::refresh_roles() {
    return storage::roles::apply_inference(store_);
}

ListenerId TrackerService::add_listener(Listener listener) {
    std::lock_guard lock(listeners_mutex_);
    // Ids count up and are not handed out again, so an old id cannot remove a later listener.
    const ListenerId id = next_listener_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

// An unknown id changes nothing. A publish() already under way works on its own copy, so it may
// still call the listener after this returns.
void TrackerService::remove_listener(ListenerId id) {
    std::lock_guard lock(listeners_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (it->first == id) {
            listeners_.erase(it);
            return;
        }
    }
}

// Calls a copy of the list with listeners_mutex_ free, so a listener may add or remove listeners
// itself. One that throws is logged and the next ones are still called, in the order they were
// added.
void TrackerService::publish(const ServiceEvent& event) {
    std::vector<std::pair<ListenerId, Listener>> copy;
    {
        std::lock_guard lock(listeners_mutex_);
        copy = listeners_;
    }
    for (const auto& [id, listener] : copy) {
        try {
            listener(event);
        } catch (...) {
            log_error(fmt::format("listener failed on {} event", in_quotes(std::string(to_string(event.type)))));
        }
    }
}

// Refreshes what can be had without waiting and returns the last known state of the rest. If the
// tracker is busy, the protocol stays as it was; if the store is busy, its figures do, so status()
// does not hang on a long write.
TrackerService::Published TrackerService::publish_figures() {
    std::optional<nlohmann::ordered_json> protocol;
    {
        std::unique_lock tracker(tracker_mutex_, std::try_to_lock);
        if (tracker.owns_lock()) protocol = tracker_->profile().as_dict();
    }
    std::optional<StoreFigures> figures;
    store_.read_if_free([this, &figures] {
        // Filled only when the store runs this function; otherwise the optional stays empty and
        // the older figures are kept below.
        figures.emplace();
        figures->items_pending = static_cast<std::int64_t>(store_.missing_item_gids().size());
        figures->session_id = store_.current_session_id();
        figures->summary = store_.summary();
    });
    std::lock_guard lock(published_mutex_);
    if (protocol) published_.protocol = std::move(*protocol);
    if (figures) published_.store = *figures;
    return published_;
}

// Gathers each group of figures under its own lock, one after another, so no lock is held for the
// whole call and the groups may differ by a moment.
ServiceStatus TrackerService::status() {
    ServiceStatus s;
    s.source_client = source_client;
    s.interface = iface;
    {
        std::lock_guard lock(capture_mutex_);
        s.capturing = capture_ && capture_->running();
        s.capture_error = capture_error_;
        s.capture_cause = capture_cause_;
        s.capture_device = capture_device_;
        // Interface and counters are given only while a capture is held; the last error and device
        // are reported without one too.
        if (capture_) s.capture_interface = capture_iface_;
        if (capture_) {
            s.capture = capture_->stats();
            s.kernel_drops = capture_->kernel_drops();
        }
    }
    s.uptime_s = static_cast<std::int64_t>(std::floor(now_s() - started_at));
    s.fights_ingested = fights_ingested_.load();
    s.duplicates_skipped = duplicates_skipped_.load();
    s.database_gone = check_database_file();
    {
        Backlog::Figures backlog = backlog_.figures();
        s.last_fight_at = backlog.last_fight_at;
        s.storage_error = std::move(backlog.storage_error);
        s.fights_waiting = backlog.fights_waiting;
        s.fights_unkept = backlog.fights_unkept;
        s.journal_path = std::move(backlog.journal_path);
    }
    s.errors_logged = errors_logged_.load();
    s.items_resolved = item_resolver_->resolved();
    s.database = store_.path().string();
    Published figures = publish_figures();
    s.protocol = std::move(figures.protocol);
    s.items_pending = figures.store.items_pending;
    s.session_id = figures.store.session_id;
    s.fights = figures.store.summary.fights;
    s.loot_lines = figures.store.summary.loot_lines;
    s.items_known = figures.store.summary.items_known;
    s.sessions = figures.store.summary.sessions;
    return s;
}

}  // namespace tallywick::service
