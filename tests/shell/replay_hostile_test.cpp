// `replay` and the console commands run as a user would, against what goes wrong: a DofusDB that hangs,
// drips or floods, captures that are cut, cut short or streamed, and database paths that would lose or
// damage data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "evening_catalogue.h"
#include "tallywick/storage/sqlite.h"
#include "tallywick/storage/store.h"
#include "tallywick_binary.h"
#include "tallywick_test/temp_dir.h"
#include "trafficgen/trafficgen.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

struct Evening {
    trafficgen::Scenario scenario;
    std::string capture;
    std::string fights() const { return std::to_string(scenario.fights.size()); }
};

// The file name is fixed, so a test that needs two evenings at once must give each its own
// directory.
Evening evening(const test::TempDir& dir, std::uint32_t seed = 44) {
    trafficgen::Options o;
    o.seed = seed;
    o.fights = 6;
    o.noise = 0.3;
    Evening e{trafficgen::generate(o), dir.file("evening.pcap")};
    trafficgen::write_pcap(e.scenario, e.capture);
    return e;
}

// Binary mode keeps the bytes as they are, which the captures rewritten below depend on.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". Tests use it where a message must appear exactly once, which HasSubstr cannot
// tell.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The store is a temporary, closed again when the statement ends, so no connection stays open
// between checks.
std::int64_t fights_in(const std::string& db) { return storage::Store(db).summary().fights; }

// --- DofusDB misbehaving

TEST(ReplayAgainstABadApi, EveryFightIsStoredAndTheLookupsCostAFewSecondsAtMost) {
    // The three cases share one capture but each has its own database; otherwise the second would
    // find its fights already known.
    test::TempDir home;
    const Evening e = evening(home);
    // The answer is built from the peer object because drip and hang are called on one; flood is
    // static and ignores it.
    struct Case {
        const char* name;
        std::function<test::Misbehaviours::Answer(const test::Misbehaviours&)> answer;
    };
    // Without a deadline, a dripping peer holds the replay for ever and a silent one for three map
    // lookups of 20 s each.
    for (const Case& c : {Case{"drip", [](const auto& peer) { return peer.drip(400ms); }},
                          Case{"hang", [](const auto& peer) { return peer.hang(); }},
                          Case{"flood", [](const auto&) { return test::Misbehaviours::flood(50u << 20); }}}) {
        SCOPED_TRACE(c.name);
        test::FakeDofusDb dofusdb;
        // Locals are destroyed in reverse order, so this must stay declared after dofusdb to be
        // released first.
        const test::Misbehaviours peer_does;  // released before the stand-in stops
        for (const char* path : {"/items", "/map-positions", "/subareas"}) {
            dofusdb.misbehave(path, -1, c.answer(peer_does));
        }
        const std::string db = home.file(std::string(c.name) + ".db");
        const auto start = std::chrono::steady_clock::now();
        // The limit lies below the 60 s that three silent lookups of 20 s would take, so a replay
        // that waits each of them out fails here.
        const auto done = test::run_tallywick_within(home, {"replay", e.capture, "--db", db}, 50s, dofusdb.base_url());
        ASSERT_TRUE(done) << "the replay did not end";
        std::cout << c.name << ": replay took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                  << " ms\n";
        // Lookups only add names and places, so their failure must not cost a fight or change the
        // exit status.
        EXPECT_EQ(done->exit_code(), 0) << done->output;
        EXPECT_THAT(done->output, HasSubstr("\n" + e.fights() + " fights ingested, 0 already known\n"));
        EXPECT_EQ(fights_in(db), static_cast<std::int64_t>(e.scenario.fights.size()));
        // A flood is refused for its size, whereas the slow peers make the replay give up on
        // further lookups, which it must say once and not for each lookup.
        if (std::string(c.name) == "flood") {
            EXPECT_THAT(done->output, HasSubstr("the answer is larger than"));
        } else {
            EXPECT_EQ(count_of(done->output, "the remaining lookups are skipped"), 1) << done->output;
        }
    }
}

// --- maps lost to a failed lookup

