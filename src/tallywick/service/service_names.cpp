// Names the traffic gives after the fights they belong to.
//
// A recorder started after the game misses the messages that name everyone around the player at
// login, so the fights before the next naming message store their players as "#<id>". A player's
// fighter id is the character's own id: when a connection's name table takes a name for an id that
// has stored rows without one, those rows take it, and what the user recorded under "#<id>" follows
// (Store::adopt_name). While fights wait for the database, the name waits behind them, since they may
// be the very rows it names.
#include <fmt/format.h>

#include "tallywick/service/service.h"

namespace tallywick::service {

void TrackerService::load_unnamed() {
    std::vector<std::int64_t> ids;
    try {
        ids = store_.unnamed_fighter_ids(source_client);
    } catch (...) {
        // Fights stored from now on are still noted; those of earlier runs wait for the next start.
        log_error("could not read the players stored without a name");
        return;
    }
    std::lock_guard lock(unnamed_mutex_);
    unnamed_ids_.insert(ids.begin(), ids.end());
}

void TrackerService::name_from_history() {
    std::vector<std::int64_t> fights;
    try {
        fights = store_.adopt_known_names();
    } catch (...) {
        log_error("could not give stored players the names other fights hold");
        return;
    }
    if (fights.empty()) return;
    try {
        refresh_roles();
    } catch (...) {
        log_error("could not refresh roles; the ledger may be stale");
    }
    {
        // The ids named just now no longer wait.
        std::lock_guard lock(unnamed_mutex_);
        unnamed_ids_.clear();
    }
    load_unnamed();
    announce_changed(fights);
}

void TrackerService::note_unnamed(const recognition::FightRecord& record) {
    std::lock_guard lock(unnamed_mutex_);
    for (const auto& fighter : record.fighters) {
        if (fighter.is_player && (!fighter.name || fighter.name->empty())) unnamed_ids_.insert(fighter.fighter_id);
    }
}

void TrackerService::on_name(std::uint64_t actor_id, const std::string& name) {
    const LearnedName learned{recognition::as_signed(actor_id), name};
    {
        std::lock_guard lock(unnamed_mutex_);
        if (!unnamed_ids_.contains(learned.fighter_id)) return;
    }
    if (!replaying_now() && backlog_.queue_name_behind(learned)) return;
    try {
        if (apply_name(learned)) return;
    } catch (...) {
        // A replay ends on a database error, as it does for a fight.
        if (replaying_now()) throw;
        log_error(fmt::format("could not name the stored rows of fighter {}", learned.fighter_id));
        return;
    }
    backlog_.hold_back_name(learned);
}

bool TrackerService::apply_name(const LearnedName& learned) {
    std::vector<std::int64_t> fights;
    try {
        fights = store_.adopt_name(source_client, learned.fighter_id, learned.name);
    } catch (const storage::SqliteError& e) {
        if (replaying_now() || !database_unavailable(e)) throw;
        backlog_.set_storage_error(e.what());
        return false;
    }
    {
        // Every row of this id and source has its name now; a later unnamed fight notes it again.
        std::lock_guard lock(unnamed_mutex_);
        unnamed_ids_.erase(learned.fighter_id);
    }
    if (fights.empty()) return true;
    if (replaying_now()) {
        std::lock_guard lock(tracker_mutex_);
        roles_stale_ = true;  // inferred once for the replay's batch
    } else {
        try {
            refresh_roles();
        } catch (...) {
            log_error("could not refresh roles; the ledger may be stale");
        }
    }
    announce_changed(fights);
    return true;
}

bool TrackerService::store_waiting_names() {
    while (true) {
        const std::optional<LearnedName> front = backlog_.front_name();
        if (!front) return true;
        const LearnedName& learned = *front;
        try {
            if (!apply_name(learned)) return false;
        } catch (...) {
            log_error(fmt::format("could not name the stored rows of fighter {}; the name is dropped", learned.fighter_id));
        }
        backlog_.name_done();
    }
}

void TrackerService::announce_changed(const std::vector<std::int64_t>& fight_ids) {
    {
        std::lock_guard lock(listeners_mutex_);
        if (listeners_.empty()) return;
    }
    for (const std::int64_t id : fight_ids) {
        try {
            if (auto detail = store_.fight_detail(id)) publish(ServiceEvent{EventType::fight_updated, std::move(detail), {}});
        } catch (...) {
            log_error(fmt::format("could not read fight {} back to announce its names", id));
        }
    }
}

}  // namespace tallywick::service
