// The tracker service's backlog: fights and maps the database refused, the journal that keeps them
// (backlog.h), the fight-store thread that retries them, and a database file that vanished while open.
#include <algorithm>
#include <map>
#include <set>

#include "tallywick/common/log.h"
#include "tallywick/common/threads.h"
#include "tallywick/service/service.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tallywick::service {

namespace {

// Device and inode of the file at `path`; absent when there is none. Windows cannot delete a file a
// program holds open, so there only its presence is checked.
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> file_identity(const std::filesystem::path& path) {
#ifdef _WIN32
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return std::pair<std::uintmax_t, std::uintmax_t>{0, 0};
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair<std::uintmax_t, std::uintmax_t>{static_cast<std::uintmax_t>(st.st_dev),
                                                     static_cast<std::uintmax_t>(st.st_ino)};
#endif
}

// A stored fight as the record it was made from, for the journal.
recognition::FightRecord record_of(const storage::FightDetail& d, std::optional<capture::Bytes> raw) {
    recognition::FightRecord r;
    r.source_client = d.source_client;
    r.flow_label = d.flow_label.value_or("");
    r.fight_uid = d.fight_uid;
    r.ended_at = d.ended_at;
    r.duration_s = d.duration_s;
    r.started_at = d.started_at;
    r.map_id = d.map_id;
    r.fight_type = d.fight_type;
    r.contain_boss = d.contain_boss;
    r.reward_rate = d.reward_rate;
    r.monsters = d.monsters;
    for (const auto& f : d.fighters) {
        recognition::FighterResult fighter;
        fighter.fighter_id = f.fighter_id;
        fighter.name = f.name;
        fighter.level = f.level;
        fighter.breed_id = f.breed_id;
        fighter.team = f.team;
        fighter.outcome = f.outcome.value_or(recognition::Outcome::unknown);
        fighter.xp = f.xp;
        fighter.kamas = f.kamas;
        fighter.is_player = f.is_player;
        for (const auto& line : f.loot) fighter.loot.push_back({line.item_gid, line.quantity});
        r.fighters.push_back(std::move(fighter));
    }
    r.raw = std::move(raw);
    return r;
}

}  // namespace

std::vector<std::string> TrackerService::unkept_fights() {
    std::lock_guard lock(backlog_mutex_);
    std::vector<std::string> lines;
    for (auto& fight : waiting_) {
        if (fight.journal < 0) fight.journal = journal_locked(fight.line);
        if (fight.journal < 0) lines.push_back(fight.line);
    }
    return lines;
}

void TrackerService::set_journal_reserve(std::uintmax_t bytes) {
    std::lock_guard lock(backlog_mutex_);
    journal_reserve_ = bytes;
}

void TrackerService::reserve_journal_locked() {
    if (!recovery_.usable() || journal_reserve_ == 0) return;
    if (!recovery_.reserve(journal_reserve_)) {
        log::of<"service">()->info("Could not reserve room for {}; {} takes the fights that wait if it fills up",
                       recovery_.path().string(), fallback_.path().string());
    }
}

int TrackerService::journal_locked(const std::string& line) {
    for (int index = 0; index < 2; ++index) {
        RecoveryFile& file = journal(index);
        if (!file.usable()) continue;
        try {
            file.append({line});
            if (index > 0) log::of<"service">()->warn("A waiting fight is kept in {}", file.path().string());
            return index;
        } catch (const std::exception& e) {
            log::of<"service">()->error("Could not write a waiting fight to {}: {}", file.path().string(), e.what());
        }
    }
    return -1;
}

void TrackerService::strike_locked() {
    for (int index = 0; index < 2; ++index) {
        if (struck_[index].empty()) continue;
        try {
            journal(index).strike(struck_[index]);
            struck_[index].clear();
            if (index == 0) reserve_journal_locked();
        } catch (const std::exception& e) {
            // The lines stay: their fights are recognised as stored when read again.
            log::of<"service">()->warn("Could not strike stored fights from {}: {}", journal(index).path().string(), e.what());
        }
    }
}