TEST(LostMaps, ComeBackWhenTheCaptureIsReplayedOnceTheApiWorks) {
    // Three replays of one capture into one database: with the API failing the fights are stored
    // without maps, with it working the known fights get their maps, and the last one has nothing
    // left to do.
    test::TempDir home;
    const Evening e = evening(home, 46);
    const trafficgen::Scenario& s = e.scenario;
    // Fights whose truth has no map stay without one after the second replay too, so they are not
    // part of the number of maps filled in.
    const auto with_map = std::count_if(s.fights.begin(), s.fights.end(), [](const auto& f) { return f.map_id.has_value(); });
    ASSERT_GT(with_map, 0);
    const std::string db = home.file("t.db");
    {
        test::FakeDofusDb failing;
        for (const char* path : {"/items", "/map-positions", "/subareas"}) {
            failing.misbehave(path, -1, [](httplib::Response& res) { res.status = 500; });
        }
        const test::Finished first = test::run_tallywick(home, {"replay", e.capture, "--db", db}, failing.base_url());
        ASSERT_EQ(first.exit_code(), 0) << first.output;
        ASSERT_THAT(first.output, HasSubstr("\n" + e.fights() + " fights ingested, 0 already known\n"));
        storage::Store store(db);
        for (const auto& row : store.list_fights(std::nullopt, 100)) EXPECT_EQ(row.map_id, std::nullopt);
    }
    test::FakeDofusDb working;
    test::serve(working, test::catalogue_of(s));
    const test::Finished again = test::run_tallywick(home, {"replay", e.capture, "--db", db}, working.base_url());
    ASSERT_EQ(again.exit_code(), 0) << again.output;
    EXPECT_THAT(again.output, HasSubstr("\n0 fights ingested, " + e.fights() + " already known, " +
                                        std::to_string(with_map) + " maps filled in\n"));
    storage::Store store(db);
    const auto rows = store.list_fights(std::nullopt, 100);
    ASSERT_EQ(rows.size(), s.fights.size());
    for (const auto& truth : s.fights) {
        // The truth knows no database ids, so a row is found by its connection and end time. The
        // times are floating-point seconds, hence the tolerance in place of an exact comparison.
        const auto row = std::find_if(rows.begin(), rows.end(), [&truth](const storage::FightRow& r) {
            return r.flow_label == truth.flow_label && std::abs(r.ended_at - truth.ended_at) < 1e-6;
        });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->map_id, truth.map_id);
    }
    // A third replay finds every map in place and fills nothing.
    const test::Finished third = test::run_tallywick(home, {"replay", e.capture, "--db", db}, working.base_url());
    // The line end right after "already known" is part of the match, so a mention of maps filled
    // in would fail it.
    EXPECT_THAT(third.output, HasSubstr("\n0 fights ingested, " + e.fights() + " already known\n"));
}

// --- a busy database

// Another program's writer: takes the write lock as soon as the replay has stored its first fight, and
// keeps it for `hold`.
class LockHolder {
public:
    // The thread starts inside the constructor and runs beside the replay. It copies the path,
    // because the caller's string need not live as long as the thread does.
    LockHolder(const std::string& db, std::chrono::milliseconds hold)
        : thread_([this, db, hold] {
              storage::sqlite::Connection conn(db, SQLITE_OPEN_READWRITE);
              // The replay holds the write lock itself while it commits, so BEGIN IMMEDIATE may
              // have to wait its turn instead of failing at once.
              sqlite3_busy_timeout(conn.handle(), 60000);
              // If no fight turns up in 60 s the thread takes the lock all the same and counts 0,
              // which the test then rejects, so a broken replay cannot hang it.
              const auto give_up = std::chrono::steady_clock::now() + 60s;
              while (std::chrono::steady_clock::now() < give_up) {
                  auto count = conn.prepare("SELECT COUNT(*) FROM fight");
                  if (count.step() && count.int64(0) > 0) break;
                  std::this_thread::sleep_for(2ms);
              }
              // IMMEDIATE takes the write lock now; a plain BEGIN would put it off until the first
              // write, and this transaction writes nothing.
              conn.exec("BEGIN IMMEDIATE");
              // Counted again under the lock, since the replay may have committed more after the
              // loop ended. From here until COMMIT no other connection can commit, so the number
              // is exact.
              auto count = conn.prepare("SELECT COUNT(*) FROM fight");
              count.step();
              stored_when_locked_ = count.int64(0);
              std::this_thread::sleep_for(hold);
              conn.exec("COMMIT");
          }) {}
    ~LockHolder() {
        // Destroying a joinable thread would end the program, and a failed ASSERT can leave the
        // test before stored_when_locked is called.
        if (thread_.joinable()) thread_.join();
    }
    // Once the lock has been given back.
    std::int64_t stored_when_locked() {
        // Joining first makes the read free of a race with the thread's write. The joinable check
        // lets the destructor run after this without a second join.
        if (thread_.joinable()) thread_.join();
        return stored_when_locked_;
    }

private:
    // Must stay declared before thread_: members are initialised in this order, so an initialiser
    // placed after it could run while the thread is at work and wipe its count.
    std::int64_t stored_when_locked_ = 0;
    std::thread thread_;
};

