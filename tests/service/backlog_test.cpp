// Fights the database refuses: the recovery file's lines, and a database that stops taking writes
// while the service runs.
#include "tallywick/service/backlog.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "failing_disk.h"
#include "tallywick/service/service.h"
#include "tallywick_test/fights.h"
#include "tallywick_test/temp_dir.h"

#include <sys/mount.h>
#include <unistd.h>

namespace tallywick::service {
namespace {

using recognition::FighterResult;
using recognition::FightRecord;

class Offline : public testing::Environment {
public:
    void SetUp() override { setenv("TALLYWICK_DOFUSDB_URL", "http://127.0.0.1:9", 1); }
};
const auto* const offline = testing::AddGlobalTestEnvironment(new Offline);

FightRecord fight(int n) {
    FightRecord r;
    r.source_client = "test-host";
    r.flow_label = "127.0.0.1:40000";
    r.ended_at = 1765800000.0 + n * 60 + 0.123456789;
    r.duration_s = 30 + n;
    r.monsters = {-1, -2};
    r.raw = capture::Bytes{0x0a, 0x03, static_cast<std::uint8_t>(n), 0xff, 0x00};
    FighterResult self{7, "Ana", 200, std::nullopt, std::nullopt, recognition::Outcome::victory, 1000, 10, {}, true};
    FighterResult client{8, "Bob", 31, std::nullopt, std::nullopt, recognition::Outcome::victory, 500, 5 + n, {{311, n}, {17123, 2}}, true};
    FighterResult monster{-1, std::nullopt, 50, std::nullopt, std::nullopt, recognition::Outcome::lost, 0, 0, {}, false};
    r.fighters = {self, client, monster};
    return r;
}

// Heals the disk when a test ends, also when it ends early.
struct RefusingDisk {
    test::FailingDisk& disk = test::FailingDisk::install();
    ~RefusingDisk() { disk.heal(); }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::size_t line_count(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

TEST(RecoveryLine, ReadsBackWhatWasWritten) {
    FightRecord bare;
    bare.source_client = "h";
    bare.ended_at = 1.5;
    FightRecord full = fight(3);
    full.started_at = 1765799000.25;
    full.map_id = 191105026;
    full.fight_type = "pvm";
    full.contain_boss = true;
    full.reward_rate = 150;
    full.fighters[0].breed_id = 8;
    full.fighters[0].team = 0;
    full.fighters[1].name = "Zoé \xE2\x9C\x93";  // non-ASCII names survive
    const WaitingFight cases[] = {{bare, std::nullopt}, {full, 4}};
    for (const auto& c : cases) {
        const std::string line = to_json_line(c);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const WaitingFight back = from_json_line(line);
        EXPECT_EQ(back.record, c.record) << line;
        EXPECT_EQ(back.session_id, c.session_id);
        EXPECT_EQ(back.record.fingerprint(), c.record.fingerprint());
    }
    for (const char* bad : {"", "not json", "[]", "{}", R"({"session_id": null, "source_client": 3})"}) {
        EXPECT_THROW(from_json_line(bad), std::invalid_argument) << bad;
    }
    std::string odd_raw = to_json_line({bare, std::nullopt});
    odd_raw.replace(odd_raw.find("\"raw\":null"), 10, "\"raw\":\"abc\"");
    EXPECT_THROW(from_json_line(odd_raw), std::invalid_argument);
}

TEST(RecoveryFile, RewriteKeepsLinesAppendedAfterTheRead) {
    test::TempDir dir;
    EXPECT_EQ(recovery_path(dir.path() / "tallywick.db"), dir.path() / "tallywick.recovery.jsonl");
    EXPECT_TRUE(recovery_path(":memory:").empty());
    const RecoveryFile file(recovery_path(dir.path() / "t.db"));
    EXPECT_FALSE(file.has_lines());
    file.append({"a", "b", "c"});
    std::uintmax_t size = 0;
    EXPECT_EQ(file.read(size), (std::vector<std::string>{"a", "b", "c"}));
    file.append({"d"});
    file.rewrite({"b"}, size);
    EXPECT_EQ(file.read(size), (std::vector<std::string>{"b", "d"}));
    file.rewrite({}, size);
    EXPECT_FALSE(std::filesystem::exists(file.path()));
}

// The disk refuses every write mid-run: fights wait in memory up to the bound, then in the recovery
// file; a stop puts the rest there too, and the next start stores them all, once.
TEST(TrackerServiceBacklog, ReadOnlyDatabaseMidRunLosesNothing) {
    RefusingDisk refusing;
    auto& disk = refusing.disk;
    test::TempDir dir;
    const auto db = dir.path() / "tallywick.db";
    const auto recovery = recovery_path(db);
    std::int64_t session = 0;
    {
        storage::Store store(db);
        std::optional<TrackerService> running;
        TrackerService& service = running.emplace(store, std::nullopt, "test-host");
        service.set_max_waiting_fights(2);
        service.start();
        service.ingest(fight(1));
        ASSERT_EQ(store.summary().fights, 1);
        session = *store.current_session_id();

        disk.refuse_writes(SQLITE_READONLY);
        for (int n = 2; n <= 6; ++n) service.ingest(fight(n));
        ServiceStatus s = service.status();
        ASSERT_TRUE(s.storage_error);
        EXPECT_EQ(s.fights_waiting, 5);
        // Each in the journal the moment it began to wait, the two kept in memory too.
        EXPECT_EQ(line_count(recovery), 5u);
        EXPECT_EQ(store.summary().fights, 1);
        // Retries keep failing while the disk refuses; the error stays visible.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_TRUE(service.status().storage_error);

        service.stop();
        EXPECT_EQ(line_count(recovery), 5u);
        running.reset();
        disk.heal();
    }
    storage::Store store(db);
    EXPECT_EQ(store.summary().fights, 1);
    {
        TrackerService service(store, std::nullopt, "test-host");
        std::vector<ServiceEvent> events;
        std::mutex events_mutex;
        service.add_listener([&](const ServiceEvent& e) {
            std::lock_guard lock(events_mutex);
            events.push_back(e);
        });
        service.start();
        ASSERT_TRUE(eventually([&] { return store.summary().fights == 6; }));
        // Emptied; the file stays, empty, as the room reserved for the next fights that wait.
        EXPECT_TRUE(eventually([&] { return line_count(recovery) == 0; }));
        EXPECT_TRUE(eventually([&] { return !service.status().storage_error && service.status().fights_waiting == 0; }));
        service.stop();
        std::lock_guard lock(events_mutex);
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const ServiceEvent& e) { return e.type == service::EventType::fight; }), 5);
    }
    // Each once, in the session they were recorded in, whole.
    TrackerService again(store, std::nullopt, "test-host");
    again.start();
    again.stop();
    const auto rows = store.list_fights(std::nullopt, 100);
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& row : rows) EXPECT_EQ(row.session_id, session);
    const auto newest = store.fight_detail(rows.front().id);
    ASSERT_TRUE(newest);
    EXPECT_DOUBLE_EQ(newest->ended_at, fight(6).ended_at);
    ASSERT_EQ(newest->fighters.size(), 3u);
    EXPECT_EQ(newest->fighters[1].name, "Bob");
    EXPECT_EQ(newest->fighters[1].level, 31);
    ASSERT_EQ(newest->fighters[1].loot.size(), 2u);
    EXPECT_EQ(newest->fighters[1].loot[0].quantity, 6);
    EXPECT_TRUE(newest->has_raw);
}

