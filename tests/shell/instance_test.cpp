/*
 * Checks that one process at a time holds the program's lock, and that a lock file that cannot be
 * made does not block the program. claim(), holding(), another_is_running() and release() act on
 * one lock for the whole process, while an InstanceLock object is a separate contender.
 * TW_SHELL_CHILD plays the other process and reports in a line the tests read.
 */
#include "tallywick/shell/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "child_process.h"
#include "scoped_env.h"
#include "tallywick_test/temp_dir.h"

namespace fs = std::filesystem;

namespace tallywick::instance {
namespace {

using test::ChildProcess;

class Instance : public testing::Test {
protected:
    // The lock taken by claim() outlives a test body, so it is given back here, while the folder
    // and the variable still exist. A test may also arrive here holding nothing.
    void TearDown() override { release(); }

    test::TempDir base_;
    test::ScopedEnv local_app_data_{"LOCALAPPDATA", base_.path().string()};
};

TEST_F(Instance, TheLockFileLivesInTheDataFolderWithMode644) {
    EXPECT_EQ(lock_path(), base_.path() / "Tallywick" / "instance.lock");
    // A fixed mask makes the mode predictable: 0666 & ~022 gives 0644, whatever mask the test run
    // inherited.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(claim());
    ::umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat(lock_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(fs::file_size(lock_path()), 0u) << "nothing is ever written into it";
}

TEST_F(Instance, ClaimingTwiceKeepsOneLockAndReleaseFreesIt) {
    EXPECT_TRUE(claim());
    EXPECT_TRUE(claim());
    EXPECT_TRUE(holding());
    EXPECT_FALSE(another_is_running()) << "seen from the holder, nobody else runs";
    // A second handle in this same process is refused like another process.
    InstanceLock second;
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.held());

    release();
    EXPECT_FALSE(holding());
    // Asking must not leave the lock taken, or the acquire() on the next line would be refused.
    EXPECT_FALSE(another_is_running());
    EXPECT_TRUE(second.acquire());
    EXPECT_TRUE(second.held());
    EXPECT_TRUE(second.acquire()) << "acquiring while holding says yes";
    second.release();
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(claim());
}

TEST_F(Instance, AnotherProcessHoldingTheLockIsSeenUntilItIsKilled) {
    ChildProcess holder({TW_SHELL_CHILD, "hold"});
    ASSERT_EQ(holder.read_line(), "held");

    // claim() is false only for a real rival: when the lock file cannot be made, as in the next
    // test, it is true although holding() is false.
    EXPECT_FALSE(claim());
    EXPECT_FALSE(holding());
    EXPECT_TRUE(another_is_running());

    holder.kill(SIGKILL);
    // SIGKILL takes effect asynchronously, so the process must be gone before the lock is looked
    // at.
    holder.wait();
    // The kernel dropped the lock with the process: no clean-up needed.
    EXPECT_FALSE(another_is_running());
    EXPECT_TRUE(claim());
    EXPECT_TRUE(holding());

    ChildProcess latecomer({TW_SHELL_CHILD, "hold"});
    EXPECT_EQ(latecomer.read_line(), "refused");
}

TEST_F(Instance, ALockFileThatCannotBeMadeNeverStopsTheProgram) {
    // A data folder this process cannot write into (the child gives up root first, where it has it).
    const fs::path data = base_.path() / "Tallywick";
    fs::create_directories(data);
    // Mode 0755 lets a child without root pass through the base; the data folder gets 0555, which
    // allows entering but no new file.
    fs::permissions(base_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    ChildProcess child({TW_SHELL_CHILD, "probe-unprivileged"});
    EXPECT_EQ(child.read_line(), "claim=1 held=0 other=0");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(fs::exists(data / "instance.lock"));
    fs::permissions(data, fs::perms::owner_all);

    // In place of the file, something that cannot be opened as one.
    fs::create_directory(data / "instance.lock");
    EXPECT_TRUE(claim());
    EXPECT_FALSE(holding());
    EXPECT_FALSE(another_is_running());
}

}  // namespace
}  // namespace tallywick::instance