TEST(BusyDatabase, AReplayWaitsForAnotherWriterAndFailsOnlyAfterItsLimitSayingWhatWasStored) {
    test::TempDir home;
    trafficgen::Options o;
    o.seed = 45;
    o.fights = 1500;  // long enough to be committed in several batches (at least one a second)
    const trafficgen::Scenario s = trafficgen::generate(o);
    const std::string capture = home.file("long.pcap");
    trafficgen::write_pcap(s, capture);
    const std::int64_t total = static_cast<std::int64_t>(s.fights.size());
    struct Case {
        const char* name;
        const char* retry_ms;  // the commands' ten minutes, shortened
        std::chrono::milliseconds hold;
        bool completes;
    };
    // The store's own busy wait is 5 s per attempt: a writer holding the lock for 7 s outlasts one, and
    // one holding it for 13 s outlasts the second attempt, made after a limit of 1 s.
    for (const Case& c : {Case{"waits", "60000", 7s, true}, Case{"gives up", "1000", 13s, false}}) {
        SCOPED_TRACE(c.name);
        const std::string db = home.file(std::string(c.name) + ".db");
        // Creates the file and its tables beforehand, because the lock holder opens the database
        // without the flag to create it and queries the fight table at once.
        storage::Store(db).close();
        LockHolder holder(db, c.hold);
        const auto done = test::run_tallywick_within(home, {"replay", capture, "--db", db}, 120s,
                                                     test::CLOSED_DOFUSDB_URL,
                                                     {std::string("TALLYWICK_TEST_BUSY_RETRY_MS=") + c.retry_ms});
        // This also waits until the lock is given back, so the counts read from the database below
        // do not run into it.
        const std::int64_t before_lock = holder.stored_when_locked();
        ASSERT_TRUE(done);
        ASSERT_GT(before_lock, 0);
        // Some fights must still be unsaved when the lock is taken, or the replay would have
        // nothing to wait for and the case would prove nothing.
        ASSERT_LT(before_lock, total) << "the replay ended before the lock was taken";
        // Said once per replay, however many attempts are made while the lock is held.
        EXPECT_EQ(count_of(done->output, "The database is busy with another program; waiting for it"), 1)
            << done->output;
        // With the lock held for 7 s, the first attempt of 5 s fails and a later one, well inside
        // the limit of 60000 ms, gets through, so no fight is lost.
        if (c.completes) {
            EXPECT_EQ(done->exit_code(), 0) << done->output;
            EXPECT_THAT(done->output, HasSubstr("\n" + std::to_string(total) + " fights ingested, 0 already known\n"));
            EXPECT_EQ(fights_in(db), total);
        } else {
            // What was committed before the lock stays, and the batch that could not be written
            // leaves nothing behind. The number printed must therefore agree with both the
            // holder's count and the database.
            EXPECT_EQ(done->exit_code(), 1) << done->output;
            EXPECT_EQ(count_of(done->output, "Error: database is locked"), 1) << done->output;
            EXPECT_THAT(done->output, HasSubstr("\n" + std::to_string(before_lock) +
                                               " fights ingested, 0 already known before the error\n"));
            EXPECT_EQ(fights_in(db), before_lock);
        }
    }
}

