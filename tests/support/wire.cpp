/*
 * Builds frames from the inside out: the payload goes into a typed envelope, that into a wrapper,
 * that into one field of the frame, and a varint length goes in front. The sized builders fill
 * their messages from a seeded generator, so equal arguments give equal bytes.
 */
#include "tallywick_test/wire.h"

#include <stdexcept>

#include "tallywick/capture/framing.h"
#include "tallywick/capture/naming.h"

namespace tallywick::test {

using namespace capture;

Bytes any_message(std::string_view token, ByteView payload) {
    const std::string url = std::string(ANKAMA_TYPE_HOST) + std::string(token);
    return message(bytes_field(1, url), bytes_field(2, payload));
}

Bytes frame_payload(const GameMessage& m) {
    Bytes wrapper;
    // Presence decides, not the value: a uid of 0 still makes a call.
    if (m.uid) wrapper = varint_field(1, *m.uid);
    const Bytes any = any_message(m.token, m.payload);
    const Bytes inner = bytes_field(2, any);
    wrapper.insert(wrapper.end(), inner.begin(), inner.end());
    return bytes_field(m.wrapper_field, wrapper);
}

Bytes frame(ByteView payload) {
    Bytes out = write_uvarint(payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes game_frame(const GameMessage& m) { return frame(frame_payload(m)); }

Bytes game_frame_of_size(std::size_t total, std::uint32_t seed) {
    if (total < 40) throw std::invalid_argument("game_frame_of_size: at least 40 bytes");
    Bytes text(total);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : text) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<std::uint8_t>(state >> 24);
    }
    auto build = [&](std::size_t filler, bool pad) {
        GameMessage m;
        m.token = "fgt";
        const ByteView fill(text.data(), filler);
        m.payload = pad ? message(varint_field(1, seed), bytes_field(3, fill), varint_field(4, 0))
                        : message(varint_field(1, seed), bytes_field(3, fill));
        return game_frame(m);
    };
    // The headers grow by a byte whenever a length crosses a varint boundary, so search near the
    // estimate, with and without a two-byte padding field.
    const std::size_t overhead = build(0, false).size();
    // With empty filler the headers are at their smallest, so this estimate can only be too large
    // and the search need only go down.
    const std::size_t estimate = total > overhead ? total - overhead : 0;
    // Padding reaches sizes that filler alone skips. Going from 127 to 128 filler bytes adds two
    // bytes, since the length prefix grows too; 126 bytes with the padding field give the size
    // between.
    for (std::size_t back = 0; back <= 12 && back <= estimate; ++back) {
        for (bool pad : {false, true}) {
            Bytes f = build(estimate - back, pad);
            if (f.size() == total) return f;
        }
    }
    throw std::logic_error("game_frame_of_size: no exact size");
}

Bytes login_frame(std::size_t payload_size, std::uint32_t seed) {
    // The size is approximate, with 8 bytes set aside for field headers: 100 gives 92 letters, and
    // 8 or less gives one.
    Bytes text(payload_size > 8 ? payload_size - 8 : 1);
    std::uint32_t state = seed + 7;
    for (auto& b : text) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>('a' + (state >> 24) % 26);
    }
    return frame(message(varint_field(1, 42), bytes_field(2, text)));
}

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace tallywick::test
