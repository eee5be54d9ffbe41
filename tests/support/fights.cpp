/*
 * Builds the encoded bytes of fight results and name messages for tests, from the inside out:
 * items go into groups, groups into a player's entry, and entries into a result. Each function
 * returns finished bytes that the next one wraps as a length-delimited field.
 */
#include "tallywick_test/fights.h"

namespace tallywick::test {

using capture::bytes_field;
using capture::message;
using capture::varint_field;

Bytes item(std::uint64_t gid, std::uint64_t quantity) { return message(varint_field(1, gid), varint_field(4, quantity)); }

Bytes group(std::uint64_t source, std::initializer_list<Bytes> items) {
    Bytes g = varint_field(1, source);
    // A repeated field: one field 2 per item, in the order given; an empty list leaves just the
    // source.
    for (const Bytes& i : items) g = message(g, bytes_field(2, i));
    return g;
}

Bytes player(std::uint64_t id, std::optional<std::uint64_t> outcome, std::uint64_t kamas,
             std::initializer_list<Bytes> groups, std::optional<std::uint64_t> level) {
    Bytes container = varint_field(2, kamas);
    for (const Bytes& g : groups) container = message(container, bytes_field(3, g));
    Bytes block = varint_field(4, id);
    // Without a level the field is left out, not written as 0; the outcome below is treated alike.
    if (level) block = message(varint_field(1, *level), block);
    Bytes e = message(bytes_field(1, container), bytes_field(3, block));
    if (outcome) e = message(e, varint_field(4, *outcome));
    return e;
}

Bytes monster(std::int64_t id, std::uint64_t outcome) {
    // Unlike a player, a monster gets no field 1 container, so its entry holds neither kamas nor
    // loot.
    return message(bytes_field(3, message(varint_field(1, 1), varint_field(4, id))), varint_field(4, outcome));
}

Bytes result(std::initializer_list<Bytes> entries, std::uint64_t duration_ms) {
    Bytes p = varint_field(3, duration_ms);
    for (const Bytes& e : entries) p = message(p, bytes_field(7, e));
    return p;
}

Bytes name_message(std::uint64_t id, std::string_view name, std::optional<std::uint64_t> level) {
    Bytes inner = bytes_field(1, name);
    if (level) inner = message(inner, varint_field(2, *level));
    // The id is written at two depths, both times as field 2, and the two always agree.
    return bytes_field(2, message(varint_field(2, id),
                                  bytes_field(9, bytes_field(3, message(varint_field(2, id), bytes_field(4, inner))))));
}

}  // namespace tallywick::test
