/*
 * Passes a console start to the windowed build beside it: try_handover supplies the running
 * executable and the packaged flag, and spawns a target only if handover_target returns one.
 */
#include "tallywick/shell/launch.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "tallywick/shell/process.h"
#include "tallywick/shell/relaunch.h"

namespace tallywick::launch {

namespace {

// Sizes are compared first, because this std::equal reads as many characters from b as a has. The
// casts matter too: std::tolower is undefined for a negative char, which a non-ASCII name can
// contain.
bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::filesystem::path> handover_target(const std::filesystem::path& exe, bool packaged,
                                                     const std::function<bool(const std::filesystem::path&)>& exists) {
    if (!packaged) return std::nullopt;
    if (same_name_ignoring_case(exe.filename().string(), relaunch::WINDOWED_EXE)) return std::nullopt;
    const auto windowed = exe.parent_path() / std::string(relaunch::WINDOWED_EXE);
    if (!exists(windowed)) return std::nullopt;
    return windowed;
}

bool try_handover() {
    const auto target = handover_target(process::executable(), process::packaged());
    if (!target) return false;
    process::spawn_detached({target->string()});
    return true;
}

}  // namespace tallywick::launch
