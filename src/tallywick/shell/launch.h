// Starting the window from the command line.
//
// The program is built twice on Windows, as the windowed `Tallywick.exe` and the console
// `tallywick-cli.exe`. Opening the window from the console build would leave a terminal behind it for
// as long as it runs, so the console build started without a command hands over to the windowed build
// beside it and exits. On Linux one executable serves both and there is nothing to hand over to.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tallywick::launch {

// The file to hand over to, for the running executable `exe` (links resolved) of a packaged build:
// nothing for a development run, nothing when `exe` itself is the windowed build (any letter case:
// without this the windowed build would find itself beside itself and restart for ever), nothing
// when no windowed build is beside it; otherwise that file.
std::optional<std::filesystem::path> handover_target(
    const std::filesystem::path& exe, bool packaged,
    const std::function<bool(const std::filesystem::path&)>& exists = [](const std::filesystem::path& p) {
        std::error_code ignored;
        return std::filesystem::is_regular_file(p, ignored);
    });

// Starts the windowed build detached when handover_target() names one; whether it did. A failure to
// start it reaches the caller (std::system_error).
bool try_handover();

}  // namespace tallywick::launch