// A fight refused for itself (not for the state of the database) must not hold up those behind it.
TEST(TrackerServiceBacklog, AFightRefusedForItselfGoesToTheFileAndOthersGoOn) {
    RefusingDisk refusing;
    auto& disk = refusing.disk;
    test::TempDir dir;
    const auto db = dir.path() / "t.db";
    storage::Store store(db);
    TrackerService service(store, std::nullopt, "test-host");
    store.ensure_session();
    disk.refuse_writes(SQLITE_TOOBIG);
    service.ingest(fight(1));
    disk.heal();
    service.ingest(fight(2));
    EXPECT_EQ(store.summary().fights, 1);
    EXPECT_EQ(line_count(recovery_path(db)), 1u);
    const ServiceStatus s = service.status();
    EXPECT_EQ(s.errors_logged, 1);
    EXPECT_EQ(s.fights_waiting, 0);  // nothing a retry would store
}

// A fight waiting out another connection's write lock keeps the tracker and the store busy for the
// whole busy time-out; the window polls status meanwhile and must get its answer at once.
TEST(TrackerServiceBacklog, StatusAnswersWhileAFightWaitsForTheWriteLock) {
    test::TempDir dir;
    const auto db = dir.path() / "tallywick.db";
    storage::Store store(db);
    TrackerService service(store, std::nullopt, "test-host");
    service.start();
    service.ingest(fight(1));
    // The item and map lookups the fight started may hold the store for a moment, and status then
    // answers with what it read last.
    ASSERT_TRUE(eventually([&] { return service.status().fights == 1; }));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> ingested{false};
    std::thread capture([&] {
        service.ingest(fight(2));
        ingested = true;
    });
    ASSERT_TRUE(eventually([&] { return !store.read_if_free([] {}); }));

    const ServiceStatus s = service.status();
    // Answered while the fight is still inside the store, with what the store held before it.
    EXPECT_FALSE(store.read_if_free([] {}));
    EXPECT_FALSE(ingested.load());
    EXPECT_EQ(s.fights, 1);
    EXPECT_EQ(s.sessions, 1);
    EXPECT_TRUE(s.session_id);
    EXPECT_TRUE(s.protocol.contains("fight_result_token"));

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    capture.join();
    EXPECT_TRUE(eventually([&] { return service.status().fights == 2; }));
    service.stop();
}

