/*
 * Builds the wire bytes of the generated game's messages, taking most field numbers and the order
 * of many fields from a Layout. A nested message is finished first and then handed to its parent
 * as a bytes field, so a fight result grows from item pairs through reward groups, containers and
 * fighter blocks to entries. The payload functions return bare message bytes; game_frame adds the
 * token, the nesting, the optional uid and the wrapper field. The helpers that take an Rng advance
 * the caller's generator, so the order in which they are called and draw is part of the output.
 */
#include "messages.h"

#include <array>

#include "tallywick_test/wire.h"

namespace tallywick::trafficgen {

namespace {

// Field numbers are plain ints up to this point; a negative one would turn into a huge unsigned
// number in the cast.
Bytes vf(int number, std::int64_t value) {
    return capture::varint_field(static_cast<std::uint64_t>(number), value);
}
Bytes bf(int number, const Bytes& payload) {
    return capture::bytes_field(static_cast<std::uint64_t>(number), capture::ByteView(payload));
}
Bytes sf(int number, const std::string& text) {
    return capture::bytes_field(static_cast<std::uint64_t>(number), std::string_view(text));
}
// part must not be out itself: inserting a vector's own range into it is undefined.
void put(Bytes& out, const Bytes& part) {
    out.insert(out.end(), part.begin(), part.end());
}

Bytes item_pair(const Layout& l, std::int64_t item, std::int64_t quantity, std::int64_t extra) {
    Bytes out;
    if (l.p_quantity_first) {
        put(out, vf(l.p_quantity, quantity));
        put(out, vf(l.p_item, item));
    } else {
        put(out, vf(l.p_item, item));
        put(out, vf(l.p_quantity, quantity));
    }
    // An extra of 0 cannot be written as a value, because it selects the short form. Item 500,
    // quantity 3, extra 0 gives two varints; extra 7 appends a third, whichever of the first two
    // leads.
    if (extra != 0) put(out, vf(l.p_extra, extra));
    return out;
}

Bytes reward_group(const Layout& l, const RewardGroup& g) {
    Bytes out = vf(l.g_source, g.source);
    for (std::size_t i = 0; i < g.items.size(); ++i) {
        // extra runs parallel to items and is read without a bounds check, so it needs at least as
        // many elements, zeros included.
        put(out, bf(l.g_pair, item_pair(l, g.items[i].first, g.items[i].second, g.extra[i])));
    }
    return out;
}

Bytes container(const Layout& l, const ResultEntry& e) {
    Bytes out;
    // Field number 0 means that the layout has no such field. Where it has one, the field carries
    // a constant 0.
    if (l.c_bonus != 0) put(out, vf(l.c_bonus, 0));
    put(out, vf(l.c_kamas, e.kamas));
    for (const RewardGroup& g : e.groups) put(out, bf(l.c_group, reward_group(l, g)));
    return out;
}

Bytes experience(const Layout& l, const ResultEntry& e) {
    Bytes out;
    // The order string decides both sequence and presence: a letter left out drops its field, a
    // repeated letter writes it twice and an unknown one is skipped silently. With "gc" the result
    // is xp_gained followed by xp_current and nothing else. The other order strings below work the
    // same way.
    for (char c : l.x_order) {
        switch (c) {
            case 'g':
                // Gained experience sits in field 1 whatever the layout says; the other numbers
                // here come from it.
                put(out, vf(1, e.xp_gained));
                break;
            case 'c':
                put(out, vf(l.x_current, e.xp_current));
                break;
            case 'f':
                put(out, vf(l.x_floor, e.xp_floor));
                break;
            case 'n':
                put(out, vf(l.x_next, e.xp_next));
                break;
            case 'u':
                put(out, vf(l.x_guild, e.xp_guild));
                break;
            case 'm':
                put(out, vf(l.x_mount, e.xp_mount));
                break;
            default:
                break;
        }
    }
    return out;
}

Bytes fighter_block(const Layout& l, const ResultEntry& e) {
    Bytes out;
    for (char c : l.f_order) {
        switch (c) {
            case 'i':
                put(out, vf(l.f_actor, e.id));
                break;
            case 'l':
                put(out, vf(l.f_level, e.level));
                break;
            case 'x':
                // For a monster the letter adds nothing at all, not an empty experience block, so
                // the presence of the field itself tells players apart.
                if (e.player) put(out, bf(l.f_xp, experience(l, e)));
                break;
            case 'b':
                put(out, vf(l.f_breed, e.breed));
                break;
            default:
                break;
        }
    }
    return out;
}

Bytes entry(const Layout& l, const ResultEntry& e) {
    Bytes out;
    for (char c : l.e_order) {
        switch (c) {
            case 'p':
                // Left out for monsters rather than written as 0.
                if (e.player) put(out, vf(l.e_prospecting, e.prospecting));
                break;
            case 'o':
                put(out, vf(l.e_outcome, e.outcome));
                break;
            case 'a':
                put(out, vf(l.e_alive, e.alive));
                break;
            case 'f':
                put(out, bf(l.e_fighter, fighter_block(l, e)));
                break;
            case 'c':
                // Written for losers and monsters too: without groups it still holds the kamas
                // field.
                put(out, bf(l.e_container, container(l, e)));
                break;
            default:
                break;
        }
    }
    return out;
}

}  // namespace

Bytes fight_result_payload(const Layout& l, const FightResultMessage& m) {
    Bytes out;
    for (char c : l.r_order) {
        switch (c) {
            case 'r':
                put(out, vf(l.r_rate, 100));
                break;
            case 'e':
                put(out, vf(l.r_end_ms, m.end_ms));
                break;
            case 'd':
                put(out, vf(l.r_duration, m.duration_ms));
                break;
            case 'n':
                // A repeated field: one bytes field per entry under the same number, in vector
                // order. An empty vector leaves no trace in the payload.
                for (const ResultEntry& e : m.entries) put(out, bf(l.r_entries, entry(l, e)));
                break;
            case 'c':
                for (const Challenge& ch : m.challenges) {
                    // Inside a challenge the numbers 1 to 3 are fixed; only the field that holds
                    // it follows the layout.
                    put(out, bf(l.r_challenges,
                                capture::message(vf(1, ch.id), vf(2, ch.bonus), vf(3, ch.success))));
                }
                break;
            default:
                break;
        }
    }
    return out;
}

Bytes show_player_payload(const Layout& l, std::int64_t id, int cell, const std::string& look, int breed,
                          const std::string& name, int level) {
    const Bytes identity = capture::message(sf(l.n_name, name), vf(l.n_level, level));
    // The actor id goes out twice, here beside the identity and again in the outer message, and
    // both must be the same id.
    const Bytes character = capture::message(vf(l.n_character_actor, id), bf(l.n_identity, identity));
    Bytes detail;
    // Keeps the two fields in ascending number order: with breed 2 and character 5 the breed goes
    // first, with 5 and 2 the character does.
    if (l.n_breed < l.n_character) {
        detail = capture::message(vf(l.n_breed, breed), bf(l.n_character, character));
    } else {
        detail = capture::message(bf(l.n_character, character), vf(l.n_breed, breed));
    }
    const Bytes outer =
        capture::message(vf(l.n_actor, id), vf(l.n_cell, cell), sf(l.n_look, look), bf(l.n_detail, detail));
    return bf(l.n_outer, outer);
}

Bytes show_monster_payload(const Layout& l, std::int64_t id, int cell, const std::string& look,
                           int template_id, int grade, int level) {
    const Bytes monster = capture::message(vf(1, template_id), vf(2, grade), vf(3, level));
    // The outer message matches the player's field for field; only what lies inside the detail
    // differs, and no name is sent.
    const Bytes detail = bf(l.n_monster, monster);
    const Bytes outer =
        capture::message(vf(l.n_actor, id), vf(l.n_cell, cell), sf(l.n_look, look), bf(l.n_detail, detail));
    return bf(l.n_outer, outer);
}

Bytes lone_varint_payload(std::int64_t value) {
    return vf(1, value);
}

Bytes game_frame(const Layout& l, Kind k, const Bytes& payload, Wrapper wrapper,
                 std::optional<std::uint64_t> uid) {
    Bytes inner = test::any_message(l.token(k), payload);
    // Wraps from the inside out, so nest[0] ends up outermost. At depth 2 the message goes into
    // nest[1] and that into nest[0]; at depth 0 the loop does not run. nest needs an element for
    // each level of depth.
    for (int level = l.depth_of(k); level >= 1; --level)
        inner = bf(l.nest[static_cast<std::size_t>(level - 1)], inner);
    Bytes body;
    // Tests presence, not value, so a uid of 0 is still written. It goes ahead of the message.
    if (uid) put(body, vf(l.uid_field, static_cast<std::int64_t>(*uid)));
    put(body, inner);
    const int top = wrapper == Wrapper::event     ? l.event_field
                    : wrapper == Wrapper::request ? l.request_field
                                                  : l.response_field;
    return test::frame(bf(top, body));
}

std::string look_string(Rng& rng, int breed) {
    // One draw per statement: the operands of + are evaluated in no fixed order.
    const int skin = breed * 10 + rng.irange(0, 1);
    const int head = rng.irange(2000, 2999);
    const int colour1 = rng.irange(1, 16777215);
    const int colour2 = rng.irange(1, 16777215);
    const int scale = rng.irange(90, 140);
    // Breed 8 could give "{1|81,2345|1=255,2=65280|100}". The five draws above happen on each
    // call, so adding or removing one shifts whatever is drawn later from the same generator.
    return "{1|" + std::to_string(skin) + "," + std::to_string(head) + "|1=" + std::to_string(colour1) +
           ",2=" + std::to_string(colour2) + "|" + std::to_string(scale) + "}";
}

Bytes fields(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes packed_varints(Rng& rng, std::size_t count, std::int64_t max_value) {
    Bytes out;
    // Bare values from 0 to max_value inclusive, with no tag or count between them; the caller has
    // to put the blob into a bytes field.
    for (std::size_t i = 0; i < count; ++i) put(out, capture::encode_varint(rng.range(0, max_value)));
    return out;
}

std::string chat_line(Rng& rng) {
    static const std::array<const char*, 16> LINES = {"salut tout le monde",
                                                      "qui pour le donjon bouftou ?",
                                                      "gg bien joué",
                                                      "je reviens dans 5 min",
                                                      "vends pano aventurier pas cher",
                                                      "merci pour le combat",
                                                      "on enchaîne ?",
                                                      "lag de fou ce soir",
                                                      "quelqu'un a vu le marchand ?",
                                                      "recrute guilde lvl 12",
                                                      "ok go",
                                                      "prochain combat dans la salle 3",
                                                      "achète ailes de tofu x50",
                                                      "bonne soirée à tous",
                                                      "pause pipi",
                                                      "tu peux me passer le pain ?"};
    // One draw, reduced modulo the number of lines: adding, removing or moving a line changes the
    // text a given seed produces.
    return LINES[rng.index(LINES.size())];
}

}  // namespace tallywick::trafficgen
