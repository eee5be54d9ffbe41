// What the charts of an evening read: one session's fights by quarter hour, and every session's sums
// side by side.
#include "tallywick/storage/plausible.h"
#include "tallywick/storage/store.h"
#include "tallywick/storage/store_caches.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {

std::vector<QuarterHour> Store::quarter_hours(std::int64_t session_id) {
    std::lock_guard lock(mutex_);
    // One pass over the session's fights (fight_by_session), each fight's kamas summed from its own
    // fighters (fighter_by_fight), grouped by SQLite: a few thousand rows give at most a few dozen.
    auto select = db().prepare(
        "SELECT CAST(f.ended_at / " + std::to_string(QUARTER_HOUR_S) + " AS INTEGER) AS quarter, COUNT(*),"
        " total((SELECT total(" + detail::plausible("x.kamas", MAX_PLAUSIBLE_KAMAS) +
        ") FROM fighter x WHERE x.fight_id = f.id))"
        " FROM fight f WHERE f.session_id = ? GROUP BY quarter ORDER BY quarter");
    select.bind(1, session_id);
    std::vector<QuarterHour> out;
    while (select.step()) out.push_back({select.int64(0), select.int64(1), select.int64(2)});
    return out;
}

std::vector<SessionTally> Store::session_tallies() {
    std::lock_guard lock(mutex_);
    _sync_totals_rows();
    std::vector<SessionTally> out;
    for (const auto& [key, rows] : caches_->totals_rows.by_session) {
        if (key == detail::NO_SESSION) continue;
        SessionTally tally{key, rows.fights, 0, 0};
        // The same sums as totals(): every fighter's kamas (those it hides have none), every item.
        for (const auto& [who, player] : rows.players) detail::add_capped(tally.kamas, player.kamas);
        for (const auto& [gid, item] : rows.items) detail::add_capped(tally.items, item.total);
        out.push_back(tally);
    }
    return out;
}

}  // namespace tallywick::storage