// The journal holds every fight from the moment it begins to wait, so a process ended without warning
// (SIGKILL, a lost display) loses nothing; a fight stored later is struck from it.
TEST(TrackerServiceJournal, EachWaitingFightIsWrittenAtOnceAndStruckOnceStored) {
    RefusingDisk refusing;
    auto& disk = refusing.disk;
    test::TempDir dir;
    const auto db = dir.path() / "t.db";
    const auto journal = recovery_path(db);
    const test::TempDir killed;
    {
        storage::Store store(db);
        TrackerService service(store, std::nullopt, "test-host");
        service.start();
        service.ingest(fight(1));
        disk.refuse_writes(SQLITE_READONLY);
        for (int n = 2; n <= 4; ++n) service.ingest(fight(n));
        // No stop, no spill: the lines are there now.
        EXPECT_EQ(line_count(journal), 3u);
        // What a killed process leaves: the database and its journal as they are this instant.
        for (const char* name : {"t.db", "t.db-wal", "t.db-shm", "t.recovery.jsonl"}) {
            if (std::filesystem::exists(dir.path() / name)) std::filesystem::copy_file(dir.path() / name, killed.path() / name);
        }
        disk.heal();
        ASSERT_TRUE(eventually([&] { return store.summary().fights == 4; }));
        EXPECT_TRUE(eventually([&] { return line_count(journal) == 0; }));
        EXPECT_EQ(service.status().duplicates_skipped, 0);
        service.stop();
        EXPECT_EQ(store.summary().fights, 4);
    }
    // The killed copy: its next start stores the three, once.
    storage::Store store(killed.path() / "t.db");
    EXPECT_EQ(store.summary().fights, 1);
    TrackerService next(store, std::nullopt, "test-host");
    next.start();
    ASSERT_TRUE(eventually([&] { return store.summary().fights == 4; }));
    next.stop();
    EXPECT_EQ(line_count(recovery_path(killed.path() / "t.db")), 0u);
    EXPECT_EQ(store.list_fights(std::nullopt, 10).size(), 4u);
}

