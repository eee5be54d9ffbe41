// A disk that refuses writes on demand, for tests of what happens when the database cannot be written
// (full disk, file turned read-only): a SQLite VFS that wraps the default one and becomes the default,
// so every database opened after install() goes through it. While refusing, every write of SQLite's
// files (database, journal, WAL) fails with the chosen code; reads go on.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tallywick::test {

class FailingDisk {
public:
    static FailingDisk& install() {
        static FailingDisk disk;
        return disk;
    }
    // Every write fails with `code` (SQLITE_FULL, SQLITE_READONLY, SQLITE_IOERR_WRITE, ...).
    void refuse_writes(int code) { refusal_.store(code); }
    void heal() { refusal_.store(SQLITE_OK); }

private:
    FailingDisk() {
        real_ = sqlite3_vfs_find(nullptr);
        if (real_ == nullptr) throw std::runtime_error("no default SQLite VFS");
        vfs_ = *real_;
        vfs_.zName = "tallywick-failing-disk";
        vfs_.xOpen = &FailingDisk::open;
        if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("could not register the VFS");
    }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        FailingDisk& self = install();
        const int rc = self.real_->xOpen(self.real_, name, file, flags, out_flags);
        if (rc == SQLITE_OK && file->pMethods != nullptr) file->pMethods = self.methods_for(file->pMethods);
        return rc;
    }

    // The file's own methods with writes screened; the file object stays the real VFS's.
    const sqlite3_io_methods* methods_for(const sqlite3_io_methods* real) {
        std::lock_guard lock(mutex_);
        for (const auto& [ours, theirs] : originals_) {
            if (theirs == real) return ours;
        }
        auto copy = std::make_unique<sqlite3_io_methods>(*real);
        copy->xWrite = &FailingDisk::write;
        const sqlite3_io_methods* ours = copy.get();
        originals_.emplace(ours, real);
        copies_.push_back(std::move(copy));
        return ours;
    }

    static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        FailingDisk& self = install();
        if (const int code = self.refusal_.load(); code != SQLITE_OK) return code;
        const sqlite3_io_methods* real = nullptr;
        {
            std::lock_guard lock(self.mutex_);
            real = self.originals_.at(file->pMethods);
        }
        return real->xWrite(file, data, amount, offset);
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    std::atomic<int> refusal_{SQLITE_OK};
    std::mutex mutex_;
    std::map<const sqlite3_io_methods*, const sqlite3_io_methods*> originals_;
    std::vector<std::unique_ptr<sqlite3_io_methods>> copies_;
};

}  // namespace tallywick::test
