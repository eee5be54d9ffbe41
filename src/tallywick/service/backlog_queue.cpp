// The backlog's own bookkeeping (backlog.h): what waits, the journals that keep it, the back-off, and
// the choice of the fight-store thread's next work. The store calls stay with the service.
#include <algorithm>
#include <set>

#include "tallywick/common/log.h"
#include "tallywick/service/backlog.h"

namespace tallywick::service {

// Runs the queue between a database that refuses writes and the thread that retries them.
// Producers enter through the keep, hold_back and join calls, which write a line to a journal
// before the fight or map is queued in memory. The fight-store thread loops through next_task: it
// gets one piece of work, does it with no lock held, and reports back through a done, refused or
// faulty call that also picks the next piece. Stored lines collect in struck_ and leave the files
// in batches. Methods ending in _locked expect the caller to hold mutex_, which is not recursive.
Backlog::Backlog(std::filesystem::path recovery, std::filesystem::path fallback)
    : recovery_(std::move(recovery)), fallback_(std::move(fallback)) {}

// Read by keep_locked when a fight arrives, so lowering the limit does not push out fights already
// in memory.
void Backlog::set_max_waiting(std::size_t count) {
    std::lock_guard lock(mutex_);
    max_waiting_ = count;
}

// Takes effect at the next reservation, in open() or after a journal is rewritten; 0 turns
// reserving off.
void Backlog::set_journal_reserve(std::uintmax_t bytes) {
    std::lock_guard lock(mutex_);
    journal_reserve_ = bytes;
}

void Backlog::open() {
    std::lock_guard lock(mutex_);
    // Only the flag is set: how many fights the files hold is not known yet, so fights_in_file_
    // stays 0 and journal_stored has to clamp its subtraction.
    if (recovery_.has_lines() || fallback_.has_lines()) file_pending_ = true;
    reserve_journal_locked();
}

std::vector<std::string> Backlog::unkept_lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (auto& fight : waiting_) {
        // A write that works now is remembered in the fight itself, so settle_front later strikes
        // the line from the right file and the fight is no longer reported here.
        if (fight.journal < 0) fight.journal = journal_locked(fight.line);
        if (fight.journal < 0) lines.push_back(fight.line);
    }
    return lines;
}

Backlog::Figures Backlog::figures() {
    std::lock_guard lock(mutex_);
    Figures f;
    f.last_fight_at = last_fight_at_;
    f.storage_error = storage_error_;
    // With 3 fights in memory, one of them in no journal, and 2 in the file alone, this gives 5
    // waiting and 1 unkept. Waiting maps and names are not counted.
    f.fights_waiting = static_cast<std::int64_t>(waiting_.size()) + fights_in_file_;
    std::int64_t journaled[2] = {0, 0};
    for (const auto& fight : waiting_) {
        if (fight.journal < 0) {
            ++f.fights_unkept;
        } else {
            ++journaled[fight.journal];
        }
    }
    // A path is shown only if at least one fight is really in a file. The fallback wins as soon as
    // it holds anything, even when the recovery file holds lines too.
    if (f.fights_waiting > f.fights_unkept) {
        const bool fallback_used = journaled[1] > 0 || (fallback_.usable() && fallback_.has_lines());
        f.journal_path = (fallback_used ? fallback_ : recovery_).path().string();
    }
    return f;
}

std::chrono::milliseconds Backlog::retry_wait() {
    std::lock_guard lock(mutex_);
    return retry_wait_;
}

void Backlog::reserve_journal_locked() {
    if (!recovery_.usable() || journal_reserve_ == 0) return;
    // A failed reservation is no error: appends are still tried and may succeed, and
    // journal_locked moves on to the fallback when they do not.
    if (!recovery_.reserve(journal_reserve_)) {
        log::of<"service">()->info("Could not reserve room for {}; {} takes the fights that wait if it fills up",
                       recovery_.path().string(), fallback_.path().string());
    }
}