// --- paths

TEST(DatabasePaths, AnEmptyPathIsRefusedAndNothingIsWritten) {
    test::TempDir home;
    const Evening e = evening(home);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"replay", e.capture, "--db", ""},
                                                 std::vector<std::string>{"ledger", "--db", ""},
                                                 std::vector<std::string>{"dedupe", "--db", ""}}) {
        SCOPED_TRACE(args.front());
        const test::Finished done = test::run_tallywick(home, args);
        EXPECT_NE(done.exit_code(), 0) << done.output;
        EXPECT_THAT(done.output, HasSubstr("the database path is empty"));
        // The refusal has to come before the capture is read, so no summary of fights may appear.
        EXPECT_THAT(done.output, Not(HasSubstr("fights ingested")));
    }
    // No database anywhere, the default one included.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        EXPECT_NE(entry.path().extension(), ".db") << entry.path();
    }
}

// SQLite's ordinary way of opening creates a missing file, so a mistyped path would show an empty
// ledger and leave a stray database behind. Each view has to look for the file first.
TEST(DatabasePaths, AViewOfADatabaseThatDoesNotExistCreatesNone) {
    test::TempDir home;
    const std::string db = home.file("typo.db");
    for (const char* view : {"ledger", "sessions", "pending", "packs", "totals", "dump"}) {
        SCOPED_TRACE(view);
        const test::Finished done = test::run_tallywick(home, {view, "--db", db});
        EXPECT_EQ(done.exit_code(), 1) << done.output;
        EXPECT_THAT(done.output, HasSubstr("There is no database at " + db + "."));
        EXPECT_FALSE(std::filesystem::exists(db));
    }
    // Without --db, the default database is not created either.
    const test::Finished done = test::run_tallywick(home, {"ledger"});
    EXPECT_EQ(done.exit_code(), 1) << done.output;
    // Only the start of the message is checked, as the default path is not passed in by the test.
    EXPECT_THAT(done.output, HasSubstr("There is no database at "));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Tallywick" / "tallywick.db"));
}

// --- captures

TEST(ReplayCaptures, ACaptureThatCannotBeOpenedLeavesNoDatabase) {
    test::TempDir home;
    const std::string db = home.file("new.db");
    write_file(home.file("notes.pcap"), "these are not packets\n");
    // One capture is missing, the other exists but is no capture. Both must fail before the
    // database is created, and the error must name the file.
    for (const std::string& capture : {home.file("missing.pcap"), home.file("notes.pcap")}) {
        SCOPED_TRACE(capture);
        const test::Finished done = test::run_tallywick(home, {"replay", capture, "--db", db});
        EXPECT_EQ(done.exit_code(), 1) << done.output;
        EXPECT_THAT(done.output, HasSubstr("Error: " + capture + ": "));
        EXPECT_FALSE(std::filesystem::exists(db));
    }
}

// Bytes read from a pipe are gone, so a replay that opened it for a second pass would wait for a
// writer that never comes.
TEST(ReplayCaptures, ANamedPipeIsReadOnceWithoutHanging) {
    test::TempDir home;
    const Evening e = evening(home);
    const std::string fifo = home.file("live.pcap");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string bytes = read_file(e.capture);
    // Opening a pipe for writing blocks until a reader opens it, so this has to run beside the
    // replay and not before it.
    std::thread writer([&fifo, &bytes] {
        std::ofstream out(fifo, std::ios::binary);
        out << bytes;
    });
    const std::string db = home.file("t.db");
    const auto done = test::run_tallywick_within(home, {"replay", fifo, "--db", db}, 60s);
    // Joined ahead of the ASSERT, which would otherwise leave the test with a joinable thread and
    // end the program.
    writer.join();
    ASSERT_TRUE(done) << "the replay of a pipe did not end";
    EXPECT_EQ(done->exit_code(), 0) << done->output;
    EXPECT_THAT(done->output, HasSubstr(fifo + " is not a regular file: it is read once"));
    EXPECT_THAT(done->output, HasSubstr("\n" + e.fights() + " fights ingested, 0 already known\n"));
    EXPECT_THAT(done->output, Not(HasSubstr("truncated dump file")));
}

