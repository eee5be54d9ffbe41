// The message envelope: finding the typed envelope (a google.protobuf.Any whose type URL begins with
// the game's host) inside one frame.
//
// The layers around the typed envelope are numbered differently from build to build, so nothing here
// depends on a field number there: the typed envelope is searched for wherever it lies, up to three
// levels below the frame's top-level wrapper. The login server, which shares the game port, never
// sends one, which is how its frames are told apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallywick/capture/naming.h"
#include "tallywick/capture/wireformat.h"

namespace tallywick::capture {

inline constexpr int ANY_TYPE_URL_FIELD = 1;
inline constexpr int ANY_VALUE_FIELD = 2;
inline constexpr int MAX_SEARCH_DEPTH = 3;

struct Envelope {
    std::string kind;           // "call" when the wrapper carries a request id, "event" otherwise
    UVarint envelope_field;     // number of the frame's top-level field that held the wrapper
    std::optional<UVarint> uid;  // the wrapper's first varint field, whatever its number
    std::string type_url;
    Bytes payload;  // the game message itself

    std::string_view name() const noexcept { return short_name(type_url); }
    std::vector<Field> fields() const { return read_fields(payload); }
};

// Where the typed envelope lies inside a frame, as views into the frame's bytes.
struct EnvelopeView {
    bool call = false;
    UVarint envelope_field;
    std::optional<UVarint> uid;
    std::string_view type_url;
    ByteView payload;
};

// The envelope of a frame payload, or nothing when the frame is not a game-server message.
std::optional<Envelope> parse(ByteView frame);
// The same search without copying anything out of the frame.
std::optional<EnvelopeView> parse_view(ByteView frame) noexcept;
// Whether parse() yields an envelope: the validator of the frame decoders.
bool looks_like_frame(ByteView frame) noexcept;

Envelope to_envelope(const EnvelopeView& view);

}  // namespace tallywick::capture
