#include "tallywick/shell/logging_setup.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tallywick/common/log.h"
#include "tallywick/common/threads.h"
#include "tallywick/shell/paths.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <execinfo.h>
#endif

namespace fs = std::filesystem;

namespace tallywick::logging_setup {
namespace {

spdlog::filename_t native_name(const fs::path& path) {
#ifdef SPDLOG_WCHAR_FILENAMES
    return path.wstring();
#else
    return path.string();
#endif
}

// The windowed build on Windows has no standard error; a daemonised run may have it closed.
bool has_stderr() {
#ifdef _WIN32
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::_fileno(stderr) >= 0;
#else
    return ::fcntl(STDERR_FILENO, F_GETFD) != -1;
#endif
}

// At std::terminate the throwing frames are still on the stack (nothing has been unwound yet), so a
// backtrace taken here shows where the exception came from.
std::string backtrace_text() {
    std::string text;
#ifdef __GLIBC__
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, count);
    if (symbols == nullptr) return text;
    for (int i = 0; i < count; ++i) {
        text += "\n  ";
        text += symbols[i];
    }
    std::free(symbols);
#endif
    return text;
}

std::mutex& failure_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string>& failure() {
    static std::optional<std::string> text;
    return text;
}

std::vector<spdlog::sink_ptr> console_outputs() {
    std::vector<spdlog::sink_ptr> outputs;
    if (has_stderr()) {
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_formatter(std::make_unique<log::LineFormatter>());
        outputs.push_back(std::move(console));
    }
    return outputs;
}

[[noreturn]] void on_terminate() noexcept {
    // A second failure inside this handler must not loop back into it.
    static std::atomic_flag entered = ATOMIC_FLAG_INIT;
    if (!entered.test_and_set()) {
        try {
            const std::string thread = common::current_thread_name();
            std::string text = thread == "MainThread" ? std::string("Unhandled exception")
                                                      : "Unhandled exception in thread " + thread;
            text += '\n';
            text += common::describe_current_exception();
            text += backtrace_text();
            log::of<"">()->critical("{}", text);
            log::flush();
        } catch (...) {
            // Logging failed as well; aborting is all that is left.
        }
    }
    std::abort();
}

}  // namespace

RotatingFileSink::RotatingFileSink(fs::path path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    file_.open(native_name(path_), /*truncate=*/false);
    size_ = file_.size();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // An empty file is never rotated, so a single oversized record cannot empty the backups.
    if (size_ > 0 && size_ + formatted.size() >= max_bytes_ && backups_ > 0) rotate();
    file_.write(formatted);
    size_ += formatted.size();
    // Each record reaches the file as it is logged, whatever its level: a process that ends abruptly
    // keeps its last records, and someone following the log sees them at once. A few records a
    // second in ordinary use: one write each costs nothing that matters.
    file_.flush();
}

void RotatingFileSink::flush_() {
    file_.flush();
}

void RotatingFileSink::rotate() {
    const auto numbered = [this](int index) {
        fs::path backup = path_;
        backup += "." + std::to_string(index);
        return backup;
    };
    file_.close();
    // A rename that fails (the file held open elsewhere on Windows) leaves the file to grow on; the
    // next record tries again.
    std::error_code ignored;
    for (int index = backups_ - 1; index >= 1; --index) {
        if (fs::exists(numbered(index), ignored)) {
            fs::remove(numbered(index + 1), ignored);
            fs::rename(numbered(index), numbered(index + 1), ignored);
        }
    }
    fs::remove(numbered(1), ignored);
    fs::rename(path_, numbered(1), ignored);
    file_.open(native_name(path_), /*truncate=*/false);
    size_ = file_.size();
}

fs::path log_file() {
    return paths::log_dir() / "tallywick.log";
}

void configure(bool verbose) {
    // Build the new outputs first: if the file cannot be opened, the previous ones stay in place.
    std::vector<spdlog::sink_ptr> outputs;
    auto file = std::make_shared<RotatingFileSink>(log_file(), MAX_BYTES, BACKUPS);
    file->set_formatter(std::make_unique<log::LineFormatter>());
    outputs.push_back(std::move(file));
    for (auto& console : console_outputs()) outputs.push_back(std::move(console));
    log::set_level(verbose ? spdlog::level::debug : spdlog::level::info);
    log::set_outputs(std::move(outputs));
}

bool configure_or_fall_back(bool verbose) {
    std::string reason;
    try {
        configure(verbose);
        std::lock_guard lock(failure_mutex());
        failure().reset();
        return true;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = common::describe_current_exception();
    }
    log::set_level(verbose ? spdlog::level::debug : spdlog::level::info);
    log::set_outputs(console_outputs());
    bool announce = false;
    {
        std::lock_guard lock(failure_mutex());
        announce = failure() != reason;
        failure() = reason;
    }
    if (announce) {
        log::of<"logging_setup">()->warn("Cannot write the log file ({}); logging to standard error only", reason);
    }
    return false;
}

std::optional<std::string> file_logging_failure() {
    std::lock_guard lock(failure_mutex());
    return failure();
}

void install_crash_handlers() {
    std::set_terminate(on_terminate);
}

}  // namespace tallywick::logging_setup
