// Builders of game messages and frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tallywick/capture/wireformat.h"

namespace tallywick::test {

using capture::Bytes;
using capture::ByteView;

// A typed envelope (google.protobuf.Any) of the game: field 1 the type URL, field 2 the message.
Bytes any_message(std::string_view token, ByteView payload);

struct GameMessage {
    GameMessage() = default;
    GameMessage(std::string token_, Bytes payload_, std::uint64_t wrapper_field_ = 1,
                std::optional<std::uint64_t> uid_ = std::nullopt)
        : token(std::move(token_)), payload(std::move(payload_)), wrapper_field(wrapper_field_), uid(uid_) {}

    std::string token = "aqr";       // the obfuscated message name
    Bytes payload;                   // the game message
    std::uint64_t wrapper_field = 1;  // top-level field of the frame that holds the wrapper
    std::optional<std::uint64_t> uid;  // present: a call, whose wrapper starts with this varint
};

// A frame payload: the wrapper (with its uid first, when given) around the typed envelope.
Bytes frame_payload(const GameMessage& message);
// Length prefix and payload.
Bytes frame(ByteView payload);
Bytes game_frame(const GameMessage& message);
// A frame of the given total length (prefix included) carrying a game message whose payload is
// filler: lets a test or benchmark pick frame sizes. total must be at least 40.
Bytes game_frame_of_size(std::size_t total, std::uint32_t seed = 0);
// A login-server style frame: a plausible protobuf message without any typed envelope.
Bytes login_frame(std::size_t payload_size, std::uint32_t seed = 0);

Bytes concat(std::initializer_list<ByteView> parts);

}  // namespace tallywick::test
