// The item-by-fighter pivot of a session or of the whole history. Unlike the ledger it ignores roles
// and deals: the user's own character is a column like any other.
#include <algorithm>

#include "tallywick/storage/plausible.h"
#include "tallywick/storage/store.h"
#include "tallywick/storage/store_caches.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

using detail::TotalsRows;

// The sums of one scope into out[0], or of every session into out[session id] (`per_session`).
// Summed here rather than by GROUP BY, which sorts the whole scope first (as in the ledger).
void read_totals(sqlite::Connection& db, bool per_session, const detail::Scope& scope,
                 std::map<std::int64_t, TotalsRows>& out) {
    const std::string group = per_session ? "COALESCE(f.session_id, 0)" : "0";
    // Amounts beyond what the game can hand out stay out of the sums (plausible.h); the fighter row
    // still counts, and a loot line beyond a stack is left out whole.
    auto fighters = db.prepare("SELECT " + group + ", x.name, x.fighter_id, " +
                               detail::plausible("x.kamas", MAX_PLAUSIBLE_KAMAS) + ", " +
                               detail::plausible("x.xp", MAX_PLAUSIBLE_XP) +
                               ", x.is_player FROM fighter x"
                               " JOIN fight f ON f.id = x.fight_id WHERE " +
                               scope.where);
    scope.bind(fighters);
    while (fighters.step()) {
        std::string who = detail::identity_of(fighters, 1, 2);
        PlayerTotals& p = out[fighters.int64(0)].players[who];
        if (p.name.empty()) p.name = std::move(who);
        detail::add_capped(p.kamas, fighters.int64(3));
        detail::add_capped(p.xp, fighters.int64(4));
        ++p.fights;
        if (fighters.int64(5) != 0) p.is_player = true;
    }

    auto loot = db.prepare("SELECT " + group + ", x.name, x.fighter_id, +l.item_gid, l.quantity FROM " +
                           detail::loot_join(scope.one_session) + " WHERE " +
                           detail::within("l.quantity", MAX_PLAUSIBLE_QUANTITY) + " AND " + scope.where);
    scope.bind(loot);
    while (loot.step()) {
        TotalsRows& rows = out[loot.int64(0)];
        const std::string who = detail::identity_of(loot, 1, 2);
        const std::int64_t gid = loot.int64(3), quantity = loot.int64(4);
        ItemTotals& item = rows.items[gid];
        item.gid = gid;
        detail::add_capped(item.per_player[who], quantity);
        detail::add_capped(item.total, quantity);
        detail::add_capped(rows.players[who].items, quantity);
    }

    auto count = db.prepare("SELECT " + group + ", COUNT(*) FROM fight f WHERE " + scope.where + " GROUP BY 1");
    scope.bind(count);
    while (count.step()) out[count.int64(0)].fights = count.int64(1);
}

// Adds one session's sums to those of others, as one read of their fights together would have them.
void add_totals(TotalsRows& total, const TotalsRows& part) {
    for (const auto& [who, p] : part.players) {
        PlayerTotals& sum = total.players[who];
        if (sum.name.empty()) sum.name = p.name;
        detail::add_capped(sum.kamas, p.kamas);
        detail::add_capped(sum.xp, p.xp);
        sum.fights += p.fights;
        sum.is_player = sum.is_player || p.is_player;
        detail::add_capped(sum.items, p.items);
    }
    for (const auto& [gid, item] : part.items) {
        ItemTotals& sum = total.items[gid];
        sum.gid = gid;
        for (const auto& [who, quantity] : item.per_player) detail::add_capped(sum.per_player[who], quantity);
        detail::add_capped(sum.total, item.total);
    }
    total.fights += part.fights;
}

}  // namespace

void Store::_sync_totals_rows() {
    auto& conn = db();
    _take_session_notes();
    const auto read = [&conn](bool per_session, const detail::Scope& scope, std::map<std::int64_t, TotalsRows>& out) {
        read_totals(conn, per_session, scope, out);
    };
    detail::sync_sessions(caches_->totals_rows, conn, detail::summary::Kind::totals, read);
}

TotalsRecord Store::totals(std::optional<std::int64_t> session_id) {
    TotalsRecord record;
    TotalsRows rows;
    {
        std::lock_guard lock(mutex_);
        if (session_id) {
            std::map<std::int64_t, TotalsRows> one;
            read_totals(db(), false, detail::Scope::of(session_id), one);
            rows = std::move(one[0]);
        } else {
            // The whole history after every fight: each session's sums are remembered, and only the
            // sessions a write touched are read again.
            _sync_totals_rows();
            for (const auto& [key, part] : caches_->totals_rows.by_session) add_totals(rows, part);
        }
    }
    record.fights = rows.fights;

    std::vector<std::int64_t> gids;
    for (const auto& [gid, item] : rows.items) gids.push_back(gid);
    const auto cache = get_items(gids);
    for (auto& [gid, item] : rows.items) {
        item.name = "#" + std::to_string(gid);
        if (auto it = cache.find(gid); it != cache.end()) {
            item.name = it->second.label();
            item.image_url = it->second.image_url;
            item.type_name = it->second.type_name;
            item.known = true;
        }
        detail::add_capped(record.total_items, item.total);
        record.items.push_back(std::move(item));
    }
    std::sort(record.items.begin(), record.items.end(), [](const ItemTotals& a, const ItemTotals& b) {
        if (a.total != b.total) return a.total > b.total;
        if (a.name != b.name) return a.name < b.name;
        return a.gid < b.gid;
    });

    for (auto& [name, p] : rows.players) {
        if (!p.is_player && p.items == 0 && p.kamas == 0) continue;  // a monster with nothing to show
        detail::add_capped(record.total_kamas, p.kamas);
        record.players.push_back(std::move(p));
    }
    std::stable_sort(record.players.begin(), record.players.end(),
                     [](const PlayerTotals& a, const PlayerTotals& b) { return a.items > b.items; });
    return record;
}

}  // namespace tallywick::storage