capture::CapturedMessage server_message(const std::string& token, capture::Bytes payload, double ts) {
    capture::CapturedMessage m;
    m.flow = capture::Flow{"192.168.1.20", 51000, "52.18.3.4", 5555};
    m.direction = capture::Direction::s2c;
    m.timestamp = ts;
    m.envelope.kind = "event";
    m.envelope.type_url = std::string(capture::ANKAMA_TYPE_HOST) + token;
    m.envelope.payload = std::move(payload);
    return m;
}

// A map that comes back for a stored fight while the database refuses writes waits as the fights do,
// and is kept in the journal through a stop.
TEST(TrackerServiceJournal, AMapRefusedByTheDatabaseWaitsAndIsKept) {
    RefusingDisk refusing;
    auto& disk = refusing.disk;
    constexpr std::int64_t MAP = 88080042;
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "kept through a stop" : "stored by the retry");
        test::TempDir dir;
        const auto db = dir.path() / "t.db";
        storage::Store store(db);
        std::optional<TrackerService> service;
        service.emplace(store, std::nullopt, "test-host");
        service->start();
        const double t = 1765800000.0;
        service->with_tracker([&](recognition::FightTracker& tracker) {
            tracker.adopt_map_token("wmap");
            tracker.handle(server_message("jze", test::result({test::player(5300000001, 2, 10, {test::group(490, {test::item(17123, 1)})}), test::monster(-1)}), t));
        });
        ASSERT_EQ(store.summary().fights, 1);
        const std::int64_t id = store.list_fights(std::nullopt, 1).front().id;
        disk.refuse_writes(SQLITE_READONLY);
        EXPECT_NO_THROW(service->with_tracker([&](recognition::FightTracker& tracker) {
            tracker.handle(server_message("wmap", capture::varint_field(1, MAP), t + 1.0));
        }));
        EXPECT_EQ(line_count(recovery_path(db)), 1u);
        EXPECT_TRUE(service->status().storage_error);
        if (restart) {
            service->stop();
            service.reset();
            disk.heal();
            EXPECT_FALSE(store.fight_detail(id)->map_id);
            service.emplace(store, std::nullopt, "test-host");
            service->start();
        } else {
            disk.heal();
        }
        EXPECT_TRUE(eventually([&] { return store.fight_detail(id)->map_id == MAP; }));
        EXPECT_TRUE(eventually([&] { return line_count(recovery_path(db)) == 0; }));
        EXPECT_TRUE(eventually([&] { return !service->status().storage_error; }));
        service->stop();
    }
}

TEST(TrackerServiceJournal, ANameWaitsBehindTheFightsItNames) {
    RefusingDisk refusing;
    auto& disk = refusing.disk;
    test::TempDir dir;
    const auto db = dir.path() / "t.db";
    storage::Store store(db);
    TrackerService service(store, std::nullopt, "test-host");
    service.start();
    const double t = 1765800000.0;
    const auto unnamed_fight = [&](double at) {
        using namespace test;
        service.with_tracker([&](recognition::FightTracker& tracker) {
            tracker.handle(server_message("jze", result({player(5300000001, 2, 10, {group(490, {item(17123, 1)})}, 200), monster(-1)}), at));
        });
    };
    unnamed_fight(t);
    disk.refuse_writes(SQLITE_READONLY);
    unnamed_fight(t + 60);
    // The name comes while the second fight waits: written now, it would miss that fight.
    service.with_tracker([&](recognition::FightTracker& tracker) {
        tracker.handle(server_message("names", test::name_message(5300000001, "Grosbill", 200), t + 61));
    });
    EXPECT_EQ(store.summary().fights, 1);
    disk.heal();
    EXPECT_TRUE(eventually([&] { return store.summary().fights == 2 && store.unnamed_players().empty(); }));
    for (const auto& row : store.list_fights(std::nullopt, 10)) {
        EXPECT_EQ(store.fight_detail(row.id)->fighters[0].name, "Grosbill") << row.id;
    }
    EXPECT_TRUE(eventually([&] { return !service.status().storage_error; }));
    service.stop();
}