// Never lets a write failure out: callers get -1 and keep the fight in memory. They must store the
// index beside the line, because striking needs to know which file holds it. With both paths
// empty, as for ":memory:", the result is -1 without a log entry.
int Backlog::journal_locked(const std::string& line) {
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

void Backlog::strike_locked() {
    for (int index = 0; index < 2; ++index) {
        if (struck_[index].empty()) continue;
        try {
            journal(index).strike(struck_[index]);
            // Cleared only after the strike went through; when it throws, the list is kept for the
            // next attempt, and the other journal still gets its turn.
            struck_[index].clear();
            // Striking rewrites or removes the file, and the room reserved past its old end goes
            // with it.
            if (index == 0) reserve_journal_locked();
        } catch (const std::exception& e) {
            // The lines stay: their fights are recognised as stored when read again.
            log::of<"service">()->warn("Could not strike stored fights from {}: {}", journal(index).path().string(), e.what());
        }
    }
}

std::uint64_t Backlog::keep(WaitingFight fight) {
    std::lock_guard lock(mutex_);
    return keep_locked(std::move(fight));
}

std::optional<std::uint64_t> Backlog::join_waiting(const recognition::FightRecord& record) {
    std::lock_guard lock(mutex_);
    // Absent means nothing was kept and the caller still has to store the fight; a returned 0
    // means the file alone has it.
    if (waiting_.empty()) return std::nullopt;
    // Stored in arrival order: the open session is the one the first refused fight saw.
    return keep_locked({record, waiting_.back().session_id});
}

std::uint64_t Backlog::hold_back(WaitingFight fight, const std::string& reason) {
    std::lock_guard lock(mutex_);
    log::of<"service">()->warn("Could not store a fight; it waits and is tried again: {}", reason);
    storage_error_ = reason;
    return keep_locked(std::move(fight));
}

void Backlog::set_aside(const WaitingFight& fight, const std::string& reason) {
    std::lock_guard lock(mutex_);
    // Only this fight is at fault: trying it again would hold up every fight behind it.
    log::of<"service">()->error("Could not store a fight ({}); it is kept in {}", reason, recovery_.path().string());
    // Passing false keeps the fight out of fights_in_file_. Counted there, it would make
    // settle_front ask for the file again and keep the storage error showing, though no retry can
    // store it.
    if (!to_recovery_file_locked({fight}, false)) {
        log::of<"service">()->error("lost fight: {}", to_json_line(fight));
    }
}

std::uint64_t Backlog::keep_locked(WaitingFight fight) {
    // Into the journal first, the moment it begins to wait: whatever ends the process next, it is kept.
    fight.line = to_json_line(fight);
    fight.journal = journal_locked(fight.line);
    // Both parts are needed: a fight no journal took goes into memory even past the limit, since
    // memory is then its only copy. With the limit at 2000 and 2000 waiting, a journaled fight
    // stays in the file and 0 is returned.
    if (fight.journal >= 0 && (waiting_.size() >= max_waiting_ || database_gone_.load())) {
        ++fights_in_file_;
        // Once the database file is gone there is nothing to store into, so the file is left for
        // the next start.
        if (!database_gone_.load()) file_pending_ = true;
        return 0;
    }
    // Only the first fight starts the back-off afresh; one that joins a queue must not move the
    // retry already planned.
    if (waiting_.empty()) {
        retry_wait_ = FIRST_RETRY_MS;
        next_retry_ = std::chrono::steady_clock::now() + retry_wait_;
    }
    // Counting starts at 1, which leaves 0 free to mean that the file alone keeps the fight.
    fight.number = ++last_waiting_number_;
    waiting_.push_back(std::move(fight));
    changed_.notify_all();
    return last_waiting_number_;
}

bool Backlog::to_recovery_file_locked(const std::vector<WaitingFight>& fights, bool waiting) {
    bool all = true;
    for (const auto& f : fights) {
        // Goes on after a failure so that each fight gets its try. A line already made is used as
        // it is, so the file gets the same text that later strikes look for.
        if (journal_locked(f.line.empty() ? to_json_line(f) : f.line) < 0) {
            all = false;
        } else if (waiting) {
            ++fights_in_file_;
        }
    }
    return all;
}

void Backlog::back_off_locked(const std::string& reason) {
    storage_error_ = reason;
    // The planned retry uses the current wait, and the doubling counts from the next refusal: 1,
    // 2, 4, 8, 16, then 30 seconds, as 32 is cut to the longest.
    next_retry_ = std::chrono::steady_clock::now() + retry_wait_;
    retry_wait_ = std::min(retry_wait_ * 2, LONGEST_RETRY_MS);
}

void Backlog::give_map(std::uint64_t number, std::int64_t map_id) {
    std::lock_guard lock(mutex_);
    // Numbers are unique, so the first match ends the search. A fight already settled is not found
    // and nothing changes; settle_front has handed its map over in that case.
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
        if (it->number == number) {
            it->record.map_id = map_id;
            if (it->journal >= 0) {
                // The journal keeps the fight with its map too; the line without it goes when the
                // fight is stored (read back before that, the later line gives the map to the copy).
                WaitingFight updated = *it;
                updated.map_update = true;
                const std::string line = to_json_line(updated);
                // The new line is appended before the old one is marked for striking, so one of
                // them is in a file at any moment. If the append fails, the old line stays the
                // fight's record.
                if (const int index = journal_locked(line); index >= 0) {
                    struck_[it->journal].push_back(it->line);
                    // Strikes and read_journal compare whole lines, so the fight must carry the
                    // text its journal now holds, and that journal's index, which may differ from
                    // the old one.
                    it->line = line;
                    it->journal = index;
                    it->map_update = true;
                }
            }
            break;
        }
    }
}

