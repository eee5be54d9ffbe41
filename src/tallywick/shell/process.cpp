/*
 * Starts other programs, either detached or run to their end with both outputs captured, and
 * reports the id, path and packaging of the current process. Quoting and CSV parsing are shared
 * code, while starting and waiting are written once for Windows and once for POSIX. On Windows an
 * argument list first becomes one quoted command line; on POSIX it reaches the child as separate
 * strings. A captured run reads both outputs while the child works, so a full pipe cannot stall
 * it, and a child that passes the deadline is killed before ProcessTimeout is thrown. Failed
 * starts throw std::system_error.
 */
#include "tallywick/shell/process.h"

#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program; spawn() hands it on so that the
// child gets the current environment.
extern char** environ;
#endif

#ifndef TALLYWICK_PACKAGED
#define TALLYWICK_PACKAGED 0
#endif

namespace fs = std::filesystem;

namespace tallywick::process {

bool packaged() { return TALLYWICK_PACKAGED != 0; }

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged. Text
// without blanks or quotes passes as it is, backslashes included; an empty argument becomes ""
// because it would otherwise vanish from the command line.
std::string windows_quote(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string out = "\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == '\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            // Doubled, so that the closing quote stays a quote.
            out.append(backslashes * 2, '\\');
            break;
        }
        // Backslashes are special only in front of a quote: n of them become 2n + 1, the last one
        // escaping the quote. So a\"b, with one backslash, is written with three. In front of any
        // other character they stay as they are.
        if (*it == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += *it;
    }
    out += '"';
    return out;
}

std::string windows_command_line(const Argv& argv) {
    std::string out;
    for (const std::string& argument : argv) {
        // An empty argument adds two quote characters, so out is empty only before the first
        // argument and no separator is lost.
        if (!out.empty()) out += ' ';
        out += windows_quote(argument);
    }
    return out;
}

// Walks the text once, with quoted telling whether commas and line ends are data. For example,
// a,"b ""c""" gives one row with the fields a and b "c".
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    // Tells a blank line, which gives no row, from a line holding only "", which gives a row with
    // one empty field.
    bool row_has_content = false;
    auto end_row = [&] {
        if (row_has_content) {
            row.push_back(std::move(field));
            rows.push_back(std::move(row));
        }
        // A moved-from string or vector has unspecified content, so both are cleared before the
        // next row is gathered.
        row.clear();
        field.clear();
        row_has_content = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                quoted = true;
                row_has_content = true;
                break;
            case ',':
                row.push_back(std::move(field));
                field.clear();
                row_has_content = true;
                break;
            case '\r':
                // The CR of a CR LF pair is dropped here and the LF ends the row on the next pass;
                // a CR on its own is kept as data.
                if (i + 1 < text.size() && text[i + 1] == '\n') break;
                field += c;
                row_has_content = true;
                break;
            case '\n':
                end_row();
                break;
            default:
                field += c;
                row_has_content = true;
        }
    }
    // Stores a last row that has no line end. After a final newline nothing has been gathered, so
    // no extra row appears.
    end_row();
    return rows;
}

#ifdef _WIN32

namespace {

std::wstring widen(std::string_view text) {
    // MultiByteToWideChar rejects a length of zero, so empty text has to return before the call.
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Call this straight after the failing function: a later Windows call may overwrite the thread's
// error code.
std::system_error last_error(const char* what) {
    return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Closes its handle at the end of the scope. Code that closes h earlier must set it to nullptr, or
// it would be closed twice.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

// Reads a pipe to its end on a thread of its own, so a program filling one pipe never blocks.
std::thread drain(HANDLE pipe, std::string& into) {
    // The thread writes to into by reference, so the string must outlive it and may be read only
    // after the join. Reading ends once no writing end of the pipe is open.
    return std::thread([pipe, &into] {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
    });
}

}  // namespace

std::int64_t current_pid() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

fs::path executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) throw last_error("GetModuleFileName");
        // A result equal to the buffer size means that the path was cut off, so the buffer doubles
        // and the call is repeated.
        if (size < buffer.size()) {
            buffer.resize(size);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::path(buffer), ec);
    return ec ? fs::path(buffer) : resolved;
}

void spawn_detached(const Argv& argv, const SpawnOptions& options) {
    // Must be a modifiable string, because CreateProcessW may write into the command line it is
    // given.
    std::wstring command_line = widen(windows_command_line(argv));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The new group keeps a Ctrl+C in this console from reaching the child. With hidden_console
    // the child has a console without a window, otherwise it starts with no console.
    const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                        (options.hidden_console ? CREATE_NO_WINDOW : DETACHED_PROCESS);
    const std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          options.cwd ? cwd.c_str() : nullptr, &startup, &info)) {
        throw last_error("CreateProcess");
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
}

