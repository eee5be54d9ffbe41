// Sends the whole process's logging to the rotating file logs/tallywick.log in the data folder (the
// windowed build has no console) and to standard error when there is one, and hooks std::terminate
// so that a crash ends up in that file.
#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tallywick::logging_setup {

inline constexpr std::size_t MAX_BYTES = 2097152;  // per log file
inline constexpr int BACKUPS = 3;                  // tallywick.log.1 (newest) .. tallywick.log.3

// paths::log_dir() / "tallywick.log".
std::filesystem::path log_file();

// Logs at debug level when `verbose`, else at info, to log_file() and to standard error when the
// process has one. Each call replaces every output installed before. A file-system error (no write
// access, full disk) reaches the caller and leaves the previous outputs in place.
void configure(bool verbose = false);

// configure() for the commands and the window's start: a log file that cannot be opened (a plain file
// where the logs folder should be, a read-only disk, a full one) must not stop them. On such a failure
// the process logs to standard error alone (when it has one), says so there once as a warning (again
// only if the reason changes), and file_logging_failure() gives the reason. Whether the file is
// written. Never throws.
bool configure_or_fall_back(bool verbose = false);

// Why the last configure_or_fall_back() could not open the log file (the library's text, naming the
// file), or nothing when it could. For the window's notice.
std::optional<std::string> file_logging_failure();

// Logs an exception that reaches std::terminate at critical level, with a backtrace where the
// platform offers one, flushes the outputs and aborts. Ctrl+C is left alone: it is no crash.
// Exceptions escaping worker threads are logged by common::NamedThread.
void install_crash_handlers();

// Appends to `path`, and before writing a record that would bring a non-empty file to `max_bytes` or
// beyond, shifts path.1 .. path.<backups - 1> up by one (dropping the oldest) and the current file to
// path.1. Every record is written through to the file as it is logged. Named this way (rather than spdlog's name.1.log) so the backups read tallywick.log.1 .. .3.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void rotate();

    std::filesystem::path path_;
    std::size_t max_bytes_;
    int backups_;
    spdlog::details::file_helper file_;
    std::size_t size_ = 0;
};

}  // namespace tallywick::logging_setup