void Backlog::hold_back_map(WaitingMap map, const std::string& reason) {
    map.line = to_json_line(map);
    std::lock_guard lock(mutex_);
    map.journal = journal_locked(map.line);
    // Tested before the map is queued, so that a first refusal starts the back-off and a later one
    // leaves the planned retry alone.
    if (waiting_.empty() && waiting_maps_.empty()) {
        retry_wait_ = FIRST_RETRY_MS;
        next_retry_ = std::chrono::steady_clock::now() + retry_wait_;
    }
    storage_error_ = reason;
    waiting_maps_.push_back(std::move(map));
    changed_.notify_all();
}

bool Backlog::queue_name_behind(const LearnedName& learned) {
    std::lock_guard lock(mutex_);
    // Checking for waiting names as well keeps names in the order they were learned. On false
    // nothing was queued and the caller stores the name itself.
    if (!waiting_.empty() || file_pending_ || !waiting_names_.empty() || database_gone_.load()) {
        waiting_names_.push_back(learned);
        changed_.notify_all();
        return true;
    }
    return false;
}

void Backlog::hold_back_name(const LearnedName& learned) {
    std::lock_guard lock(mutex_);
    if (waiting_.empty() && waiting_maps_.empty() && waiting_names_.empty()) {
        retry_wait_ = FIRST_RETRY_MS;
        next_retry_ = std::chrono::steady_clock::now() + retry_wait_;
    }
    waiting_names_.push_back(learned);
    changed_.notify_all();
}

void Backlog::set_storage_error(const std::string& reason) {
    std::lock_guard lock(mutex_);
    storage_error_ = reason;
}

void Backlog::note_stored(double ended_at) {
    std::lock_guard lock(mutex_);
    last_fight_at_ = ended_at;
}

void Backlog::note_stored_this_run(std::int64_t id) {
    std::lock_guard lock(mutex_);
    stored_this_run_.push_back(id);
}

Backlog::Task Backlog::next_task(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return next_locked(lock, stop);
}

Backlog::Task Backlog::maps_done(bool stored, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!stored) {
        // The reason recorded with the refusal is kept; the general text only fills in when there
        // is none.
        back_off_locked(storage_error_.value_or("the database refused a map"));
        return next_locked(lock, stop);
    }
    // Goes on past the map check, so that a steady flow of new maps cannot keep fights and names
    // from their turn.
    return next_locked(lock, stop, true);
}

Backlog::Task Backlog::names_done(bool stored, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!stored) back_off_locked(storage_error_.value_or("the database refused a name"));
    return next_locked(lock, stop);
}

Backlog::Task Backlog::file_done(bool all_in, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (all_in) {
        retry_wait_ = FIRST_RETRY_MS;
    } else {
        // next_locked lowered the flag when it handed the file out; without raising it again the
        // unsaved lines would not be tried again in this run.
        file_pending_ = true;
        back_off_locked(storage_error_.value_or("the database refused the fights"));
    }
    return next_locked(lock, stop);
}

Backlog::Task Backlog::front_refused(const std::string& reason, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The front fight was handed out as a copy and never left the queue, so backing off is enough
    // to have it tried again.
    back_off_locked(reason);
    log::of<"service">()->debug("{} fights still wait: {}", waiting_.size(), reason);
    return next_locked(lock, stop);
}

Backlog::Task Backlog::front_faulty(const WaitingFight& front, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Its journal line stays as the copy that is kept.
    if (front.journal < 0 && !to_recovery_file_locked({front}, false)) log::of<"service">()->error("lost fight: {}", front.line);
    return next_locked(lock, stop);
}

