// Turning a typed envelope's type URL into the message's short name.
#pragma once

#include <string_view>

namespace tallywick::capture {

// The game's type-URL host followed by "/": the prefix of every game message's type URL.
inline constexpr std::string_view ANKAMA_TYPE_HOST = "type.ankama.com/";
// What older, un-obfuscated builds put before every message name.
inline constexpr std::string_view LEGACY_PREFIX = "com.ankama.dofus.server.game.protocol.";
static_assert(ANKAMA_TYPE_HOST.size() == 16);
static_assert(LEGACY_PREFIX.size() == 38);

// Begins with the game's host and has something after it.
bool is_game_type(std::string_view type_url) noexcept;
// The text after the last "/", or the whole URL when it has none.
std::string_view full_name(std::string_view type_url) noexcept;
// full_name without LEGACY_PREFIX: the obfuscated token on current builds, the full name on older ones.
std::string_view short_name(std::string_view type_url) noexcept;

}  // namespace tallywick::capture