// A database file deleted while open (a cleaning tool, a sync client): SQLite would go on writing to
// the unlinked file and every fight would go with it at close.
TEST(TrackerServiceJournal, ADatabaseDeletedWhileOpenLosesNoFight) {
    test::TempDir dir;
    const auto db = dir.path() / "t.db";
    {
        storage::Store store(db);
        TrackerService service(store, std::nullopt, "test-host");
        service.start();
        service.ingest(fight(1));
        service.ingest(fight(2));
        ASSERT_EQ(store.summary().fights, 2);
        EXPECT_FALSE(service.status().database_gone);

        for (const char* name : {"t.db", "t.db-wal", "t.db-shm"}) std::filesystem::remove(dir.path() / name);
        service.ingest(fight(3));
        const ServiceStatus s = service.status();
        EXPECT_TRUE(s.database_gone);
        EXPECT_FALSE(service.database_present());
        // This run's two fights, read back from the file still open, and the third.
        EXPECT_TRUE(eventually([&] { return line_count(recovery_path(db)) == 3; }));
        service.ingest(fight(4));
        EXPECT_EQ(line_count(recovery_path(db)), 4u);
        service.stop();
        // No second connection was opened at the path: nothing was made there.
        EXPECT_FALSE(std::filesystem::exists(db));
        store.close();
    }
    storage::Store fresh(db);
    EXPECT_EQ(fresh.summary().fights, 0);
    TrackerService next(fresh, std::nullopt, "test-host");
    next.start();
    ASSERT_TRUE(eventually([&] { return fresh.summary().fights == 4; }));
    next.stop();
    const auto rows = fresh.list_fights(std::nullopt, 10);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) {
        const int n = static_cast<int>(std::lround((row.ended_at - 1765800000.123456789) / 60));
        const auto detail = fresh.fight_detail(row.id);
        ASSERT_TRUE(detail);
        EXPECT_EQ(detail->fingerprint, fight(n).fingerprint()) << n;
        EXPECT_TRUE(detail->has_raw) << n;
    }
}

