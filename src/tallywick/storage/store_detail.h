// Helpers shared by the store_*.cpp files; not part of the Store's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tallywick::storage::detail {

// The current time in seconds since the Unix epoch.
inline double now_s() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// "?, ?, ?" for an IN (...) list of n bound values.
inline std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

// The loot rows with their fighter (alias x) and fight (alias f). Without statistics SQLite walks
// loot_by_item to save the grouping sort, a random read of every loot row even for one session: for
// one session start from the session's fights instead (CROSS JOIN fixes that order), and for every
// session read loot in table order (select the item id as +l.item_gid so its index is not chosen).
inline std::string loot_join(bool one_session) {
    return one_session ? "fight f CROSS JOIN loot l ON l.fight_id = f.id CROSS JOIN fighter x ON x.id = l.fighter_pk"
                       : "loot l JOIN fighter x ON x.id = l.fighter_pk JOIN fight f ON f.id = x.fight_id";
}

}  // namespace tallywick::storage::detail
