// Helpers shared by the store_*.cpp files; not part of the Store's interface.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "tallywick/common/text.h"
#include "tallywick/storage/records.h"
#include "tallywick/storage/sqlite.h"

namespace tallywick::storage::detail {

using common::now_s;

// The states as a row holds them. This program writes only the texts of the enums; a text it does not
// know (a file edited by hand) reads as the column's default or the weaker state: a role as a client,
// a role's source as inferred (a hand-made row is never taken for the user's answer), a deal as drops,
// a pack movement as a purchase.
inline Role stored_role(std::string_view text) { return role_from_string(text).value_or(Role::client); }
inline RoleSource stored_role_source(std::string_view text) {
    return common::from_text(ROLE_SOURCES, text).value_or(RoleSource::inferred);
}
inline DealKind stored_deal_kind(std::string_view text) {
    return common::from_text(DEAL_KINDS, text).value_or(DealKind::drops);
}
inline PackMovementKind stored_pack_kind(std::string_view text) {
    return common::from_text(PACK_MOVEMENT_KINDS, text).value_or(PackMovementKind::purchase);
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

// A fighter's identity: its name, or "#" and its fighter id when it has none. An empty name is no name
// (as a fighter's display name has it): keying on '' would merge every unnamed player of every fight
// into one client and bill them together.
inline std::string identity_of(const sqlite::Statement& row, int name_column, int fighter_id_column) {
    if (!row.is_null(name_column)) {
        std::string name = row.text(name_column);
        if (!name.empty()) return name;
    }
    return "#" + std::to_string(row.int64(fighter_id_column));
}

// A sum that stops at the largest (or smallest) 64-bit value instead of wrapping or failing: one
// absurd total must not take every other figure of a screen with it (see plausible.h for why the
// bounded amounts never get there).
inline void add_capped(std::int64_t& total, std::int64_t value) {
    if (__builtin_add_overflow(total, value, &total)) {
        total = value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
}

}  // namespace tallywick::storage::detail
