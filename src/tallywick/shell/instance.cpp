/*
 * Takes an exclusive operating-system lock on one file and keeps it for as long as an open handle
 * lives in an InstanceLock. The free functions share one process-wide InstanceLock behind a mutex:
 * claim() fills it, release() destroys it, and another_is_running() tries a temporary second one.
 * Failing to open the file counts as success with nothing held, so a true result from acquire()
 * does not imply held().
 */
#include "tallywick/shell/instance.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "tallywick/common/log.h"
#include "tallywick/shell/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tallywick::instance {

namespace {

std::mutex& own_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<InstanceLock>& own_lock() {
    static std::unique_ptr<InstanceLock> lock;
    return lock;
}

}  // namespace

std::filesystem::path lock_path() { return paths::instance_lock_path(); }

InstanceLock::InstanceLock(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::held() const noexcept {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    // Descriptor 0 is valid, so the empty state is -1.
    return fd_ >= 0;
#endif
}

bool InstanceLock::acquire() noexcept {
    if (held()) return true;
    std::filesystem::path path;
    try {
        path = path_ ? *path_ : lock_path();
    } catch (const std::exception& e) {
        // No data folder to put the lock in: that must not keep the program from starting.
        log::of<"instance">()->warn("no instance lock: {}", e.what());
        return true;
    }
#ifdef _WIN32
    // Full sharing lets a second instance open the file too, so the conflict shows at LockFileEx;
    // a refused open would return true below.
    HANDLE handle = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        log::of<"instance">()->warn("cannot open the instance lock {} (error {})", path.string(), ::GetLastError());
        return true;
    }
    OVERLAPPED at_start{};
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start)) {
        ::CloseHandle(handle);
        return false;
    }
    handle_ = handle;
#else
    // O_CLOEXEC keeps the descriptor out of executed programs, which would otherwise hold the
    // flock after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log::of<"instance">()->warn("cannot open the instance lock {}: {}", path.string(), std::strerror(errno));
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
#endif
    return true;
}

void InstanceLock::release() noexcept {
    if (!held()) return;
#ifdef _WIN32
    // Must name the same range as acquire(): one byte at offset 0.
    OVERLAPPED at_start{};
    ::UnlockFileEx(handle_, 0, 1, 0, &at_start);
    ::CloseHandle(handle_);
    handle_ = nullptr;
#else
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
#endif
}

bool claim() noexcept {
    const std::lock_guard guard(own_mutex());
    auto& own = own_lock();
    // After an unopenable file the object exists but holds nothing, so a later claim() tries
    // again.
    if (own && own->held()) return true;
    auto lock = std::make_unique<InstanceLock>();
    if (!lock->acquire()) return false;
    own = std::move(lock);
    return true;
}

void release() noexcept {
    const std::lock_guard guard(own_mutex());
    own_lock().reset();
}

bool holding() noexcept {
    const std::lock_guard guard(own_mutex());
    return own_lock() && own_lock()->held();
}

bool another_is_running() noexcept {
    // Must come first: the probe's own handle would be refused by this process's lock and report
    // another instance.
    if (holding()) return false;
    InstanceLock probe;
    if (!probe.acquire()) return true;
    probe.release();
    return false;
}

}  // namespace tallywick::instance
