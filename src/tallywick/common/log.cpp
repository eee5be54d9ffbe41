/*
 * Creates loggers on request and keeps them in one registry that is built on first use. A logger
 * takes its level when get() creates it, and set_level() changes the stored level and the cached
 * loggers under the same mutex, so a logger created at that moment cannot miss the change. A
 * record passes its logger's level first, then goes through the shared sink to the outputs, where
 * an output's own threshold may still drop it. set_outputs() and flush() take no registry lock and
 * rely on the one inside the sink.
 */
#include "tallywick/common/log.h"

#include <spdlog/details/os.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tallywick::log {
namespace {

constexpr std::string_view ROOT_NAME = "tallywick";
constexpr std::string_view HTTP_LOGGER_NAME = "tallywick.http";

// The mutex guards `loggers` and `level`. The `outputs` pointer is never replaced after
// construction, only the list of sinks inside it, so the pointer each logger holds stays good.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    spdlog::level::level_enum level = spdlog::level::info;

    Registry() {
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_formatter(std::make_unique<LineFormatter>());
        console->set_level(spdlog::level::warn);
        outputs->set_sinks({std::move(console)});
    }
};

Registry& registry() {
    // Never destroyed: a worker thread left running after a stop time-out may still log while static
    // objects are torn down. The outputs are flushed at exit instead.
    static Registry* const instance = [] {
        auto* created = new Registry();
        // The handler calls registry() again, which is fine only because it runs at exit, long
        // after this initialiser has returned.
        std::atexit([] { flush(); });
        return created;
    }();
    return *instance;
}

// spdlog's levels rise with severity, so the larger one is the quieter: debug becomes warn for the
// HTTP logger, while err stays err.
spdlog::level::level_enum effective_level(std::string_view name, spdlog::level::level_enum level) {
    return name == HTTP_LOGGER_NAME ? std::max(level, spdlog::level::warn) : level;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        default:
            return "CRITICAL";
    }
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view module) {
    std::string name(ROOT_NAME);
    if (!module.empty()) {
        name += '.';
        name += module;
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Lookup and insertion share one lock, so two threads asking for a new name at once get the
    // same logger.
    if (auto found = r.loggers.find(name); found != r.loggers.end()) return found->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.outputs);
    logger->set_level(effective_level(name, r.level));
    // Warnings and errors reach the file at once, so they survive a crash that follows them.
    logger->flush_on(spdlog::level::warn);
    // The name is moved last, since the lines above still read it.
    r.loggers.emplace(std::move(name), logger);
    return logger;
}

void set_outputs(std::vector<spdlog::sink_ptr> sinks) {
    Registry& r = registry();
    r.outputs->flush();
    r.outputs->set_sinks(std::move(sinks));
}

void set_level(spdlog::level::level_enum level) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [name, logger] : r.loggers) logger->set_level(effective_level(name, level));
}

void flush() { registry().outputs->flush(); }

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
    // The cache has no lock of its own: it relies on the sink that owns the formatter to format
    // one record at a time.
    if (second != cached_second_) {
        const std::tm local = spdlog::details::os::localtime(static_cast<std::time_t>(second));
        cached_time_size_ = std::strftime(cached_time_, sizeof cached_time_, "%Y-%m-%d %H:%M:%S", &local);
        cached_second_ = static_cast<std::time_t>(second);
    }
    dest.append(cached_time_, cached_time_ + cached_time_size_);
    dest.push_back(' ');
    const std::string_view level = level_name(msg.level);
    dest.append(level.data(), level.data() + level.size());
    // "INFO" gets three spaces here and one below, so the logger name starts eight characters
    // after the level does. "CRITICAL" skips the loop and pushes the name one column further.
    for (std::size_t pad = level.size(); pad < 7; ++pad) dest.push_back(' ');
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
}

// The copy starts with an empty time cache, so two sinks never write to the same buffer.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

}  // namespace tallywick::log
