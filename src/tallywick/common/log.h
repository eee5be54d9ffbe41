// Process-wide loggers, one per module, named "tallywick.<module>".
//
// Every logger writes to one shared distribution sink, so the outputs chosen by the shell's
// logging_setup::configure() also apply to loggers that were created (and cached by their modules)
// before it ran. The loggers are deliberately kept out of spdlog's own registry: registering them
// would let spdlog replace our LineFormatter with its default pattern.
//
// Until someone calls set_outputs(), the only output is standard error with a threshold of warning,
// so a console command that never configures logging still shows its warnings and nothing else.
// Loggers start at level info; set_level() changes every logger, present and future.
//
// Usage:
//     log::of<"store">()->info("Opened {}", path);
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

namespace tallywick::log {

// The logger "tallywick.<module>", or "tallywick" for an empty module. Always the same object for a
// given name; safe to call from any thread.
std::shared_ptr<spdlog::logger> get(std::string_view module);

// A module's name as a template argument, so that each module's logger is looked up once.
template <std::size_t N>
struct ModuleName {
    char text[N] = {};
    constexpr ModuleName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: implicit by design
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The module's logger: the one way modules get theirs ("tallywick.<module>").
template <ModuleName Module>
const std::shared_ptr<spdlog::logger>& of() {
    static const std::shared_ptr<spdlog::logger> instance = get(Module.view());
    return instance;
}

// Replaces every output at once (the previous ones are flushed first).
void set_outputs(std::vector<spdlog::sink_ptr> sinks);

// Sets the level of every logger, present and future. "tallywick.http" never goes below warning:
// the HTTP client's chatter would otherwise drown a debug log.
void set_level(spdlog::level::level_enum level);

// Flushes every output. Also runs at normal process exit.
void flush();

// One record per line: "2024-05-01 21:03:07 INFO    tallywick.store: message", local time, the
// level name padded to 7 characters (CRITICAL keeps its 8).
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    // Many records share a second: format the date and time once per second.
    std::time_t cached_second_ = -1;
    char cached_time_[32] = {};
    std::size_t cached_time_size_ = 0;
};

}  // namespace tallywick::log