void TrackerService::note_database_identity() { database_identity_ = file_identity(store_.path()); }

bool TrackerService::database_present() { return !check_database_file(); }

bool TrackerService::check_database_file() {
    if (database_gone_.load()) return true;
    if (!database_identity_) return false;
    if (file_identity(store_.path()) == database_identity_) return false;
    if (database_gone_.exchange(true)) return true;
    log::of<"service">()->error("The database file {} was deleted or replaced while open; this run's fights and every later "
                    "one are kept in {}, and the next start makes a new database that takes them in",
                    store_.path().string(), recovery_.path().string());
    std::lock_guard lock(backlog_mutex_);
    storage_error_ = "the database file " + store_.path().string() + " was deleted or replaced";
    backlog_changed_.notify_all();
    return true;
}

void TrackerService::keep_run_in_journal() {
    // No fight is stored meanwhile: the tracker's lock is taken before any add_fight.
    std::lock_guard tracker(tracker_mutex_);
    if (run_journaled_) return;
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::int64_t> maps;
    {
        std::lock_guard lock(backlog_mutex_);
        ids = stored_this_run_;
        for (const auto& map : waiting_maps_) maps[map.fight_id] = map.map_id;
    }
    std::vector<WaitingFight> fights;
    for (const std::int64_t id : ids) {
        try {
            // The deleted file stays readable through the connection that has it open.
            const auto detail = store_.fight_detail(id);
            if (!detail) continue;  // deleted by the user meanwhile
            std::optional<capture::Bytes> raw;
            if (const auto stored = store_.raw_fight(id); stored && stored->raw_payload) raw = stored->raw_payload;
            WaitingFight fight{record_of(*detail, std::move(raw)), std::nullopt};
            if (const auto map = maps.find(id); map != maps.end()) fight.record.map_id = map->second;
            fights.push_back(std::move(fight));
        } catch (...) {
            log_error(fmt::format("could not read fight {} back from the deleted database", id));
        }
    }
    std::lock_guard lock(backlog_mutex_);
    std::int64_t kept = 0;
    for (auto& fight : fights) {
        fight.line = to_json_line(fight);
        fight.journal = journal_locked(fight.line);
        if (fight.journal >= 0) {
            ++kept;
            ++fights_in_file_;
        } else {
            waiting_.push_back(std::move(fight));
        }
    }
    // The fights that wait are in the journal already: they stay there for the next start.
    std::erase_if(waiting_, [this](const WaitingFight& f) {
        if (f.journal < 0) return false;
        ++fights_in_file_;
        return true;
    });
    waiting_maps_.clear();
    struck_[0].clear();
    struck_[1].clear();
    file_pending_ = false;
    run_journaled_ = true;
    log::of<"service">()->warn("{} fights of this run kept in {} for the next start", kept, recovery_.path().string());
}

bool TrackerService::wait_behind_others(const recognition::FightRecord& record) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(backlog_mutex_);
        if (waiting_.empty()) return false;
        // Stored in arrival order: the open session is the one the first refused fight saw.
        number = keep_waiting_locked({record, waiting_.back().session_id});
    }
    note_waiting_opener(record, number);
    return true;
}

void TrackerService::note_waiting_opener(const recognition::FightRecord& record, std::uint64_t number) {
    std::lock_guard lock(tracker_mutex_);
    if (number != 0) {
        backfill_.open(record.flow_label, record.ended_at, BackfillOpener{0, false, number});
    } else {
        backfill_.close(record.flow_label);  // its line is written: the map stays unknown
    }
}

