// Test doubles for the service's outside world: the DofusDB stand-in on 127.0.0.1 (shared with the
// shell's tests) and a log catcher.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tallywick/common/log.h"
#include "tallywick_test/fake_dofusdb.h"

namespace tallywick::test {

// Every logger's records, at debug level and up, as the log file would hold them.
class CapturedLog {
public:
    CapturedLog() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_formatter(std::make_unique<log::LineFormatter>());
        log::set_outputs({sink});
        log::set_level(spdlog::level::debug);
    }
    ~CapturedLog() {
        log::set_outputs({});
        log::set_level(spdlog::level::info);
    }
    // Read only once the threads that log are done.
    std::string text() {
        log::flush();
        return stream_.str();
    }
    int count(const std::string& needle) {
        const std::string all = text();
        int n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::ostringstream stream_;
};

}  // namespace tallywick::test
