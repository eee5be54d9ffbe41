#include "layout.h"

#include <set>
#include <stdexcept>

#include "rng.h"

namespace tallywick::trafficgen {

namespace {

bool is_call(Kind k) {
    return k == Kind::ack || static_cast<int>(k) >= static_cast<int>(Kind::auth);
}

// Tokens are short lowercase strings, fixed for a build whatever the evening; the envelope's depth is
// a property of each message type, so it is fixed per build too.
void assign_tokens(Layout& l, std::uint64_t salt) {
    Rng rng(salt);
    std::set<std::string> used;
    for (std::size_t k = 0; k < KIND_COUNT; ++k) {
        std::string token;
        do {
            const double r = rng.uniform();
            const int length = r < 0.1 ? 2 : (r < 0.85 ? 3 : 4);
            token.clear();
            for (int i = 0; i < length; ++i) token.push_back(static_cast<char>('a' + rng.index(26)));
        } while (!used.insert(token).second);
        l.tokens[k] = token;
        l.depth[k] = is_call(static_cast<Kind>(k)) ? rng.irange(1, 3) : rng.irange(0, 3);
    }
}

Layout build_one() {
    Layout l;
    l.build = 1;
    l.event_field = 1;
    l.request_field = 3;
    l.response_field = 2;
    l.uid_field = 1;
    l.nest = {2, 1, 1};
    assign_tokens(l, 0x5eed0001);

    // Build 1 declares everything in numbering order.
    l.r_end_ms = 1;
    l.r_duration = 3;
    l.r_entries = 5;
    l.r_challenges = 6;
    l.r_rate = 8;
    l.r_order = "edncr";
    l.e_fighter = 1;
    l.e_outcome = 2;
    l.e_alive = 3;
    l.e_container = 4;
    l.e_prospecting = 7;
    l.e_order = "foacp";
    l.f_actor = 1;
    l.f_level = 2;
    l.f_xp = 3;
    l.f_breed = 4;
    l.f_order = "ilxb";
    l.x_current = 2;
    l.x_floor = 3;
    l.x_next = 4;
    l.x_guild = 5;
    l.x_mount = 6;
    l.x_order = "gcfnum";
    l.c_kamas = 1;
    l.c_group = 2;
    l.c_bonus = 0;
    l.g_source = 1;
    l.g_pair = 2;
    l.p_item = 1;
    l.p_quantity = 2;
    l.p_extra = 3;
    l.p_quantity_first = false;
    l.n_outer = 2;
    l.n_actor = 2;
    l.n_cell = 3;
    l.n_look = 5;
    l.n_detail = 9;
    l.n_breed = 1;
    l.n_character = 3;
    l.n_character_actor = 2;
    l.n_identity = 4;
    l.n_name = 1;
    l.n_level = 2;
    l.n_monster = 5;
    return l;
}

Layout build_two() {
    Layout l;
    l.build = 2;
    l.event_field = 2;
    l.request_field = 1;
    l.response_field = 3;
    l.uid_field = 3;
    l.nest = {4, 2, 3};
    assign_tokens(l, 0x5eed0002);

    // Build 2 was renumbered without reordering the declarations, so its wire order no longer follows
    // the field numbers: the readers' "lowest field number" rules and "first in wire order" rules give
    // different answers here.
    l.r_end_ms = 11;
    l.r_duration = 2;
    l.r_entries = 4;
    l.r_challenges = 9;
    l.r_rate = 6;
    l.r_order = "rndec";
    l.e_fighter = 3;
    l.e_outcome = 5;
    l.e_alive = 2;
    l.e_container = 6;
    l.e_prospecting = 8;
    l.e_order = "oacfp";
    l.f_actor = 5;
    l.f_level = 2;
    l.f_xp = 6;
    l.f_breed = 3;
    l.f_order = "blix";
    l.x_current = 2;
    l.x_floor = 3;
    l.x_next = 4;
    l.x_guild = 7;
    l.x_mount = 8;
    l.x_order = "fgncum";
    l.c_kamas = 3;
    l.c_group = 5;
    l.c_bonus = 6;
    l.g_source = 2;
    l.g_pair = 4;
    l.p_item = 3;
    l.p_quantity = 5;
    l.p_extra = 8;
    l.p_quantity_first = true;
    l.n_outer = 3;
    l.n_actor = 1;
    l.n_cell = 4;
    l.n_look = 6;
    l.n_detail = 7;
    l.n_breed = 4;
    l.n_character = 2;
    l.n_character_actor = 1;
    l.n_identity = 3;
    l.n_name = 2;
    l.n_level = 5;
    l.n_monster = 6;
    return l;
}

}  // namespace

const Layout& layout_for(int build) {
    static const Layout one = build_one();
    static const Layout two = build_two();
    if (build == 1) return one;
    if (build == 2) return two;
    throw std::invalid_argument("build must be 1 or 2");
}

}  // namespace tallywick::trafficgen