void TrackerService::hold_back(const recognition::FightRecord& record) {
    std::string reason;
    bool whole_database = false;
    try {
        throw;
    } catch (const storage::SqliteError& e) {
        reason = e.what();
        whole_database = database_unavailable(e);
    } catch (...) {
        reason = common::describe_current_exception();
    }
    std::optional<std::int64_t> session;
    try {
        session = store_.current_session_id();
    } catch (...) {
        // Then it goes to whichever session is open when the database takes it.
    }
    std::uint64_t number = 0;
    {
        std::lock_guard lock(backlog_mutex_);
        if (whole_database) {
            log::of<"service">()->warn("Could not store a fight; it waits and is tried again: {}", reason);
            storage_error_ = reason;
            number = keep_waiting_locked({record, session});
        } else {
            // Only this fight is at fault: trying it again would hold up every fight behind it.
            ++errors_logged_;
            log::of<"service">()->error("Could not store a fight ({}); it is kept in {}", reason, recovery_.path().string());
            if (!to_recovery_file_locked({{record, session}}, false)) {
                log::of<"service">()->error("lost fight: {}", to_json_line({record, session}));
            }
        }
    }
    note_waiting_opener(record, number);
}

std::uint64_t TrackerService::keep_waiting_locked(WaitingFight fight) {
    // Into the journal first, the moment it begins to wait: whatever ends the process next, it is kept.
    fight.line = to_json_line(fight);
    fight.journal = journal_locked(fight.line);
    if (fight.journal >= 0 && (waiting_.size() >= max_waiting_ || database_gone_.load())) {
        ++fights_in_file_;
        if (!database_gone_.load()) file_pending_ = true;
        return 0;
    }
    if (waiting_.empty()) {
        retry_wait_ = FIRST_RETRY_MS;
        next_retry_ = std::chrono::steady_clock::now() + retry_wait_;
    }
    fight.number = ++last_waiting_number_;
    waiting_.push_back(std::move(fight));
    backlog_changed_.notify_all();
    return last_waiting_number_;
}

bool TrackerService::to_recovery_file_locked(const std::vector<WaitingFight>& fights, bool waiting) {
    bool all = true;
    for (const auto& f : fights) {
        if (journal_locked(f.line.empty() ? to_json_line(f) : f.line) < 0) {
            all = false;
        } else if (waiting) {
            ++fights_in_file_;
        }
    }
    return all;
}

void TrackerService::back_off_locked(const std::string& reason) {
    storage_error_ = reason;
    next_retry_ = std::chrono::steady_clock::now() + retry_wait_;
    retry_wait_ = std::min(retry_wait_ * 2, LONGEST_RETRY_MS);
}

void TrackerService::start_storing() {
    std::lock_guard lock(storing_mutex_);
    if (storing_.joinable() && !storing_.finished()) return;
    storing_ = common::NamedThread("fight-store", [this](std::stop_token stop) { store_waiting(stop); });
}

std::optional<std::int64_t> TrackerService::store_waiting_fight(const WaitingFight& fight) {
    std::optional<std::int64_t> session = fight.session_id;
    if (session) {
        const auto sessions = store_.list_sessions();
        // A session deleted meanwhile: the open one takes the fight, rather than the database
        // refusing it as a broken reference.
        if (std::none_of(sessions.begin(), sessions.end(), [&](const storage::SessionRow& s) { return s.id == *session; })) {
            session.reset();
        }
    }
    return store_.add_fight(fight.record, session);
}

