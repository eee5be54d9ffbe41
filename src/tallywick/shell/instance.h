// One recording instance per user.
//
// Two instances on one machine would sniff the same traffic into the same database, and each fight
// would arrive twice. The window therefore claims this lock at start-up and refuses to run a second
// time. It is an operating-system lock on the file instance.lock in the data folder (an exclusive
// whole-file advisory lock on POSIX, an exclusive lock on the file's first byte on Windows), never a
// file holding a process id: the kernel drops the lock when the process dies, so a crash never leaves
// a stale lock behind. The file's content is never read or written.
//
// A lock file that cannot be opened or created (a data folder without write access) never stops the
// program: acquiring then "succeeds" without holding anything.
//
// File locks belong to the open handle, not to the process: a second InstanceLock in the same process
// is refused like another process would be. The process keeps at most one lock of its own, through
// claim() and release().
#pragma once

#include <filesystem>
#include <optional>

namespace tallywick::instance {

// paths::data_dir() / "instance.lock".
std::filesystem::path lock_path();

class InstanceLock {
public:
    // On `path`, or on lock_path() (looked up when acquiring) when none is given.
    explicit InstanceLock(std::optional<std::filesystem::path> path = std::nullopt);
    ~InstanceLock();  // releases
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this object holds the lock, or when the lock file cannot be opened or created (then
    // nothing is held); false when another handle holds it. Never waits, never throws.
    bool acquire() noexcept;
    // Gives the lock up and closes the file; errors of the unlock are ignored.
    void release() noexcept;
    bool held() const noexcept;

private:
    std::optional<std::filesystem::path> path_;
#ifdef _WIN32
    void* handle_ = nullptr;  // HANDLE
#else
    int fd_ = -1;
#endif
};

// Become the recording instance; false if another process already is. True again while this process
// holds the lock.
bool claim() noexcept;
// Gives up this process's lock, if any.
void release() noexcept;
// Whether another process holds the lock; false while this process holds it.
bool another_is_running() noexcept;
// Whether this process holds its own lock.
bool holding() noexcept;

}  // namespace tallywick::instance
