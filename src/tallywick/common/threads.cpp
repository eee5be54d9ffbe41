#include "tallywick/common/threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "tallywick/common/log.h"

#if defined(__GLIBCXX__) || defined(_LIBCPP_VERSION)
#include <cxxabi.h>
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace tallywick::common {

struct NamedThread::State {
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<bool> finished{false};
};

namespace {

thread_local std::string t_thread_name;

#ifndef __linux__
// Dynamic initialisation of this file runs on the process's initial thread.
const std::thread::id g_main_thread_id = std::this_thread::get_id();
#endif

std::string demangle(const char* name) {
#if defined(__GLIBCXX__) || defined(_LIBCPP_VERSION)
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                          &std::free);
    if (status == 0 && readable) return readable.get();
#endif
    return name;
}

void set_os_thread_name(const std::string& name) {
#ifdef _WIN32
    const std::wstring wide(name.begin(), name.end());  // names are ASCII in practice; this is cosmetic
    ::SetThreadDescription(::GetCurrentThread(), wide.c_str());
#else
    // Linux refuses names longer than 15 bytes outright rather than cutting them.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace

void NamedThread::run(const std::string& name, State& state, std::function<void(std::stop_token)>& body,
                      std::stop_token stop) {
    t_thread_name = name;
    set_os_thread_name(name);
    // Set even when the thread is being torn down by a forced unwind, so the owner never waits for it.
    struct MarkFinished {
        State& state;
        ~MarkFinished() {
            {
                std::lock_guard lock(state.mutex);
                state.finished = true;
            }
            state.done.notify_all();
        }
    } mark{state};
    try {
        body(std::move(stop));
    }
#ifdef __GLIBCXX__
    catch (abi::__forced_unwind&) {
        throw;  // pthread_exit or cancellation: the thread is meant to end, this is no crash
    }
#endif
    catch (...) {
        try {
            log::of<"">()->critical("Unhandled exception in thread {}\n{}", name, describe_current_exception());
        } catch (...) {
            // Nothing sensible is left to do when logging itself fails.
        }
    }
}

std::string describe_current_exception() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return "(no active exception)";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
#if defined(__GLIBCXX__) || defined(_LIBCPP_VERSION)
        if (const std::type_info* type = abi::__cxa_current_exception_type()) return demangle(type->name());
#endif
        return "unknown exception";
    }
}

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
    thread_ = std::jthread([name = name_, state = state_, body = std::move(body)](std::stop_token stop) mutable {
        run(name, *state, body, std::move(stop));
    });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        stop_and_wait();
        name_ = std::move(other.name_);
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

NamedThread::~NamedThread() { stop_and_wait(); }

void NamedThread::stop_and_wait() noexcept {
    if (!thread_.joinable()) return;
    request_stop();
    try {
        join_for(STOP_TIMEOUT);
    } catch (...) {
        // join() failed (a thread destroying its own owner): leave the thread to end by itself.
        if (thread_.joinable()) thread_.detach();
    }
}

void NamedThread::request_stop() noexcept { thread_.request_stop(); }

bool NamedThread::join_for(std::chrono::milliseconds timeout) {
    if (!state_) return true;
    bool ended = false;
    {
        std::unique_lock lock(state_->mutex);
        ended = state_->done.wait_for(lock, timeout, [this] { return state_->finished.load(); });
    }
    if (!thread_.joinable()) return ended;
    if (ended) {
        thread_.join();
        return true;
    }
    thread_.detach();
    return false;
}

void NamedThread::join() {
    if (thread_.joinable()) thread_.join();
}

bool NamedThread::finished() const noexcept { return state_ && state_->finished.load(); }

std::string current_thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
#ifdef __linux__
    if (::getpid() == ::gettid()) return "MainThread";
#else
    if (std::this_thread::get_id() == g_main_thread_id) return "MainThread";
#endif
    return "?";
}

}  // namespace tallywick::common
