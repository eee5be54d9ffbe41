// Named worker threads: the one way every worker in the program is started.
//
// The name shows in debuggers and `top -H`, and in the log when something escapes the body: an
// exception that leaves the body is logged at critical level on the "tallywick" logger as
// "Unhandled exception in thread <name>" with its type and message on the next line, and the thread
// then ends normally. A worker failure therefore never takes the process down with it.
//
// Stopping is cooperative: the body receives a std::stop_token and must return soon after a stop
// request. The owner waits at most STOP_TIMEOUT; a body that has not returned by then is detached
// and left to finish on its own. Because of that, a body must own (by value or shared_ptr) every
// object it still touches, never borrow from its owner, which may be gone by the time it returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace tallywick::common {

inline constexpr auto STOP_TIMEOUT = std::chrono::seconds(5);

class NamedThread {
public:
    NamedThread() = default;
    // Starts `body` on a new thread named `name` (the operating system keeps the first 15 bytes).
    NamedThread(std::string name, std::function<void(std::stop_token)> body);
    NamedThread(NamedThread&& other) noexcept = default;
    // Stops and waits for (at most STOP_TIMEOUT) the thread held before, then takes over `other`'s.
    NamedThread& operator=(NamedThread&& other) noexcept;
    // request_stop(), then join_for(STOP_TIMEOUT).
    ~NamedThread();

    void request_stop() noexcept;
    // Waits at most `timeout` for the body to return. Joins and returns true if it did; otherwise
    // detaches the thread (see the note above on ownership) and returns false.
    bool join_for(std::chrono::milliseconds timeout);
    // Waits for the body to return, however long it takes: for owners whose body borrows from them.
    void join();
    bool joinable() const noexcept { return thread_.joinable(); }
    // True once the body has returned, normally or by an exception.
    bool finished() const noexcept;
    const std::string& name() const noexcept { return name_; }

private:
    struct State;
    static void run(const std::string& name, State& state, std::function<void(std::stop_token)>& body,
                    std::stop_token stop);
    void stop_and_wait() noexcept;

    std::string name_;
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

// The name of the calling thread as given to NamedThread, "MainThread" for the process's initial
// thread where that can be told, otherwise "?".
std::string current_thread_name();

// "type: what()" of the exception being handled (only the type for one not derived from
// std::exception), for logging it from a catch-all or a terminate handler.
std::string describe_current_exception();

}  // namespace tallywick::common
