// Helpers shared by the updates_*.cpp files; not part of the updates interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tallywick/common/text.h"

namespace tallywick::updates::detail {

namespace fs = std::filesystem;

using common::lower;
using common::trim;

// UTF-8 text as a path, and a path as UTF-8 text, on every platform.
inline fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
inline std::string utf8_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace tallywick::updates::detail