void TrackerService::store_waiting(std::stop_token stop) {
    std::unique_lock lock(backlog_mutex_);
    while (!stop.stop_requested()) {
        if (database_gone_.load()) {
            if (!run_journaled_) {
                lock.unlock();
                keep_run_in_journal();
                lock.lock();
            }
            // Nothing is stored into a file that is no longer at the path; the next start takes the
            // journal in.
            backlog_changed_.wait(lock, stop, [] { return false; });
            continue;
        }
        if (waiting_.empty() && !file_pending_ && waiting_maps_.empty() && waiting_names_.empty()) {
            backlog_changed_.wait(lock, stop, [this] {
                return !waiting_.empty() || file_pending_ || !waiting_maps_.empty() || !waiting_names_.empty() ||
                       database_gone_.load();
            });
            continue;
        }
        if (std::chrono::steady_clock::now() < next_retry_) {
            backlog_changed_.wait_until(lock, stop, next_retry_, [] { return false; });
            continue;
        }
        if (!waiting_maps_.empty()) {
            lock.unlock();
            const bool maps_in = store_waiting_maps();
            lock.lock();
            if (!maps_in) {
                back_off_locked(storage_error_.value_or("the database refused a map"));
                continue;
            }
        }
        if (waiting_.empty() && !file_pending_) {
            // Names go last: the fights ahead of them may hold the rows they name.
            if (!waiting_names_.empty()) {
                lock.unlock();
                const bool names_in = store_waiting_names();
                lock.lock();
                if (!names_in) back_off_locked(storage_error_.value_or("the database refused a name"));
            }
            continue;
        }
        if (waiting_.empty()) {
            file_pending_ = false;
            lock.unlock();
            const bool all_in = recover_file();
            lock.lock();
            if (all_in) {
                retry_wait_ = FIRST_RETRY_MS;
            } else {
                file_pending_ = true;
                back_off_locked(storage_error_.value_or("the database refused the fights"));
            }
            continue;
        }
        const WaitingFight front = waiting_.front();
        lock.unlock();
        std::optional<std::int64_t> id;
        std::optional<std::string> refused;  // by the database as a whole: the fight waits on
        std::optional<std::string> faulty;   // this fight alone: it goes to the file
        try {
            id = store_waiting_fight(front);
        } catch (const storage::SqliteError& e) {
            (database_unavailable(e) ? refused : faulty) = e.what();
        } catch (...) {
            faulty = common::describe_current_exception();
        }
        lock.lock();
        if (refused) {
            back_off_locked(*refused);
            log::of<"service">()->debug("{} fights still wait: {}", waiting_.size(), *refused);
            continue;
        }
        lock.unlock();
        const std::optional<std::int64_t> map_now = settle_front(front, id, faulty.has_value());
        if (faulty) {
            ++errors_logged_;
            log::of<"service">()->error("Could not store a waiting fight ({}); it is kept in {}", *faulty, recovery_.path().string());
            lock.lock();
            // Its journal line stays as the copy that is kept.
            if (front.journal < 0 && !to_recovery_file_locked({front}, false)) log::of<"service">()->error("lost fight: {}", front.line);
            continue;
        }
        try {
            save_profile_if_new_token();  // when the capture thread could not
        } catch (const storage::SqliteError&) {
            // The next fight tries again.
        }
        // The map announced after this fight may have reached it while it was being stored.
        if (map_now && map_now != front.record.map_id) {
            try {
                if (id) {
                    store_.set_fight_map(*id, *map_now);
                } else if (const auto copy = store_.stored_copy(front.record)) {
                    store_.set_missing_fight_map(*copy, *map_now);
                }
            } catch (...) {
                log_error(fmt::format("could not attach map {} to a fight that waited", *map_now));
            }
        }
        after_stored(front.record, id, true);
        lock.lock();
    }
}

