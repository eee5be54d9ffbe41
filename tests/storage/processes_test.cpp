// Other processes on the same database file: a second recorder storing the same fights at the same
// time, and a recorder killed in the middle of its writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <random>
#include <thread>

#include "sample_fights.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/log_capture.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

extern char** environ;

namespace tallywick::storage {
namespace {

// A child process running tw_storage_child, its stdin and stdout connected to pipes.
class Child {
  public:
    explicit Child(std::vector<std::string> args) {
        // A child that died early must fail the test, not kill it with SIGPIPE on the next step.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        args.insert(args.begin(), TW_STORAGE_CHILD);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, TW_STORAGE_CHILD, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }
    ~Child() {
        close_stdin();
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Lets the child take one step.
    bool step() { return ::write(stdin_, "s", 1) == 1; }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // One line of the child's output, without its line feed; empty at end of output.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // The exit status, or 128 + the signal that ended the child.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void kill() { ::kill(pid_, SIGKILL); }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// Every stored fight complete: all its fighters and loot lines, each content stored once, and a sound file.
void expect_whole_fights(const std::string& path) {
    auto db = test::open_raw(path);
    EXPECT_EQ(test::rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(test::rows(db, "PRAGMA foreign_key_check").empty());
    auto select = db.prepare(
        "SELECT f.fight_uid, (SELECT COUNT(*) FROM fighter x WHERE x.fight_id = f.id),"
        " (SELECT COUNT(*) FROM loot l WHERE l.fight_id = f.id) FROM fight f");
    while (select.step()) {
        const std::int64_t index = select.int64(0);
        EXPECT_EQ(select.int64(1), test::fighters_of(index)) << "fight " << index;
        EXPECT_EQ(select.int64(2), test::loot_lines_of(index)) << "fight " << index;
    }
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(DISTINCT fight_uid) FROM fight"),
              test::scalar(db, "SELECT COUNT(*) FROM fight"));
}

TEST(Processes, TwoRecordersStoreEachFightOnce) {
    constexpr int FIGHTS = 200;
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    // Two capture handles stamp one message a fraction of a millisecond apart: the unique key alone
    // would let both copies in, only the duplicate check under the write lock keeps one.
    Child a({"store", path, "0"});
    Child b({"store", path, "0.0003"});
    // In step: both open the new file at once, then both store fight k at the same moment, for every k.
    ASSERT_TRUE(a.step() && b.step());
    ASSERT_EQ(a.read_line(), "open");
    ASSERT_EQ(b.read_line(), "open");
    int stored_a = 0, stored_b = 0;
    for (int k = 0; k < FIGHTS; ++k) {
        ASSERT_TRUE(a.step() && b.step());
        const std::string answer_a = a.read_line(), answer_b = b.read_line();
        ASSERT_TRUE((answer_a == "1") != (answer_b == "1"))
            << "fight " << k << ": " << answer_a << ", " << answer_b;
        stored_a += answer_a == "1";
        stored_b += answer_b == "1";
    }
    a.close_stdin();
    b.close_stdin();
    ASSERT_EQ(a.wait(), 0);
    ASSERT_EQ(b.wait(), 0);
    EXPECT_EQ(stored_a + stored_b, FIGHTS);
    EXPECT_EQ(Store(path).summary().fights, FIGHTS);
    expect_whole_fights(path);
}

TEST(Processes, TwoProcessesOpeningANewFileAtOnceBothSucceed) {
    test::TempDir dir;
    // Switching a new file to write-ahead logging is refused at once, not waited for, when the other
    // process is at the same step: about one round in ten, without a retry.
    for (int round = 0; round < 25; ++round) {
        const std::string path = dir.file("new" + std::to_string(round) + ".db");
        Child a({"store", path, "0"});
        Child b({"store", path, "0"});
        ASSERT_TRUE(a.step() && b.step());
        ASSERT_EQ(a.read_line(), "open") << "round " << round;
        ASSERT_EQ(b.read_line(), "open") << "round " << round;
        a.close_stdin();
        b.close_stdin();
        ASSERT_EQ(a.wait(), 0);
        ASSERT_EQ(b.wait(), 0);
        auto db = test::open_raw(path);
        EXPECT_EQ(test::rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    }
}

TEST(Processes, AWriteAskedToRetryWaitsOutAWriterHoldingTheLock) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    test::LogCapture logs;
    Store store(path, 60s);
    // Another process's writer holds the lock longer than the busy wait of one attempt.
    auto holder = test::open_raw(path);
    holder.exec("BEGIN IMMEDIATE");
    std::thread release([&holder] {
        std::this_thread::sleep_for(7s);
        holder.exec("COMMIT");
    });
    const auto stored = store.add_fight(test::sample_fight(0, 1700000000.0));
    release.join();
    EXPECT_TRUE(stored.has_value());
    store.set_meta("after", "the wait");
    EXPECT_EQ(store.summary().fights, 1);
    const std::string log = logs.text();
    EXPECT_NE(log.find("The database is busy with another program; waiting for it (at most 60 s)"), std::string::npos);
    EXPECT_EQ(log.find("busy with another program"), log.rfind("busy with another program")) << "logged once";
}

TEST(Processes, ANewFileLockedBeforeItHasASchemaIsWaitedFor) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    // Another program created the file and began a write before any schema was written; it finishes
    // after longer than one busy wait.
    auto holder = test::open_raw(path);
    holder.exec("BEGIN IMMEDIATE");
    std::thread release([&holder] {
        std::this_thread::sleep_for(7s);
        holder.exec("COMMIT");
    });
    std::optional<Store> store;
    std::string error;
    try {
        store.emplace(path, 60s);
    } catch (const std::exception& e) {
        error = e.what();
    }
    release.join();
    ASSERT_TRUE(store.has_value()) << error;
    EXPECT_TRUE(store->add_fight(test::sample_fight(0, 1700000000.0)).has_value());
    EXPECT_EQ(store->summary().fights, 1);
}

TEST(Processes, RecorderKilledMidWriteLeavesNoHalfFight) {
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 6; ++round) {
        Child child({"loop", path});
        ASSERT_EQ(child.read_line(), "ready") << "round " << round;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 200)(rng)));
        child.kill();
        ASSERT_EQ(child.wait(), 128 + SIGKILL) << "round " << round;
        expect_whole_fights(path);
    }
    // The file still opens as a store, and the recorder did get fights in.
    EXPECT_GT(Store(path).summary().fights, 0);
}

}  // namespace
}  // namespace tallywick::storage
