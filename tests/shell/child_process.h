#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tallywick::test {

// A child process of the test with its standard output on a pipe; killed and reaped when destroyed.
class ChildProcess {
public:
    struct Options {
        // "NAME=value" entries replacing the whole environment; the test's own environment when absent.
        std::optional<std::vector<std::string>> environment;
        // Standard error goes to the same pipe, interleaved as the child writes it.
        bool merge_stderr = false;
    };

    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
    ChildProcess(const std::vector<std::string>& argv, const Options& options) {
        int fds[2];
        // Close-on-exec, so that children started meanwhile by other threads do not hold the write
        // end open and keep read_all() from ever seeing the end.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (options.merge_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        if (options.environment) {
            for (const auto& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
            env.push_back(nullptr);
        }
        const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(),
                                        options.environment ? env.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (error != 0) {
            ::close(out_);
            throw std::runtime_error("cannot start " + argv.front());
        }
    }
    ~ChildProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // The next line of its output, without the line feed; empty at the end.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Everything it writes from here until it closes its output (usually: until it exits).
    std::string read_all() {
        std::string text;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                return text;
            }
        }
    }

    // Appends its output to `text` until `needle` shows up in it, the output ends or `limit` has
    // passed; whether `needle` is there.
    bool read_until(std::string& text, const std::string& needle, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(out_, &set);
            timeval tv{0, 200000};
            if (::select(out_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text.find(needle) != std::string::npos;
    }

    void kill(int signal = SIGKILL) { ::kill(pid_, signal); }

    // Reaps it; its wait status.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

    // Reaps it when it has ended; its wait status then, else nothing.
    std::optional<int> try_wait() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

// What a child wrote and how it ended.
struct Finished {
    int status = -1;  // wait status
    std::string output;

    // Its exit code; -1 when a signal ended it.
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs the program to its end.
inline Finished run_to_end(const std::vector<std::string>& argv, const ChildProcess::Options& options = {}) {
    ChildProcess child(argv, options);
    Finished done;
    done.output = child.read_all();
    done.status = child.wait();
    return done;
}

}  // namespace tallywick::test
