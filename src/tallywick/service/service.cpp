#include "tallywick/service/service.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <algorithm>
#include <set>

#include "tallywick/common/log.h"
#include "tallywick/common/threads.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace tallywick::service {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("service");
    return instance;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string in_quotes(const std::string& text) { return fmt::format("'{}'", text); }

}  // namespace

std::string node_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "local";
    return name;
}

nlohmann::ordered_json ServiceStatus::to_json() const {
    nlohmann::ordered_json j;
    j["source_client"] = source_client;
    j["interface"] = interface ? nlohmann::ordered_json(*interface) : nullptr;
    j["capturing"] = capturing;
    j["capture_error"] = capture_error ? nlohmann::ordered_json(*capture_error) : nullptr;
    j["storage_error"] = storage_error ? nlohmann::ordered_json(*storage_error) : nullptr;
    if (capture) {
        nlohmann::ordered_json counters = nlohmann::ordered_json::object();
        for (const auto& [key, value] : capture->as_dict()) counters[key] = value;
        j["capture"] = counters;
    } else {
        j["capture"] = nullptr;
    }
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

TrackerService::TrackerService(storage::Store& store, std::optional<std::string> iface_, std::optional<std::string> source,
                               std::string bpf_)
    : iface(std::move(iface_)),
      bpf(std::move(bpf_)),
      source_client(source && !source->empty() ? *source : node_name()),
      started_at(now_s()),
      store_(store) {
    map_resolver_ = std::make_unique<MapResolver>(
        store_, [this](const std::string& token) { adopt_map_token(token); },
        [this](const std::string& token) { forget_map_token(token); });
    tracker_ = std::make_unique<recognition::FightTracker>(
        [this](const recognition::FightRecord& record) { ingest(record); }, source_client,
        [this](const std::string& token, std::int64_t map_id) { map_resolver_->submit(token, map_id); },
        [this](const std::vector<std::int64_t>& ids) {
            std::unordered_map<std::int64_t, bool> known;
            for (const auto& [id, info] : store_.get_maps(ids)) known.emplace(id, info.is_battlefield());
            return known;
        },
        [this](const capture::Flow& flow, std::int64_t map_id) { on_backfilled_map(flow, map_id); });
    restore_profile();
    item_resolver_ = std::make_unique<ItemResolver>(store_, [this](const std::vector<std::int64_t>& gids) {
        publish(ServiceEvent{"items_resolved", std::nullopt, gids});
    });
    last_written_token_ = tracker_->profile().fight_result_token;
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
        logger()->warn("Stored protocol profile is unreadable; relearning");
        return;
    }
    if (!profile.fight_result_token) return;
    std::lock_guard lock(tracker_mutex_);
    tracker_->profile() = profile;
    logger()->info("Restored protocol profile: token={}", in_quotes(*profile.fight_result_token));
}

void TrackerService::write_profile() {
    std::string json;
    {
        std::lock_guard lock(tracker_mutex_);
        json = tracker_->profile().to_json();
    }
    store_.set_meta(PROFILE_KEY, json);
}

void TrackerService::save_profile_if_new_token() {
    std::lock_guard lock(tracker_mutex_);
    const auto& token = tracker_->profile().fight_result_token;
    if (!token || token == last_written_token_) return;
    store_.set_meta(PROFILE_KEY, tracker_->profile().to_json());
    last_written_token_ = token;
}

void TrackerService::start() {
    item_resolver_->start();
    map_resolver_->start();
}

void TrackerService::stop() {
    stop_capture();
    item_resolver_->stop();
    map_resolver_->stop();
}

void TrackerService::start_capture() {
    std::lock_guard lock(capture_mutex_);
    if (capture_) return;
    auto live = std::make_unique<capture::LiveCapture>(
        [this](const capture::CapturedMessage& message) {
            std::lock_guard tracker_lock(tracker_mutex_);
            tracker_->handle(message);
        },
        iface, bpf);
    try {
        live->start();
    } catch (const std::exception& e) {
        capture_error_ = e.what();
        logger()->error("Could not start capture: {}", e.what());
        throw;
    }
    capture_error_.reset();
    capture_ = std::move(live);
}

void TrackerService::stop_capture() {
    std::unique_ptr<capture::LiveCapture> live;
    {
        std::lock_guard lock(capture_mutex_);
        live = std::move(capture_);
    }
    if (live) live->stop();
}

bool TrackerService::holds_capture() {
    std::lock_guard lock(capture_mutex_);
    return capture_ != nullptr;
}

