/*
 * Slices type URLs without copying, so a returned name points into the caller's text and must not
 * outlive it.
 */
#include "tallywick/capture/naming.h"

namespace tallywick::capture {

bool is_game_type(std::string_view type_url) noexcept {
    return type_url.size() > ANKAMA_TYPE_HOST.size() && type_url.starts_with(ANKAMA_TYPE_HOST);
}

std::string_view full_name(std::string_view type_url) noexcept {
    const auto slash = type_url.rfind('/');
    return slash == std::string_view::npos ? type_url : type_url.substr(slash + 1);
}

std::string_view short_name(std::string_view type_url) noexcept {
    std::string_view name = full_name(type_url);
    // Matched after the cut at the slash, because the prefix begins the name, not the URL.
    if (name.starts_with(LEGACY_PREFIX)) name.remove_prefix(LEGACY_PREFIX.size());
    return name;
}

}  // namespace tallywick::capture
