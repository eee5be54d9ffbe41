// Replaying a capture file: the pre-scan that learns the map message and caches every map before the
// fights go by, and the replay itself, which stores its fights in batches.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "tallywick/common/log.h"
#include "tallywick/common/threads.h"
#include "tallywick/service/service.h"

namespace tallywick::service {

namespace {

// Set while this thread replays a file: a replay ends on the first database error instead of keeping
// the fight back, as its user sees the outcome and can run it again.
thread_local bool t_replaying = false;
constexpr std::chrono::milliseconds REPLAY_PAUSE_AFTER_COMMIT{150};

}  // namespace

bool TrackerService::replaying_now() noexcept {
    return t_replaying;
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
    scanner.scan_only(true);
    try {
        file.read([&scanner](const capture::CapturedMessage& m) { scanner.handle(m); });
    } catch (const capture::CaptureError& e) {
        // What came before the error is as good as a whole file's worth; the replay reports the error.
        log::of<"service">()->debug("The pre-scan of {} stopped early: {}", file.path(), e.what());
    } catch (const std::exception& e) {
        log::of<"service">()->warn("Could not pre-scan {} for the map message: {}", file.path(), e.what());
        return;
    }
    adopt_scanned_layout(scanner.profile());
    // The replay cannot wait for the map resolver: an arena the cache does not know yet would be taken
    // for the map the client left the fight for, and the maps would stay without a place. So every map
    // of the map message is looked up (in batches) and cached before the replay, as live capture has
    // them by the time a fight ends.
    service::HttpClient client(dofusdb::http_options(maps::TIMEOUT));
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
                log::of<"service">()->warn("Map token '{}' does not occur in {}; '{}', confirmed by DofusDB, replaces it",
                                           *stored_token, file.path(), c.token);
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

void TrackerService::close_replay_batch() {
    std::lock_guard lock(tracker_mutex_);
    if (!replay_batch_) return;
    if (roles_stale_) {
        roles_stale_ = false;
        try {
            refresh_roles();
        } catch (...) {
            log_error("could not refresh roles; the ledger may be stale");
        }
    }
    auto batch = std::move(replay_batch_);
    batch->commit();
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
        log::of<"service">()->debug("{} streams: no map pre-scan", file.path());
    }
    struct Replaying {
        Replaying() { t_replaying = true; }
        ~Replaying() { t_replaying = false; }
    } replaying;
    const std::int64_t before = fights_ingested_.load();
    const std::int64_t filled_before = maps_filled_.load();
    // While a batch is open this thread holds the store's lock; it keeps the tracker's too, taken
    // first, so that the two are always taken in the same order.
    std::unique_lock tracker_lock(tracker_mutex_);
    auto handle = [this, &tracker_lock](const capture::CapturedMessage& message) {
        if (!tracker_lock.owns_lock()) tracker_lock.lock();
        tracker_->handle(message);
        bool committed = false;
        if (replay_batch_ && std::chrono::steady_clock::now() - replay_batch_opened_ >=
                                 std::chrono::duration<double>(REPLAY_COMMIT_EVERY_S)) {
            close_replay_batch();
            committed = true;
        }
        if (!replay_batch_) tracker_lock.unlock();
        // Another program waiting for the write lock polls for it (SQLite's busy handler sleeps up to
        // 100 ms between tries): without a pause the next batch would begin before it looks again,
        // every time, and it would wait for the whole replay.
        if (committed) std::this_thread::sleep_for(REPLAY_PAUSE_AFTER_COMMIT);
    };
    tracker_lock.unlock();
    capture::CaptureStats stats;
    try {
        stats = file.read(handle, progress);
    } catch (...) {
        // The fights read before the failure are whole and reported: keep them.
        if (!tracker_lock.owns_lock()) tracker_lock.lock();
        try {
            close_replay_batch();
        } catch (...) {
            log::of<"service">()->error("could not store the fights read before the replay failed\n{}",
                            common::describe_current_exception());
        }
        throw;
    }
    if (!tracker_lock.owns_lock()) tracker_lock.lock();
    close_replay_batch();
    return {stats, fights_ingested_.load() - before, duplicates_skipped_.load(), maps_filled_.load() - filled_before};
}

}  // namespace tallywick::service