std::optional<std::int64_t> TrackerService::settle_front(const WaitingFight& front, std::optional<std::int64_t> id,
                                                         bool set_aside) {
    // The tracker mutex first, as everywhere: the connection's back-fill now points at the stored row.
    std::lock_guard tracker_lock(tracker_mutex_);
    std::optional<std::int64_t> map_now;
    {
        std::lock_guard lock(backlog_mutex_);
        map_now = waiting_.front().record.map_id;
        const WaitingFight settled = std::move(waiting_.front());
        waiting_.pop_front();
        if (!set_aside) {
            if (settled.journal >= 0) struck_[settled.journal].push_back(settled.line);
            if (id) last_fight_at_ = front.record.ended_at;
            retry_wait_ = FIRST_RETRY_MS;
            if (waiting_.empty()) {
                log::of<"service">()->info("The fights that waited for the database are stored");
                strike_locked();
                if (fights_in_file_ > 0) {
                    file_pending_ = true;
                } else {
                    storage_error_.reset();
                }
            }
        }
    }
    // The backlog is done with the fight; the connection's window, if it waited for this fight, now
    // names its row.
    if (backfill_.waits_for(front.record.flow_label, front.number)) {
        std::optional<std::int64_t> target;
        if (!set_aside) {
            try {
                target = id ? id : store_.stored_copy(front.record);
            } catch (...) {
                log_error("could not find the stored copy of a fight that waited");
            }
        }
        backfill_.settle(front.record.flow_label, front.number, target, !id);
    }
    return map_now;
}

bool TrackerService::recover_file() {
    for (int index = 0; index < 2; ++index) {
        if (!journal(index).usable()) continue;
        if (!recover_journal(index)) return false;
    }
    return true;
}

bool TrackerService::recover_journal(int index) {
    RecoveryFile& file = journal(index);
    std::vector<std::string> lines;
    std::vector<std::string> kept;
    std::uintmax_t size_read = 0;
    {
        std::lock_guard lock(backlog_mutex_);
        try {
            lines = file.read(size_read);
        } catch (const std::exception& e) {
            log::of<"service">()->error("Could not read {}: {}", file.path().string(), e.what());
            return true;
        }
        // Lines of fights stored since they were written go; lines of fights still waiting in memory
        // stay for the fight-store thread to store in their turn.
        std::multiset<std::string> skip(struck_[index].begin(), struck_[index].end());
        std::multiset<std::string> waiting;
        for (const auto& f : waiting_) {
            if (f.journal == index) waiting.insert(f.line);
        }
        for (const auto& m : waiting_maps_) {
            if (m.journal == index) waiting.insert(m.line);
        }
        std::vector<std::string> candidates;
        for (auto& line : lines) {
            if (const auto it = skip.find(line); it != skip.end()) {
                skip.erase(it);
            } else if (const auto w = waiting.find(line); w != waiting.end()) {
                waiting.erase(w);
                kept.push_back(std::move(line));
            } else {
                candidates.push_back(std::move(line));
            }
        }
        lines = std::move(candidates);
        struck_[index].clear();
    }
    if (lines.empty() && kept.empty() && size_read == 0) return true;
    const std::size_t kept_waiting = kept.size();
    std::int64_t stored = 0;
    std::size_t set_aside = 0;  // lines kept that no retry will store
    std::optional<std::string> refused;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (refused) {
            kept.push_back(lines[i]);
            continue;
        }
        try {
            if (const auto map = map_from_json_line(lines[i])) {
                apply_map(*map);
                continue;
            }
            WaitingFight fight = from_json_line(lines[i]);
            const auto id = store_waiting_fight(fight);
            if (!id && fight.record.map_id) {
                // Written again once its map came: the stored copy takes the map if it has none.
                if (const auto copy = store_.stored_copy(fight.record)) store_.set_missing_fight_map(*copy, *fight.record.map_id);
            }
            after_stored(fight.record, id, false);
            ++stored;
        } catch (const storage::SqliteError& e) {
            kept.push_back(lines[i]);
            if (database_unavailable(e)) {
                refused = e.what();
            } else {
                ++set_aside;
                log::of<"service">()->error("Could not store the fight of line {} of {}: {}", i + 1, file.path().string(), e.what());
            }
        } catch (const std::invalid_argument& e) {
            log::of<"service">()->warn("Line {} of {} is not a fight and is left there: {}", i + 1, file.path().string(), e.what());
            kept.push_back(lines[i]);
            ++set_aside;
        } catch (const std::exception& e) {
            kept.push_back(lines[i]);
            ++set_aside;
            log::of<"service">()->error("Could not store the fight of line {} of {}: {}", i + 1, file.path().string(), e.what());
        }
    }
    if (stored > 0) {
        log::of<"service">()->info("Stored {} fights kept in {}", stored, file.path().string());
        try {
            refresh_roles();
        } catch (...) {
            log_error("could not refresh roles; the ledger may be stale");
        }
    }
    std::lock_guard lock(backlog_mutex_);
    try {
        file.rewrite(kept, size_read);
        if (index == 0) reserve_journal_locked();
    } catch (const std::exception& e) {
        // Every line is still there: those stored are recognised as already stored next time.
        log::of<"service">()->error("Could not rewrite {}: {}", file.path().string(), e.what());
    }
    // Lines appended meanwhile count on top.
    fights_in_file_ = std::max<std::int64_t>(0, fights_in_file_ - static_cast<std::int64_t>(lines.size())) +
                      static_cast<std::int64_t>(kept.size() - kept_waiting - set_aside);
    if (refused) {
        storage_error_ = *refused;
        return false;
    }
    if (waiting_.empty() && fights_in_file_ == 0 && waiting_maps_.empty()) storage_error_.reset();
    return true;
}