// The capture rewritten as if recorded with a snap length of `snap` bytes (classic pcap, as written by
// the generator: a 24-byte file header, then a 16-byte header before each packet).
std::string cut_to_snap_length(const std::string& pcap, std::uint32_t snap, int& cut) {
    std::string out = pcap.substr(0, 24);
    // Bytes 16 to 19 of the file header hold the snap length. It is copied in this machine's byte
    // order, so the capture must have been written in the same order.
    std::memcpy(out.data() + 16, &snap, 4);
    for (std::size_t at = 24; at + 16 <= pcap.size();) {
        std::uint32_t caplen = 0;
        // The captured length is at byte 8 of the packet header. The original length, at byte 12,
        // is left alone: the difference between the two is what marks a packet as cut.
        std::memcpy(&caplen, pcap.data() + at + 8, 4);
        const std::uint32_t kept = std::min(caplen, snap);
        // Adds 1 for a shortened packet and 0 for a whole one. With snap 68, a packet of 1500
        // bytes keeps 68 and counts, while one of 60 stays whole. The total is added to, never
        // reset, so callers start it at 0.
        cut += kept < caplen;
        std::string header = pcap.substr(at, 16);
        std::memcpy(header.data() + 8, &kept, 4);
        out += header + pcap.substr(at + 16, kept);
        // Steps by the old length, since the position is in the input; stepping by the kept length
        // would land inside the packet's data.
        at += 16 + caplen;
    }
    return out;
}

TEST(ReplayCaptures, PacketsCutShortAreCountedAndSaidToHideFights) {
    test::TempDir home;
    const Evening e = evening(home);
    int cut = 0;
    const std::string capture = home.file("short.pcap");
    write_file(capture, cut_to_snap_length(read_file(e.capture), 68, cut));
    ASSERT_GT(cut, 0);
    const test::Finished done = test::run_tallywick(home, {"replay", capture, "--db", home.file("t.db")});
    // Cut packets are a warning and not an error: the replay still succeeds, and it must report
    // the exact number that was shortened.
    EXPECT_EQ(done.exit_code(), 0) << done.output;
    EXPECT_THAT(done.output, HasSubstr("\n" + std::to_string(cut) +
                                       " packets were cut short when the capture was recorded (its snap length is too "
                                       "small): fights in them cannot be read.\n"));

    // A whole capture says nothing of the kind.
    const test::Finished whole = test::run_tallywick(home, {"replay", e.capture, "--db", home.file("u.db")});
    EXPECT_THAT(whole.output, Not(HasSubstr("cut short")));
}

TEST(ReplayCaptures, AReadErrorIsReportedOnceFollowedByWhatWasStored) {
    test::TempDir home;
    const Evening e = evening(home);
    const std::string bytes = read_file(e.capture);
    const std::string capture = home.file("cut.pcap");
    // Cut in the middle of a packet, after most of the evening.
    write_file(capture, bytes.substr(0, bytes.size() * 9 / 10 - 7));
    const std::string db = home.file("t.db");
    const test::Finished done = test::run_tallywick(home, {"replay", capture, "--db", db});
    EXPECT_EQ(done.exit_code(), 1) << done.output;
    EXPECT_EQ(count_of(done.output, "truncated dump file"), 1) << done.output;
    // Taken from the database and not from the output, so the number printed below is checked
    // against what was really kept.
    const std::int64_t stored = fights_in(db);
    EXPECT_GT(stored, 0);
    const auto error_at = done.output.find("Error: " + capture + ": ");
    const auto stored_at = done.output.find("\n" + std::to_string(stored) + " fights ingested, 0 already known before the error\n");
    ASSERT_NE(error_at, std::string::npos) << done.output;
    ASSERT_NE(stored_at, std::string::npos) << done.output;
    // The error comes first and the summary after it, so the last thing a user reads is what was
    // saved.
    EXPECT_LT(error_at, stored_at);
}

}  // namespace
}  // namespace tallywick