// Each pass checks again from the top, because the lock is released during a wait and everything
// may have changed. The order is stop, database gone, idle, back-off, maps, then names, file or
// front fight.
Backlog::Task Backlog::next_locked(std::unique_lock<std::mutex>& lock, std::stop_token stop, bool after_maps) {
    while (true) {
        if (!after_maps) {
            if (stop.stop_requested()) return {};
            if (database_gone_.load()) {
                if (!run_journaled_) return {Work::journal_run};
                // Nothing is stored into a file that is no longer at the path; the next start takes
                // the journal in.
                changed_.wait(lock, stop, [] { return false; });
                continue;
            }
            if (waiting_.empty() && !file_pending_ && waiting_maps_.empty() && waiting_names_.empty()) {
                changed_.wait(lock, stop, [this] {
                    return !waiting_.empty() || file_pending_ || !waiting_maps_.empty() || !waiting_names_.empty() ||
                           database_gone_.load();
                });
                continue;
            }
            if (std::chrono::steady_clock::now() < next_retry_) {
                // New arrivals do not shorten the back-off: only the retry time or a stop ends
                // this wait.
                changed_.wait_until(lock, stop, next_retry_, [] { return false; });
                continue;
            }
            if (!waiting_maps_.empty()) return {Work::maps};
        }
        // Reset so that a further pass makes the stop, gone and idle checks that this one skipped.
        after_maps = false;
        if (waiting_.empty() && !file_pending_) {
            // Names go last: the fights ahead of them may hold the rows they name.
            if (!waiting_names_.empty()) return {Work::names};
            // Reached only right after maps were stored with nothing else left; the next pass then
            // goes to sleep.
            continue;
        }
        if (waiting_.empty()) {
            // Lowered before the file is read, so that a fight sent to the file during the reading
            // raises it again and is not overlooked.
            file_pending_ = false;
            return {Work::file};
        }
        // A copy, since the caller works without the lock; give_map may change the queued fight
        // meanwhile, which settle_front picks up.
        return {Work::front, waiting_.front()};
    }
}

std::optional<std::int64_t> Backlog::settle_front(const WaitingFight& front, std::optional<std::int64_t> id,
                                                  bool set_aside) {
    std::lock_guard lock(mutex_);
    // Needs the fight from the last front task still at the head, which holds as producers add at
    // the back. The map is read from the queued fight, not from `front`, to catch one that arrived
    // during the store call, and before the move below empties the entry.
    const std::optional<std::int64_t> map_now = waiting_.front().record.map_id;
    const WaitingFight settled = std::move(waiting_.front());
    waiting_.pop_front();
    if (!set_aside) {
        // Uses the queued entry's journal and line, because give_map may have replaced those in
        // the caller's copy.
        if (settled.journal >= 0) struck_[settled.journal].push_back(settled.line);
        if (id) last_fight_at_ = front.record.ended_at;
        retry_wait_ = FIRST_RETRY_MS;
        if (waiting_.empty()) {
            log::of<"service">()->info("The fights that waited for the database are stored");
            // Strikes wait until the queue is empty, so 500 stored fights cost one rewrite per
            // journal instead of 500.
            strike_locked();
            if (fights_in_file_ > 0) {
                // Fights that went past the memory limit come next; the storage error stays until
                // they are stored too.
                file_pending_ = true;
            } else {
                storage_error_.reset();
            }
        }
    }
    return map_now;
}

std::optional<WaitingMap> Backlog::front_map() {
    std::lock_guard lock(mutex_);
    if (waiting_maps_.empty()) return std::nullopt;
    return waiting_maps_.front();
}

void Backlog::map_done(const std::string& line) {
    std::lock_guard lock(mutex_);
    // Comparing the line makes a report about a map no longer in front harmless: nothing is
    // removed or struck.
    if (!waiting_maps_.empty() && waiting_maps_.front().line == line) {
        if (waiting_maps_.front().journal >= 0) struck_[waiting_maps_.front().journal].push_back(line);
        waiting_maps_.pop_front();
    }
    if (waiting_maps_.empty() && waiting_.empty()) {
        strike_locked();
        if (fights_in_file_ == 0) storage_error_.reset();
    }
}

std::optional<LearnedName> Backlog::front_name() {
    std::lock_guard lock(mutex_);
    if (waiting_names_.empty()) return std::nullopt;
    return waiting_names_.front();
}

void Backlog::name_done() {
    std::lock_guard lock(mutex_);
    if (!waiting_names_.empty()) waiting_names_.pop_front();
    if (waiting_names_.empty() && waiting_.empty() && waiting_maps_.empty() && fights_in_file_ == 0) storage_error_.reset();
}