void TrackerService::hold_back_map(WaitingMap map, const std::string& reason) {
    map.line = to_json_line(map);
    std::lock_guard lock(backlog_mutex_);
    map.journal = journal_locked(map.line);
    if (waiting_.empty() && waiting_maps_.empty()) {
        retry_wait_ = FIRST_RETRY_MS;
        next_retry_ = std::chrono::steady_clock::now() + retry_wait_;
    }
    storage_error_ = reason;
    waiting_maps_.push_back(std::move(map));
    backlog_changed_.notify_all();
}

bool TrackerService::apply_map(const WaitingMap& map) {
    const auto detail = store_.fight_detail(map.fight_id);
    // Another fight under that id (the database was replaced) or none: the map has no place.
    if (!detail || detail->ended_at != map.ended_at) {
        log::of<"service">()->info("Map {} waited for fight {}, which is no longer stored; it is dropped", map.map_id, map.fight_id);
        return false;
    }
    if (map.overwrite) {
        store_.set_fight_map(map.fight_id, map.map_id);
    } else if (!store_.set_missing_fight_map(map.fight_id, map.map_id)) {
        return false;
    } else {
        ++maps_filled_;
    }
    return true;
}

bool TrackerService::store_waiting_maps() {
    while (true) {
        WaitingMap map;
        {
            std::lock_guard lock(backlog_mutex_);
            if (waiting_maps_.empty()) return true;
            map = waiting_maps_.front();
        }
        bool applied = false;
        try {
            applied = apply_map(map);
        } catch (const storage::SqliteError& e) {
            if (database_unavailable(e)) {
                std::lock_guard lock(backlog_mutex_);
                storage_error_ = e.what();
                return false;
            }
            log_error(fmt::format("could not attach map {} to fight {}; it is dropped", map.map_id, map.fight_id));
        }
        {
            std::lock_guard lock(backlog_mutex_);
            if (!waiting_maps_.empty() && waiting_maps_.front().line == map.line) {
                if (waiting_maps_.front().journal >= 0) struck_[waiting_maps_.front().journal].push_back(map.line);
                waiting_maps_.pop_front();
            }
            if (waiting_maps_.empty() && waiting_.empty()) {
                strike_locked();
                if (fights_in_file_ == 0) storage_error_.reset();
            }
        }
        if (!applied) continue;
        std::lock_guard tracker(tracker_mutex_);
        if (const auto& token = tracker_->profile().map_token) map_resolver_->submit(*token, map.map_id);
        try {
            if (auto detail = store_.fight_detail(map.fight_id)) publish(ServiceEvent{EventType::fight_updated, std::move(detail), {}});
        } catch (...) {
            log_error(fmt::format("could not read fight {} back to announce its map", map.fight_id));
        }
    }
}

}  // namespace tallywick::service
