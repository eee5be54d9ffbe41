// The item-by-fighter pivot of a session or of the whole history. Unlike the ledger it ignores roles
// and deals: the user's own character is a column like any other.
#include <algorithm>

#include "tallywick/storage/store.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {

TotalsRecord Store::totals(std::optional<std::int64_t> session_id) {
    TotalsRecord record;
    std::map<std::string, PlayerTotals> players;
    std::map<std::int64_t, ItemTotals> items;
    {
        std::lock_guard lock(mutex_);
        auto& conn = db();
        const SessionFilter filter = _session_filter(session_id);

        // Summed here rather than by GROUP BY, which sorts the whole scope first (as in the ledger).
        auto fighters = conn.prepare(
            "SELECT x.name, x.fighter_id, x.kamas, x.xp, x.is_player FROM fighter x JOIN fight f ON f.id = x.fight_id"
            " WHERE " + filter.sql);
        filter.bind(fighters, 1);
        while (fighters.step()) {
            std::string who = detail::identity_of(fighters, 0, 1);
            PlayerTotals& p = players[who];
            if (p.name.empty()) p.name = std::move(who);
            detail::add_checked(p.kamas, fighters.int64(2));
            detail::add_checked(p.xp, fighters.int64(3));
            ++p.fights;
            if (fighters.int64(4) != 0) p.is_player = true;
        }

        auto loot = conn.prepare("SELECT x.name, x.fighter_id, +l.item_gid, l.quantity FROM " +
                                 detail::loot_join(session_id.has_value()) + " WHERE " + filter.sql);
        filter.bind(loot, 1);
        while (loot.step()) {
            const std::string who = detail::identity_of(loot, 0, 1);
            const std::int64_t gid = loot.int64(2), quantity = loot.int64(3);
            ItemTotals& item = items[gid];
            item.gid = gid;
            detail::add_checked(item.per_player[who], quantity);
            detail::add_checked(item.total, quantity);
            detail::add_checked(players[who].items, quantity);
        }

        auto count = conn.prepare("SELECT COUNT(*) FROM fight f WHERE " + filter.sql);
        filter.bind(count, 1);
        count.step();
        record.fights = count.int64(0);
    }

    std::vector<std::int64_t> gids;
    for (const auto& [gid, item] : items) gids.push_back(gid);
    const auto cache = get_items(gids);
    for (auto& [gid, item] : items) {
        item.name = "#" + std::to_string(gid);
        if (auto it = cache.find(gid); it != cache.end()) {
            item.name = it->second.label();
            item.image_url = it->second.image_url;
            item.type_name = it->second.type_name;
            item.known = true;
        }
        record.total_items += item.total;
        record.items.push_back(std::move(item));
    }
    std::sort(record.items.begin(), record.items.end(), [](const ItemTotals& a, const ItemTotals& b) {
        if (a.total != b.total) return a.total > b.total;
        if (a.name != b.name) return a.name < b.name;
        return a.gid < b.gid;
    });

    for (auto& [name, p] : players) {
        if (!p.is_player && p.items == 0 && p.kamas == 0) continue;  // a monster with nothing to show
        record.total_kamas += p.kamas;
        record.players.push_back(std::move(p));
    }
    std::stable_sort(record.players.begin(), record.players.end(),
                     [](const PlayerTotals& a, const PlayerTotals& b) { return a.items > b.items; });
    return record;
}

}  // namespace tallywick::storage
