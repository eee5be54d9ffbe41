// The item and map name cache filled from DofusDB. Entries never expire: an id never changes meaning,
// and a later answer for the same id replaces the entry whole.
#include <unordered_set>

#include "tallywick/storage/store.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

// Stores item and map details, reads them back by id and turns them into display text. Both
// getters drop repeated ids, query in chunks and return a map without an entry for an id that has
// no row, so callers recognise an unknown id by its absence. The upserts write a batch in one
// transaction under one timestamp. missing_item_gids compares loot with the item table to find the
// ids that upsert_items has yet to fill. The Store methods take mutex_ before they touch the
// connection.
std::vector<std::int64_t> distinct(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> seen;
    for (std::int64_t id : ids) {
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

// An empty string counts as absent, so a blank stored name falls through to the next choice in the
// labels.
bool filled(const std::optional<std::string>& text) {
    return text && !text->empty();
}

}  // namespace

// Any language other than "fr" is treated as English. With "en", an empty name_en and name_fr
// "Laine", the result is "Laine"; with neither name, gid 303 gives "#303".
std::string ItemInfo::label(std::string_view language) const {
    const auto& preferred = language == "fr" ? name_fr : name_en;
    if (filled(preferred)) return *preferred;
    if (filled(name_fr)) return *name_fr;
    if (filled(name_en)) return *name_en;
    return "#" + std::to_string(gid);
}

std::string MapInfo::label() const {
    // Tested first, so a battlefield shows this text even when it has coordinates or a sub-area
    // name.
    if (is_battlefield()) return "carte de combat";
    if (has_coordinates()) {
        return "[" + std::to_string(pos_x.value_or(0)) + "," + std::to_string(pos_y.value_or(0)) + "]";
    }
    if (filled(sub_area_name)) return *sub_area_name;
    return "#" + std::to_string(map_id);
}

std::map<std::int64_t, ItemInfo> Store::get_items(const std::vector<std::int64_t>& item_ids) {
    const std::vector<std::int64_t> ids = distinct(item_ids);
    std::map<std::int64_t, ItemInfo> items;
    if (ids.empty()) return items;
    std::lock_guard lock(mutex_);
    // A statement's parameter count is limited, so a long id list is split. The statement is
    // prepared anew for each chunk because its placeholders must match the chunk's size.
    for (auto chunk : _chunks(std::span<const std::int64_t>(ids), IDS_PER_QUERY)) {
        auto select = db().prepare(
            "SELECT gid, name_fr, name_en, level, type_name, image_url FROM item WHERE gid IN (" +
            detail::placeholders(chunk.size()) + ")");
        for (std::size_t i = 0; i < chunk.size(); ++i) select.bind(static_cast<int>(i + 1), chunk[i]);
        while (select.step()) {
            // Filled by position: the SELECT's column order must follow the field order of
            // ItemInfo.
            ItemInfo item{select.int64(0),     select.opt_text(1), select.opt_text(2),
                          select.opt_int64(3), select.opt_text(4), select.opt_text(5)};
            items.emplace(item.gid, std::move(item));
        }
    }
    return items;
}

void Store::upsert_items(const std::vector<ItemInfo>& items) {
    if (items.empty()) return;
    const double now = detail::now_s();
    std::lock_guard lock(mutex_);
    auto& conn = db();
    // Declared after the lock, so it is destroyed first and the transaction ends while mutex_ is
    // still held.
    sqlite::Transaction tx(conn);
    // Every column is overwritten, nulls included: a newer answer without an English name erases the old one.
    auto upsert = conn.prepare(
        "INSERT INTO item (gid, name_fr, name_en, level, type_name, image_url, fetched_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT (gid) DO UPDATE SET name_fr = excluded.name_fr, name_en = excluded.name_en,"
        " level = excluded.level, type_name = excluded.type_name, image_url = excluded.image_url,"
        " fetched_at = excluded.fetched_at");
    // If a gid occurs twice in the batch, the second run hits the conflict clause and the later
    // entry wins.
    for (const auto& item : items) {
        upsert.bind_all(item.gid, item.name_fr, item.name_en, item.level, item.type_name, item.image_url, now)
            .run();
    }
    tx.commit();
}

std::map<std::int64_t, MapInfo> Store::get_maps(const std::vector<std::int64_t>& map_ids) {
    const std::vector<std::int64_t> ids = distinct(map_ids);
    std::map<std::int64_t, MapInfo> maps;
    if (ids.empty()) return maps;
    std::lock_guard lock(mutex_);
    for (auto chunk : _chunks(std::span<const std::int64_t>(ids), IDS_PER_QUERY)) {
        auto select =
            db().prepare("SELECT id, pos_x, pos_y, sub_area_id, sub_area_name FROM map WHERE id IN (" +
                         detail::placeholders(chunk.size()) + ")");
        for (std::size_t i = 0; i < chunk.size(); ++i) select.bind(static_cast<int>(i + 1), chunk[i]);
        while (select.step()) {
            // Filled by position, so a column added to the SELECT must keep to the field order of
            // MapInfo.
            MapInfo map{select.int64(0), select.opt_int64(1), select.opt_int64(2), select.opt_int64(3),
                        select.opt_text(4)};
            maps.emplace(map.map_id, std::move(map));
        }
    }
    return maps;
}

void Store::upsert_maps(const std::vector<MapInfo>& maps) {
    if (maps.empty()) return;
    const double now = detail::now_s();
    std::lock_guard lock(mutex_);
    auto& conn = db();
    sqlite::Transaction tx(conn);
    auto upsert = conn.prepare(
        "INSERT INTO map (id, pos_x, pos_y, sub_area_id, sub_area_name, fetched_at) VALUES (?, ?, ?, ?, ?, ?)"
        " ON CONFLICT (id) DO UPDATE SET pos_x = excluded.pos_x, pos_y = excluded.pos_y,"
        " sub_area_id = excluded.sub_area_id, sub_area_name = excluded.sub_area_name,"
        " fetched_at = excluded.fetched_at");
    // A null coordinate or sub-area overwrites a stored one, as with items.
    for (const auto& map : maps) {
        upsert.bind_all(map.map_id, map.pos_x, map.pos_y, map.sub_area_id, map.sub_area_name, now).run();
    }
    tx.commit();
}

// With loot for items 5, 5 and 9 and only 5 in the item table, the recursion yields 5, 9, then
// NULL, which stops it, and the result is 9. Empty loot makes the first MIN NULL, so nothing is
// returned.
std::vector<std::int64_t> Store::missing_item_gids() {
    std::lock_guard lock(mutex_);
    // Asked at every status, and the loot table holds millions of lines after a few hundred evenings
    // for a few hundred distinct items: rather than every line, visit each distinct item once by
    // leaping through the item index to the next larger id.
    auto select = db().prepare(
        "WITH RECURSIVE looted(gid) AS ("
        " SELECT MIN(item_gid) FROM loot"
        " UNION ALL SELECT (SELECT MIN(l.item_gid) FROM loot l WHERE l.item_gid > looted.gid) FROM looted"
        " WHERE looted.gid IS NOT NULL)"
        " SELECT gid FROM looted WHERE gid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM item i WHERE i.gid = looted.gid)");
    std::vector<std::int64_t> gids;
    while (select.step()) gids.push_back(select.int64(0));
    return gids;
}

}  // namespace tallywick::storage
