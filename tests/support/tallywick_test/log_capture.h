// Captures every log record of the process, in the program's line format, for the life of the object.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "tallywick/common/log.h"

namespace tallywick::test {

class LogCapture {
public:
    LogCapture() {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_formatter(std::make_unique<log::LineFormatter>());
        log::set_outputs({sink_});
    }
    ~LogCapture() { log::set_outputs({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        sink_->flush();
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace tallywick::test
