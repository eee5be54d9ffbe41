// The tracker service's side of the backlog (Backlog, backlog.h, keeps its bookkeeping): storing the
// fights and maps the database refused, the fight-store thread that retries them, the journals' lines
// read back into the store, and a database file that vanished while open.
#include <algorithm>
#include <map>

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

std::vector<std::string> TrackerService::unkept_fights() { return backlog_.unkept_lines(); }

void TrackerService::set_journal_reserve(std::uintmax_t bytes) { backlog_.set_journal_reserve(bytes); }

void TrackerService::note_database_identity() { database_identity_ = file_identity(store_.path()); }

bool TrackerService::database_present() { return !check_database_file(); }

bool TrackerService::check_database_file() {
    if (backlog_.database_gone()) return true;
    if (!database_identity_) return false;
    if (file_identity(store_.path()) == database_identity_) return false;
    backlog_.mark_database_gone(store_.path());
    return true;
}

void TrackerService::keep_run_in_journal() {
    // No fight is stored meanwhile: the tracker's lock is taken before any add_fight.
    std::lock_guard tracker(tracker_mutex_);
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::int64_t> maps;
    if (!backlog_.run_to_journal(ids, maps)) return;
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
    backlog_.keep_run(std::move(fights));
}

bool TrackerService::wait_behind_others(const recognition::FightRecord& record) {
    const std::optional<std::uint64_t> number = backlog_.join_waiting(record);
    if (!number) return false;
    note_waiting_opener(record, *number);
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
    if (whole_database) {
        number = backlog_.hold_back({record, session}, reason);
    } else {
        ++errors_logged_;
        backlog_.set_aside({record, session}, reason);
    }
    note_waiting_opener(record, number);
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
    Backlog::Task task = backlog_.next_task(stop);
    while (task.work != Backlog::Work::stop) {
        switch (task.work) {
            case Backlog::Work::journal_run:
                keep_run_in_journal();
                task = backlog_.next_task(stop);
                break;
            case Backlog::Work::maps: task = backlog_.maps_done(store_waiting_maps(), stop); break;
            case Backlog::Work::names: task = backlog_.names_done(store_waiting_names(), stop); break;
            case Backlog::Work::file: task = backlog_.file_done(recover_file(), stop); break;
            case Backlog::Work::front: {
                const WaitingFight front = std::move(task.front);
                task = store_front(front, stop);
                break;
            }
            case Backlog::Work::stop: break;
        }
    }
}

Backlog::Task TrackerService::store_front(const WaitingFight& front, std::stop_token stop) {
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
    if (refused) return backlog_.front_refused(*refused, stop);
    const std::optional<std::int64_t> map_now = settle_front(front, id, faulty.has_value());
    if (faulty) {
        ++errors_logged_;
        log::of<"service">()->error("Could not store a waiting fight ({}); it is kept in {}", *faulty,
                                    backlog_.journal_path(0).string());
        return backlog_.front_faulty(front, stop);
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
    return backlog_.next_task(stop);
}

std::optional<std::int64_t> TrackerService::settle_front(const WaitingFight& front, std::optional<std::int64_t> id,
                                                         bool set_aside) {
    // The tracker mutex first, as everywhere: the connection's back-fill now points at the stored row.
    std::lock_guard tracker_lock(tracker_mutex_);
    const std::optional<std::int64_t> map_now = backlog_.settle_front(front, id, set_aside);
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
        if (!backlog_.journal_usable(index)) continue;
        if (!recover_journal(index)) return false;
    }
    return true;
}

bool TrackerService::recover_journal(int index) {
    const std::filesystem::path& path = backlog_.journal_path(index);
    std::optional<Backlog::JournalRead> read = backlog_.read_journal(index);
    if (!read) return true;
    if (read->lines.empty() && read->kept.empty() && read->size_read == 0) return true;
    const std::vector<std::string>& lines = read->lines;
    Backlog::JournalStored done;
    done.kept = std::move(read->kept);
    done.kept_waiting = done.kept.size();
    done.lines = lines.size();
    std::int64_t stored = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (done.refused) {
            done.kept.push_back(lines[i]);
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
            done.kept.push_back(lines[i]);
            if (database_unavailable(e)) {
                done.refused = e.what();
            } else {
                ++done.set_aside;
                log::of<"service">()->error("Could not store the fight of line {} of {}: {}", i + 1, path.string(), e.what());
            }
        } catch (const std::invalid_argument& e) {
            log::of<"service">()->warn("Line {} of {} is not a fight and is left there: {}", i + 1, path.string(), e.what());
            done.kept.push_back(lines[i]);
            ++done.set_aside;
        } catch (const std::exception& e) {
            done.kept.push_back(lines[i]);
            ++done.set_aside;
            log::of<"service">()->error("Could not store the fight of line {} of {}: {}", i + 1, path.string(), e.what());
        }
    }
    if (stored > 0) {
        log::of<"service">()->info("Stored {} fights kept in {}", stored, path.string());
        try {
            refresh_roles();
        } catch (...) {
            log_error("could not refresh roles; the ledger may be stale");
        }
    }
    return backlog_.journal_stored(index, done, read->size_read);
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
        const std::optional<WaitingMap> front = backlog_.front_map();
        if (!front) return true;
        const WaitingMap& map = *front;
        bool applied = false;
        try {
            applied = apply_map(map);
        } catch (const storage::SqliteError& e) {
            if (database_unavailable(e)) {
                backlog_.set_storage_error(e.what());
                return false;
            }
            log_error(fmt::format("could not attach map {} to fight {}; it is dropped", map.map_id, map.fight_id));
        }
        backlog_.map_done(map.line);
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