RunResult run(const Argv& argv, std::chrono::milliseconds timeout) {
    return run_command_line(windows_command_line(argv), timeout);
}

RunResult run_command_line(const std::string& command_line_text, std::chrono::milliseconds timeout) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!::CreatePipe(&out_read.h, &out_write.h, &inheritable, 0) ||
        !::CreatePipe(&err_read.h, &err_write.h, &inheritable, 0)) {
        throw last_error("CreatePipe");
    }
    // Only the writing ends go to the child.
    ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);

    std::wstring command_line = widen(command_line_text);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out_write.h;
    startup.hStdError = err_write.h;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &info)) {
        throw last_error("CreateProcess");
    }
    Handle process{info.hProcess};
    ::CloseHandle(info.hThread);
    ::CloseHandle(out_write.h);
    // The parent's writing ends must be closed once the child has its own, or the drain threads
    // would never see the end. Clearing h stops the destructor from closing it again.
    out_write.h = nullptr;
    ::CloseHandle(err_write.h);
    err_write.h = nullptr;

    RunResult result;
    std::thread out_thread = drain(out_read.h, result.out);
    std::thread err_thread = drain(err_read.h, result.err);
    const DWORD waited = ::WaitForSingleObject(process.h, static_cast<DWORD>(timeout.count()));
    // Terminating comes before the joins, since the drain threads keep reading while the child
    // holds its writing ends open.
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.h, 1);
    out_thread.join();
    err_thread.join();
    // Thrown only after both joins: the threads write into result, and destroying a std::thread
    // that is still joinable ends the program.
    if (waited != WAIT_OBJECT_0) throw ProcessTimeout(command_line_text + " did not finish in time");
    DWORD status = 0;
    ::GetExitCodeProcess(process.h, &status);
    result.status = static_cast<int>(status);
    return result;
}

#else

namespace {

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would destroy the same spawn structures twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Signals back to their defaults and none blocked, whatever this process changed.
    void default_signals(short extra_flags) {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        // The mask and the default set count only when their flags are set. This call replaces the
        // whole flag value, so extra_flags has to be included here.
        posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    }
};

// The pointers borrow from argv, which must outlive the result; the closing null marks the end of
// the list.
std::vector<char*> c_argv(const Argv& argv) {
    std::vector<char*> out;
    for (const std::string& argument : argv) out.push_back(const_cast<char*>(argument.c_str()));
    out.push_back(nullptr);
    return out;
}

pid_t spawn(const Argv& argv, SpawnSetup& setup) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program to start");
    std::vector<char*> args = c_argv(argv);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
    // posix_spawnp returns its error number, so the code comes from the result and not from errno.
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + argv.front());
    return pid;
}

// Follows the shell's convention: an exit with 3 gives 3, and a death by signal 9 gives 128 + 9 =
// 137.
int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace

std::int64_t current_pid() { return static_cast<std::int64_t>(::getpid()); }

fs::path executable() { return fs::read_symlink("/proc/self/exe"); }

void spawn_detached(const Argv& argv, const SpawnOptions& options) {
    SpawnSetup setup;
    // A session of its own detaches the child from this process's terminal, so closing that
    // terminal does not hang it up.
    setup.default_signals(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they are added, so descriptor 1 is already /dev/null when 2
    // becomes its copy.
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // The folder changes before the program is executed, so a relative program path with a slash
    // is resolved from the new folder.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
    const pid_t pid = spawn(argv, setup);
    // Reaped here so that it does not linger as a zombie while we live; once we exit, init adopts it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

RunResult run(const Argv& argv, std::chrono::milliseconds timeout) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile;
    // the copies made as 1 and 2 in the child stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved first, because the close calls may change errno.
        const int error = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    SpawnSetup setup;
    setup.default_signals(0);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    pid_t pid = -1;
    try {
        pid = spawn(argv, setup);
    } catch (...) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        throw;
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    int open_pipes = 2;
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The duration is cut to whole milliseconds, so less than one millisecond left already
        // counts as timed out.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event and not just POLLIN, because a closed writing end may be
            // reported as a hang-up alone; read then returns 0 and the pipe is counted off.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, and the clean-up after the loop skips them
                // too.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    int status = 0;
    // The program may have closed its outputs and still be running: the deadline holds for the exit too.
    while (!timed_out) {
        // Checks without blocking, so that the deadline can be tested between tries, about every
        // 10 milliseconds.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        // A killed child still has to be waited for, or it would remain as a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (timed_out) throw ProcessTimeout(argv.front() + " did not finish in time");
    result.status = exit_status(status);
    return result;
}

#endif

}  // namespace tallywick::process