std::optional<Backlog::JournalRead> Backlog::read_journal(int index) {
    RecoveryFile& file = journal(index);
    JournalRead read;
    // Held during the read, so no append can fall between the lines and the size reported with
    // them.
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    try {
        lines = file.read(read.size_read);
    } catch (const std::exception& e) {
        log::of<"service">()->error("Could not read {}: {}", file.path().string(), e.what());
        return std::nullopt;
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
    for (auto& line : lines) {
        if (const auto it = skip.find(line); it != skip.end()) {
            skip.erase(it);
        } else if (const auto w = waiting.find(line); w != waiting.end()) {
            waiting.erase(w);
            read.kept.push_back(std::move(line));
        } else {
            read.lines.push_back(std::move(line));
        }
    }
    // The struck lines are in neither result list, so the rewrite in journal_stored drops them. A
    // failed read returns earlier and keeps the list.
    struck_[index].clear();
    return read;
}

bool Backlog::journal_stored(int index, const JournalStored& stored, std::uintmax_t size_read) {
    RecoveryFile& file = journal(index);
    std::lock_guard lock(mutex_);
    try {
        file.rewrite(stored.kept, size_read);
        if (index == 0) reserve_journal_locked();
    } catch (const std::exception& e) {
        // Every line is still there: those stored are recognised as already stored next time.
        log::of<"service">()->error("Could not rewrite {}: {}", file.path().string(), e.what());
    }
    // Lines appended meanwhile count on top.
    fights_in_file_ = std::max<std::int64_t>(0, fights_in_file_ - static_cast<std::int64_t>(stored.lines)) +
                      static_cast<std::int64_t>(stored.kept.size() - stored.kept_waiting - stored.set_aside);
    if (stored.refused) {
        storage_error_ = *stored.refused;
        return false;
    }
    if (waiting_.empty() && fights_in_file_ == 0 && waiting_maps_.empty()) storage_error_.reset();
    return true;
}

bool Backlog::mark_database_gone(const std::filesystem::path& database) {
    // The exchange lets exactly one caller report the loss, however many notice it.
    if (database_gone_.exchange(true)) return false;
    log::of<"service">()->error("The database file {} was deleted or replaced while open; this run's fights and every later "
                    "one are kept in {}, and the next start makes a new database that takes them in",
                    database.string(), recovery_.path().string());
    // The flag is set before the lock is taken, and the idle wait tests it under the same lock:
    // the thread either sees the flag or is already asleep when the notification comes.
    std::lock_guard lock(mutex_);
    storage_error_ = "the database file " + database.string() + " was deleted or replaced";
    changed_.notify_all();
    return true;
}

bool Backlog::run_journaled() {
    std::lock_guard lock(mutex_);
    return run_journaled_;
}

bool Backlog::run_to_journal(std::vector<std::int64_t>& ids, std::map<std::int64_t, std::int64_t>& maps) {
    std::lock_guard lock(mutex_);
    if (run_journaled_) return false;
    ids = stored_this_run_;
    // For two waiting maps of one fight the later entry wins.
    for (const auto& map : waiting_maps_) maps[map.fight_id] = map.map_id;
    return true;
}

void Backlog::keep_run(std::vector<WaitingFight> fights) {
    std::lock_guard lock(mutex_);
    std::int64_t kept = 0;
    for (auto& fight : fights) {
        fight.line = to_json_line(fight);
        fight.journal = journal_locked(fight.line);
        if (fight.journal >= 0) {
            ++kept;
            ++fights_in_file_;
        } else {
            // A fight no journal took joins the queue, where unkept_lines and drain try it again.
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
    // Those lines were to go because the database had their fights. With that database gone the
    // journal is their copy, so the pending strikes are dropped.
    struck_[0].clear();
    struck_[1].clear();
    file_pending_ = false;
    // From here next_locked stops handing out the journal run and sleeps until the stop.
    run_journaled_ = true;
    log::of<"service">()->warn("{} fights of this run kept in {} for the next start", kept, recovery_.path().string());
}

Backlog::Left Backlog::drain() {
    std::lock_guard lock(mutex_);
    Left left;
    // What waits is in the journal already (written as it began to wait), so a shutdown cut short
    // (the window's forced exit, a SIGKILL) loses nothing; only what no file took is tried here.
    for (auto& fight : waiting_) {
        if (fight.journal < 0) fight.journal = journal_locked(fight.line);
        // Only what is still in no file is handed back; the journaled rest is let go here and read
        // at the next start.
        if (fight.journal < 0) left.fights.push_back(fight);
    }
    waiting_.clear();
    for (auto& map : waiting_maps_) {
        if (map.journal < 0) map.journal = journal_locked(map.line);
        if (map.journal < 0) left.maps.push_back(map);
    }
    waiting_maps_.clear();
    file_pending_ = false;
    return left;
}

}  // namespace tallywick::service
