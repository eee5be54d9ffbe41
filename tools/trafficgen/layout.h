// What differs between two game builds: the token of every message, how deep each message's typed
// envelope sits below its wrapper, the frame's wrapper fields, and the field numbers (and, where the
// game's declarations are not in numbering order, the wire order) of every structure the recognition
// layer reads.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace tallywick::trafficgen {

enum class Kind : int {
    // Server to client: what recognition reads.
    fight_result,
    map,
    show_fighter,
    // Server to client: lone varint in field 1, like the map announcement.
    kamas_update,
    life_points,
    time_sync,
    // Server to client: everything else.
    chat,
    ack,
    server_hello,
    character_list,
    inventory,
    inventory_update,
    stats,
    quests,
    map_info,
    actor_move,
    fight_start,
    fight_end,
    turn_start,
    sequence,
    life_update,
    // Client to server.
    auth,
    character_select,
    move_request,
    attack_request,
    ready_request,
    cast_request,
    chat_request,
    ping,
    count
};
inline constexpr std::size_t KIND_COUNT = static_cast<std::size_t>(Kind::count);

struct Layout {
    int build = 1;

    // Frame: the top-level field of each wrapper kind, the wrapper's request id field, and the fields
    // that nest the typed envelope 1 to 3 levels below the wrapper.
    int event_field = 0;
    int request_field = 0;
    int response_field = 0;
    int uid_field = 0;
    std::array<int, 3> nest{};

    std::array<std::string, KIND_COUNT> tokens;
    std::array<int, KIND_COUNT> depth{};  // 0: the wrapper is the typed envelope itself

    // Fight result message. Order strings give the wire order of the parts:
    // r rate, e end time, c challenges, n entries, d duration.
    int r_end_ms = 0, r_duration = 0, r_entries = 0, r_challenges = 0, r_rate = 0;
    std::string r_order;
    // Entry: p prospecting (players only), o outcome, a alive, f fighter block, c rewards container.
    int e_fighter = 0, e_outcome = 0, e_alive = 0, e_container = 0, e_prospecting = 0;
    std::string e_order;
    // Fighter block: i actor id, l level, x experience block (players), b breed or monster template.
    int f_actor = 0, f_level = 0, f_xp = 0, f_breed = 0;
    std::string f_order;
    // Experience block: g gained (always field 1), c current, f level floor, n next floor, u guild,
    // m mount.
    int x_current = 0, x_floor = 0, x_next = 0, x_guild = 0, x_mount = 0;
    std::string x_order;
    // Rewards container: kamas, reward groups, and an always-zero bonus varint (0: none) sent first.
    int c_kamas = 0, c_group = 0, c_bonus = 0;
    // Reward group: dropping monster, item pairs.
    int g_source = 0, g_pair = 0;
    // Item pair: item id, quantity, optional third varint; quantity_first: wire order.
    int p_item = 0, p_quantity = 0, p_extra = 0;
    bool p_quantity_first = false;

    // Actor-name message: outer { actor, cell, look, detail { breed, character { actor, identity {
    // name, level } } } }; monsters: detail { monster { template, grade, level } }.
    int n_outer = 0, n_actor = 0, n_cell = 0, n_look = 0, n_detail = 0, n_breed = 0, n_character = 0,
        n_character_actor = 0, n_identity = 0, n_name = 0, n_level = 0, n_monster = 0;

    const std::string& token(Kind k) const { return tokens[static_cast<std::size_t>(k)]; }
    int depth_of(Kind k) const { return depth[static_cast<std::size_t>(k)]; }
};

// Throws std::invalid_argument for a build other than 1 or 2.
const Layout& layout_for(int build);

}  // namespace tallywick::trafficgen