void TrackerService::ingest(const recognition::FightRecord& record) {
    std::lock_guard lock(tracker_mutex_);
    save_profile_if_new_token();
    const auto id = store_.add_fight(record);
    note_backfill_opener(record, id);
    if (!id) {
        ++duplicates_skipped_;
        return;
    }
    ++fights_ingested_;
    last_fight_at_ = record.ended_at;
    std::vector<std::int64_t> gids;
    for (const auto& fighter : record.fighters) {
        for (const auto& line : fighter.loot) gids.push_back(line.item_gid);
    }
    item_resolver_->submit(gids);
    try {
        refresh_roles();
    } catch (...) {
        logger()->error("could not refresh roles; the ledger may be stale\n{}", common::describe_current_exception());
    }
    if (auto detail = store_.fight_detail(*id)) publish(ServiceEvent{"fight", std::move(detail), {}});
}

void TrackerService::note_backfill_opener(const recognition::FightRecord& record, std::optional<std::int64_t> new_id) {
    std::lock_guard lock(tracker_mutex_);
    const auto target = new_id ? new_id : store_.stored_copy(record);
    if (target) {
        backfill_openers_.insert_or_assign(record.flow_label, BackfillOpener{*target, !new_id});
    } else {
        backfill_openers_.erase(record.flow_label);
    }
}

std::optional<std::int64_t> TrackerService::file_backfilled_map(const std::string& flow_label, std::int64_t map_id) {
    std::lock_guard lock(tracker_mutex_);
    const auto found = backfill_openers_.find(flow_label);
    if (found == backfill_openers_.end()) return std::nullopt;
    const BackfillOpener opener = found->second;
    backfill_openers_.erase(found);  // the tracker closes the window with this map
    if (!opener.stored_before) {
        store_.set_fight_map(opener.fight_id, map_id);
        return opener.fight_id;
    }
    if (!store_.set_missing_fight_map(opener.fight_id, map_id)) return std::nullopt;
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
    if (auto detail = store_.fight_detail(*fight_id)) publish(ServiceEvent{"fight_updated", std::move(detail), {}});
}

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
        if (tracker_->profile().map_token != token) return;
        tracker_->profile().map_token.reset();
    }
    write_profile();
}

void TrackerService::prescan_maps(capture::CaptureFile& file, dofusdb::LookupBudget& budget) {
    recognition::ProtocolProfile scan_profile;
    std::optional<std::string> stored_token;
    {
        std::lock_guard lock(tracker_mutex_);
        const auto& live = tracker_->profile();
        scan_profile.fight_result_token = live.fight_result_token;
        scan_profile.results_field = live.results_field;
        scan_profile.rewards_path = live.rewards_path;
        // The scan reports the map-shaped messages of every token, the stored map token's included, so
        // that a stored token the capture never uses can be told from one it does.
        stored_token = live.map_token;
    }
    struct Candidate {
        std::string token;
        std::int64_t first_map;
        std::set<std::int64_t> maps;
    };
    std::vector<Candidate> candidates;  // by first sighting
    recognition::FightTracker scanner([](const recognition::FightRecord&) {}, source_client,
                                      [&candidates](const std::string& token, std::int64_t map_id) {
                                          for (auto& c : candidates) {
                                              if (c.token == token) {
                                                  c.maps.insert(map_id);
                                                  return;
                                              }
                                          }
                                          candidates.push_back({token, map_id, {map_id}});
                                      });
    scanner.profile() = scan_profile;
    try {
        file.read([&scanner](const capture::CapturedMessage& m) { scanner.handle(m); });
    } catch (const capture::CaptureError& e) {
        // What came before the error is as good as a whole file's worth; the replay reports the error.
        logger()->debug("The pre-scan of {} stopped early: {}", file.path(), e.what());
    } catch (const std::exception& e) {
        logger()->warn("Could not pre-scan {} for the map message: {}", file.path(), e.what());
        return;
    }
    adopt_scanned_layout(scanner.profile());
    // The replay cannot wait for the map resolver: an arena the cache does not know yet would be taken
    // for the map the client left the fight for, and the maps would stay without a place. So every map
    // of the map message is looked up (in batches) and cached before the replay, as live capture has
    // them by the time a fight ends.
    common::HttpClient client(dofusdb::http_options(maps::TIMEOUT));
    auto cache_maps = [this, &client, &budget](const Candidate& c) {
        std::vector<std::int64_t> unknown(c.maps.begin(), c.maps.end());
        const auto cached = store_.get_maps(unknown);
        std::erase_if(unknown, [&cached](std::int64_t id) { return cached.contains(id); });
        if (const auto found = fetch_maps(unknown, &client, &budget); !found.empty()) store_.upsert_maps(found);
    };
    if (stored_token) {
        const auto used = std::find_if(candidates.begin(), candidates.end(),
                                       [&stored_token](const Candidate& c) { return c.token == *stored_token; });
        if (used != candidates.end()) {
            cache_maps(*used);
            return;
        }
    }
    // No token yet, or one that this capture never uses: a token learned from damaged bytes would
    // otherwise cost every later replay its maps.
    for (const auto& c : candidates) {
        if (!store_.get_maps({c.first_map}).empty() || !fetch_maps({c.first_map}, &client, &budget).empty()) {
            if (stored_token) {
                logger()->warn("Map token {} does not occur in {}; {}, confirmed by DofusDB, replaces it",
                               in_quotes(*stored_token), file.path(), in_quotes(c.token));
            }
            adopt_map_token(c.token);
            cache_maps(c);
            return;
        }
    }
}