// A small file system of its own, mounted for the test (root only), to be filled up for real.
struct SmallDisk {
    std::filesystem::path dir;
    bool mounted = false;
    SmallDisk(const std::filesystem::path& where, std::size_t bytes) : dir(where) {
        std::filesystem::create_directories(dir);
        const std::string options = "size=" + std::to_string(bytes);
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    void fill() const {
        std::ofstream out(dir / "filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    void free_up() const { std::filesystem::remove(dir / "filler"); }
};

struct ScopedTmpdir {
    std::optional<std::string> before;
    explicit ScopedTmpdir(const std::filesystem::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) before = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (before) {
            setenv("TMPDIR", before->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
};

// The database fills its disk: the journal on the same disk still takes the fights that wait, into
// the room it reserved; without that room they go to the fallback file in the temporary folder; with
// no room there either, they are counted as unkept (the window then asks before closing) until space
// comes back.
TEST(TrackerServiceJournal, AFullDiskStillTakesTheWaitingFights) {
    test::TempDir dir;
    {
        SmallDisk probe(dir.path() / "probe", 1 << 20);
        if (!probe.mounted) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    }
    struct Case {
        const char* name;
        std::uintmax_t reserve;
        bool fallback_full;
        std::size_t in_journal, in_fallback, unkept;
    };
    const Case cases[] = {
        {"reserved room", 128 << 10, false, 5, 0, 0},
        {"no room reserved: the fallback", 0, false, 0, 5, 0},
        {"no room anywhere", 0, true, 0, 0, 5},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        SmallDisk disk(dir.path() / ("disk" + std::to_string(round)), 1 << 20);
        SmallDisk other(dir.path() / ("tmp" + std::to_string(round)), 256 << 10);
        ASSERT_TRUE(disk.mounted && other.mounted);
        ScopedTmpdir tmpdir(other.dir);
        if (c.fallback_full) other.fill();
        const auto db = disk.dir / "t.db";
        storage::Store store(db);
        TrackerService service(store, std::nullopt, "test-host");
        service.set_journal_reserve(c.reserve);
        service.start();
        service.ingest(fight(0));
        ASSERT_EQ(store.summary().fights, 1);
        disk.fill();
        for (int n = 1; n <= 5; ++n) service.ingest(fight(n));
        const ServiceStatus s = service.status();
        EXPECT_EQ(s.fights_waiting, 5);
        EXPECT_EQ(line_count(recovery_path(db)), c.in_journal);
        EXPECT_EQ(line_count(fallback_recovery_path(db)), c.in_fallback);
        EXPECT_EQ(s.fights_unkept, static_cast<std::int64_t>(c.unkept));
        EXPECT_EQ(service.unkept_fights().size(), c.unkept);
        if (c.in_fallback > 0) {
            EXPECT_EQ(s.journal_path, fallback_recovery_path(db).string());
        }
        // Room again: what no file took is written on the next ask, then everything is stored.
        other.free_up();
        disk.free_up();
        EXPECT_TRUE(service.unkept_fights().empty());
        EXPECT_TRUE(eventually([&] { return store.summary().fights == 6; }));
        EXPECT_TRUE(eventually([&] { return line_count(recovery_path(db)) == 0 && line_count(fallback_recovery_path(db)) == 0; }));
        service.stop();
        EXPECT_EQ(store.summary().fights, 6);
    }
}

TEST(RecoveryFile, StrikeRemovesOneCopyOfEachLineAndReserveKeepsTheSize) {
    test::TempDir dir;
    const RecoveryFile file(dir.path() / "j.jsonl");
    file.append({"a", "b", "a", "c"});
    file.strike({"a", "c", "z"});
    std::uintmax_t size = 0;
    EXPECT_EQ(file.read(size), (std::vector<std::string>{"b", "a"}));
    if (file.reserve(1 << 16)) {
        EXPECT_EQ(std::filesystem::file_size(file.path()), size);
    }
    EXPECT_EQ(file.read(size), (std::vector<std::string>{"b", "a"}));
    file.strike({"a", "b"});
    EXPECT_FALSE(std::filesystem::exists(file.path()));
}

// The backlog's own bookkeeping, without a store: what the fight-store thread and status() rely on.
struct BacklogFiles {
    test::TempDir dir;
    std::filesystem::path recovery = dir.path() / "t.recovery.jsonl";
    std::filesystem::path fallback = dir.path() / "t.fallback.jsonl";
};

TEST(Backlog, PastTheMaximumAFightGoesToTheFileAndStillCountsAsWaiting) {
    BacklogFiles files;
    Backlog backlog(files.recovery, files.fallback);
    backlog.set_max_waiting(1);
    EXPECT_NE(backlog.hold_back({fight(1), std::nullopt}, "database is locked"), 0u);
    EXPECT_EQ(backlog.keep({fight(2), std::nullopt}), 0u);  // the file alone keeps it
    const Backlog::Figures figures = backlog.figures();
    EXPECT_EQ(figures.fights_waiting, 2);
    EXPECT_EQ(figures.fights_unkept, 0);
    EXPECT_EQ(figures.storage_error, "database is locked");
    EXPECT_EQ(figures.journal_path, files.recovery.string());
    EXPECT_EQ(line_count(files.recovery), 2u);
    EXPECT_TRUE(backlog.unkept_lines().empty());
}

TEST(Backlog, SettlingTheLastWaitingFightClearsTheErrorUnlessTheFileHoldsSome) {
    {
        BacklogFiles files;
        Backlog backlog(files.recovery, files.fallback);
        const WaitingFight first{fight(1), std::nullopt};
        backlog.hold_back(first, "database is locked");
        backlog.settle_front(first, 5, false);
        const Backlog::Figures figures = backlog.figures();
        EXPECT_EQ(figures.storage_error, std::nullopt);
        EXPECT_EQ(figures.fights_waiting, 0);
        EXPECT_EQ(figures.last_fight_at, first.record.ended_at);
        EXPECT_EQ(line_count(files.recovery), 0u);  // its line struck
    }
    {
        BacklogFiles files;
        Backlog backlog(files.recovery, files.fallback);
        backlog.set_max_waiting(1);
        const WaitingFight first{fight(1), std::nullopt};
        backlog.hold_back(first, "database is locked");
        backlog.keep({fight(2), std::nullopt});
        backlog.settle_front(first, 5, false);
        const Backlog::Figures figures = backlog.figures();
        EXPECT_EQ(figures.storage_error, "database is locked");
        EXPECT_EQ(figures.fights_waiting, 1);
        EXPECT_EQ(line_count(files.recovery), 1u);
    }
}

TEST(Backlog, TheRetryWaitDoublesUpToTheLongestAndStartsOverOnceAFightIsIn) {
    BacklogFiles files;
    Backlog backlog(files.recovery, files.fallback);
    const WaitingFight first{fight(1), std::nullopt};
    backlog.hold_back(first, "database is locked");
    EXPECT_EQ(backlog.retry_wait(), FIRST_RETRY_MS);
    std::stop_source stopped;
    stopped.request_stop();  // so that the next task is "stop", without waiting out the back-off
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(backlog.front_refused("database is locked", stopped.get_token()).work, Backlog::Work::stop);
        waits.push_back(backlog.retry_wait().count());
    }
    EXPECT_EQ(waits, (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    backlog.settle_front(first, 5, false);
    EXPECT_EQ(backlog.retry_wait(), FIRST_RETRY_MS);
}

TEST(Backlog, ANameQueuesBehindWaitingFightsOnly) {
    BacklogFiles files;
    Backlog backlog(files.recovery, files.fallback);
    EXPECT_FALSE(backlog.queue_name_behind({8, "Bob"}));
    EXPECT_EQ(backlog.front_name(), std::nullopt);
    backlog.hold_back({fight(1), std::nullopt}, "database is locked");
    EXPECT_TRUE(backlog.queue_name_behind({8, "Bob"}));
    ASSERT_TRUE(backlog.front_name());
    EXPECT_EQ(backlog.front_name()->name, "Bob");
    // Never journaled: a name comes again with the traffic.
    EXPECT_EQ(line_count(files.recovery), 1u);
}

TEST(Backlog, OnceTheDatabaseFileIsGoneEveryFightGoesToTheJournalAndTheRunIsJournaledFirst) {
    BacklogFiles files;
    Backlog backlog(files.recovery, files.fallback);
    EXPECT_TRUE(backlog.mark_database_gone(files.dir.path() / "t.db"));
    EXPECT_FALSE(backlog.mark_database_gone(files.dir.path() / "t.db"));  // told once
    EXPECT_TRUE(backlog.database_gone());
    EXPECT_EQ(backlog.keep({fight(1), std::nullopt}), 0u);
    EXPECT_EQ(line_count(files.recovery), 1u);
    const Backlog::Figures figures = backlog.figures();
    EXPECT_EQ(figures.fights_waiting, 1);
    EXPECT_EQ(figures.storage_error, "the database file " + (files.dir.path() / "t.db").string() + " was deleted or replaced");
    std::stop_source running;
    EXPECT_EQ(backlog.next_task(running.get_token()).work, Backlog::Work::journal_run);
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::int64_t> maps;
    EXPECT_TRUE(backlog.run_to_journal(ids, maps));
    backlog.keep_run({});
    EXPECT_TRUE(backlog.run_journaled());
    EXPECT_FALSE(backlog.run_to_journal(ids, maps));
}

}  // namespace
}  // namespace tallywick::service