void TrackerService::adopt_scanned_layout(const recognition::ProtocolProfile& scanned) {
    std::lock_guard lock(tracker_mutex_);
    auto& live = tracker_->profile();
    // The scan read the whole file: it learned the layout from the file's first strong result, which
    // the replay would meet only after the fights before it had gone by unrecognised. A layout the
    // live tracker has already produced fights with stays, as it would against any other token.
    if (!scanned.fight_result_token || scanned.fight_result_token == live.fight_result_token) return;
    if (live.fight_result_token && live.fights_matched > 0) return;
    live.fight_result_token = scanned.fight_result_token;
    live.results_field = scanned.results_field;
    live.rewards_path = scanned.rewards_path;
    save_profile_if_new_token();
}

ReplayResult TrackerService::replay(const std::string& path, const capture::ReplayProgress& progress,
                                    dofusdb::LookupBudget* budget) {
    capture::CaptureFile file(path);
    return replay(file, progress, budget);
}

ReplayResult TrackerService::replay(capture::CaptureFile& file, const capture::ReplayProgress& progress,
                                    dofusdb::LookupBudget* budget) {
    dofusdb::LookupBudget own(REPLAY_LOOKUP_BUDGET);
    if (file.rereadable()) {
        prescan_maps(file, budget != nullptr ? *budget : own);
    } else {
        logger()->debug("{} streams: no map pre-scan", file.path());
    }
    const std::int64_t before = fights_ingested_.load();
    const std::int64_t filled_before = maps_filled_.load();
    const capture::CaptureStats stats = file.read(
        [this](const capture::CapturedMessage& message) {
            std::lock_guard lock(tracker_mutex_);
            tracker_->handle(message);
        },
        progress);
    return {stats, fights_ingested_.load() - before, duplicates_skipped_.load(), maps_filled_.load() - filled_before};
}

std::map<std::string, storage::roles::Inference> TrackerService::refresh_roles() {
    return storage::roles::apply_inference(store_);
}

ListenerId TrackerService::add_listener(Listener listener) {
    std::lock_guard lock(listeners_mutex_);
    const ListenerId id = next_listener_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void TrackerService::remove_listener(ListenerId id) {
    std::lock_guard lock(listeners_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (it->first == id) {
            listeners_.erase(it);
            return;
        }
    }
}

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
            logger()->error("listener failed on {} event\n{}", in_quotes(event.type), common::describe_current_exception());
        }
    }
}

ServiceStatus TrackerService::status() {
    ServiceStatus s;
    s.source_client = source_client;
    s.interface = iface;
    {
        std::lock_guard lock(capture_mutex_);
        s.capturing = capture_ && capture_->running();
        s.capture_error = capture_error_;
        if (capture_) s.capture = capture_->stats();
    }
    s.uptime_s = static_cast<std::int64_t>(std::floor(now_s() - started_at));
    s.fights_ingested = fights_ingested_.load();
    s.duplicates_skipped = duplicates_skipped_.load();
    {
        std::lock_guard lock(tracker_mutex_);
        s.last_fight_at = last_fight_at_;
        s.protocol = tracker_->profile().as_dict();
    }
    s.items_resolved = item_resolver_->resolved();
    s.items_pending = static_cast<std::int64_t>(store_.missing_item_gids().size());
    s.database = store_.path().string();
    s.session_id = store_.current_session_id();
    const auto summary = store_.summary();
    s.fights = summary.fights;
    s.loot_lines = summary.loot_lines;
    s.items_known = summary.items_known;
    s.sessions = summary.sessions;
    return s;
}

}  // namespace tallywick::service
