// Fights the database could not take yet, and the file that keeps them across runs.
//
// When the database refuses a fight (another recorder holds the write lock past the busy time-out, the
// disk is full, the file became read-only), the fight must neither be lost nor end the capture. The
// tracker service keeps such fights in memory, in arrival order, and retries them with back-off. The
// recovery file beside the database is the journal of what waits: each fight is appended to it (and
// synced) the moment it starts waiting, so a process that ends without warning (a lost display, a
// SIGKILL after a logout's time-out) loses nothing; a fight stored later is struck from it. Past
// MAX_WAITING_FIGHTS the file alone keeps them. The next start stores what the file holds; the store's
// duplicate check makes that safe to repeat, so a line is only removed once its fight is in the
// database.
//
// The journal's room is reserved ahead (JOURNAL_RESERVE_BYTES, without changing the file's size), so
// that a disk the database has filled still takes the fights that wait because of it. Where that
// cannot be had (a file system without reservation, or more waiting than reserved), the service falls
// back to a second file in the system's temporary folder (fallback_recovery_path), read back at the
// next start as well.
//
// Line format (keys in this order, written without blanks; optional values are null when absent):
//   {"session_id": 3, "source_client": "...", "flow_label": "...", "fight_uid": 0, "ended_at": 1765800000.25,
//    "duration_s": 41, "started_at": null, "map_id": null, "fight_type": null, "contain_boss": false,
//    "reward_rate": 100, "monsters": [-1, -2],
//    "fighters": [{"fighter_id": 7, "name": "Ana", "level": 200, "breed_id": null, "team": null,
//                  "outcome": "RESULT_VICTORY", "xp": 10, "kamas": 5, "is_player": true,
//                  "loot": [[311, 2]]}],
//    "raw": "0a03..."}            (the result message's bytes in lower-case hexadecimal, or null)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tallywick/recognition/models.h"
#include "tallywick/storage/sqlite.h"

namespace tallywick::service {

// Fights kept in memory while the database refuses them; later ones go to the recovery file.
inline constexpr std::size_t MAX_WAITING_FIGHTS = 2000;
// The wait before the first retry, doubled after each failed one up to the longest.
inline constexpr std::chrono::milliseconds FIRST_RETRY_MS{1000};
inline constexpr std::chrono::milliseconds LONGEST_RETRY_MS{30000};

// A fight waiting to be stored, with the session that was open when it arrived (absent: the session
// open when it is stored).
struct WaitingFight {
    recognition::FightRecord record;
    std::optional<std::int64_t> session_id;
    // Tells waiting fights apart while they are in memory (not written to the file).
    std::uint64_t number = 0;
    // Its line as journaled, and which journal holds it (-1: none could take it).
    std::string line{};
    int journal = -1;
    // Written again after its map arrived: applied to a stored copy that has none yet.
    bool map_update = false;
};

// A map that came back for a stored fight while the database refused writes: it waits with the fights.
struct WaitingMap {
    std::int64_t fight_id = 0;
    double ended_at = 0;      // the fight's, to find it again and to know it is the same fight
    std::int64_t map_id = 0;
    bool overwrite = true;    // false: only when the fight has no map yet
    std::string line{};
    int journal = -1;
};
std::string to_json_line(const WaitingMap& map);

// A player's name learned after the fights it belongs to, waiting behind them (never journaled).
struct LearnedName {
    std::int64_t fighter_id = 0;
    std::string name;
};
// A line written by to_json_line(WaitingMap); absent when the line is not a map's.
std::optional<WaitingMap> map_from_json_line(const std::string& line);

// Room reserved for the journal: about 2 000 fights of 2 KiB, the largest lines real fights give.
inline constexpr std::uintmax_t JOURNAL_RESERVE_BYTES = 4u << 20;

// "<database file without its extension>.recovery.jsonl" beside the database; empty for ":memory:",
// which has no place for one.
std::filesystem::path recovery_path(const std::filesystem::path& database);

// The second place for the journal of `database` when the first cannot be written: the temporary
// folder, named after the database's absolute path so that each database finds its own; empty for
// ":memory:".
std::filesystem::path fallback_recovery_path(const std::filesystem::path& database);

// One line of the recovery file, without its line end.
std::string to_json_line(const WaitingFight& fight);
// Reads a line written by to_json_line. Throws std::invalid_argument when it is not one.
WaitingFight from_json_line(const std::string& line);

// Whether the error is about the database as a whole (locked, full, read-only, unreadable), so that
// every fight would fail alike and trying again later is the cure; otherwise the failure belongs to
// the one fight that caused it.
bool database_unavailable(const storage::SqliteError& error) noexcept;

// The recovery file. Not thread-safe: the backlog (Backlog, below) serialises its use.
class RecoveryFile {
public:
    explicit RecoveryFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const noexcept { return path_; }
    bool usable() const noexcept { return !path_.empty(); }
    // Whether the file exists and holds anything.
    bool has_lines() const;
    // Appends the lines and syncs them to the disk; throws std::runtime_error when they cannot all be
    // written, in which case the file is cut back to what it held, so that no half line is left to
    // run into the next one.
    void append(const std::vector<std::string>& lines) const;
    // Reserves room for `bytes` past the file's end without changing its size (created empty when
    // missing). False where the file system cannot reserve, or the disk has no room left.
    bool reserve(std::uintmax_t bytes) const;
    // Removes one occurrence of each line (lines not found are ignored); removes the file when
    // nothing is left. Throws std::runtime_error when the file cannot be rewritten, leaving it whole.
    void strike(const std::vector<std::string>& lines) const;
    // Every line, and the file size read (so that lines appended afterwards can be told apart).
    std::vector<std::string> read(std::uintmax_t& size_read) const;
    // Replaces the first `size_read` bytes of the file by `kept` (lines appended since are kept after
    // them), through a temporary file renamed over it; removes the file when nothing is left.
    void rewrite(const std::vector<std::string>& kept, std::uintmax_t size_read) const;

private:
    std::filesystem::path path_;
};

// What the database refused and what keeps it: the fights, maps and names that wait in memory, the
// journals (the recovery file and its fallback) with the lines to strike from them, the retry back-off,
// and a database file gone from its path. It owns its lock: every operation takes it for its own
// extent and releases it before returning, and it calls nothing outside but the journals and the log,
// so the lock is never held across a store call and nothing is taken under it. The service calls the
// store between the operations and reports how that went.
class Backlog {
public:
    Backlog(std::filesystem::path recovery, std::filesystem::path fallback);
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;

    // The fight-store thread's next piece of work, in order of precedence.
    enum class Work {
        stop,         // the thread was asked to stop
        journal_run,  // the database file is gone: write this run's fights to the journal
        maps,         // maps wait
        names,        // names wait, with no fight ahead of them
        file,         // the journals hold fights to store
        front,        // the front fight is due (Task::front)
    };
    struct Task {
        Work work = Work::stop;
        WaitingFight front{};
    };

    // What status() shows of the backlog.
    struct Figures {
        std::optional<double> last_fight_at;
        std::optional<std::string> storage_error;
        std::int64_t fights_waiting = 0;
        std::int64_t fights_unkept = 0;
        std::optional<std::string> journal_path;
    };

    // One journal's lines read back for storing: `lines` to store, `kept` those of fights still waiting
    // in memory, and the size read (lines appended later are told apart by it).
    struct JournalRead {
        std::vector<std::string> lines;
        std::vector<std::string> kept;
        std::uintmax_t size_read = 0;
    };
    // The outcome of storing a JournalRead's lines.
    struct JournalStored {
        std::vector<std::string> kept;  // the read's kept lines, then those the database did not take
        std::size_t kept_waiting = 0;   // of `kept`, the lines of fights waiting in memory
        std::size_t lines = 0;          // lines tried
        std::size_t set_aside = 0;      // lines kept that no retry will store
        std::optional<std::string> refused;  // why the database as a whole refused, when it did
    };

    // What stop() takes over: the fights and maps no journal could take.
    struct Left {
        std::deque<WaitingFight> fights;
        std::deque<WaitingMap> maps;
    };

    // Journal 0 is the recovery file, 1 the fallback. Their paths never change.
    const std::filesystem::path& journal_path(int index) const noexcept { return journal(index).path(); }
    bool journal_usable(int index) const noexcept { return journal(index).usable(); }

    void set_max_waiting(std::size_t count);
    void set_journal_reserve(std::uintmax_t bytes);
    // At start: whether the journals hold fights to store, and the recovery file's room reserved.
    void open();

    // The fights that no file could take, as lines, after one more try to write each.
    std::vector<std::string> unkept_lines();
    Figures figures();
    // The wait before the next retry after a refusal.
    std::chrono::milliseconds retry_wait();

    // A fight that waits (into the journal first); its number, 0 when the file alone keeps it.
    std::uint64_t keep(WaitingFight fight);
    // A fight that arrived while others wait joins them with their session; absent when none waits.
    std::optional<std::uint64_t> join_waiting(const recognition::FightRecord& record);
    // The database as a whole refused the fight: it waits, and `reason` is the storage error.
    std::uint64_t hold_back(WaitingFight fight, const std::string& reason);
    // The database refused this fight alone: its line goes to the file (logged, lost when none takes it).
    void set_aside(const WaitingFight& fight, const std::string& reason);
    // The waiting fight `number` received its map: it waits with it, and the journal keeps it so.
    void give_map(std::uint64_t number, std::int64_t map_id);
    void hold_back_map(WaitingMap map, const std::string& reason);
    // A name learned while anything waits queues behind it; false when nothing waits.
    bool queue_name_behind(const LearnedName& learned);
    // A name the database refused: it waits.
    void hold_back_name(const LearnedName& learned);
    void set_storage_error(const std::string& reason);
    // A fight stored as it arrived.
    void note_stored(double ended_at);
    // A fight stored by this run, to journal if the database file goes away.
    void note_stored_this_run(std::int64_t id);

    // The fight-store thread: waits for the next work (or the stop), then tells how the work went,
    // which returns the next. Whatever a "done" applies and the choice of the next work are one extent
    // of the lock, as the choice after a wait is.
    Task next_task(std::stop_token stop);
    Task maps_done(bool stored, std::stop_token stop);
    Task names_done(bool stored, std::stop_token stop);
    Task file_done(bool all_in, std::stop_token stop);
    // The database refused the front fight as a whole: it stays in front, retried after the back-off.
    Task front_refused(const std::string& reason, std::stop_token stop);
    // The front fight was set aside for what it holds (settle_front came first): its line stays in the
    // file, or is written there when no journal had taken it.
    Task front_faulty(const WaitingFight& front, std::stop_token stop);
    // The fight-store thread is done with the front fight: stored (`id`, absent when stored before) or
    // set aside. Returns the map it received meanwhile.
    std::optional<std::int64_t> settle_front(const WaitingFight& front, std::optional<std::int64_t> id, bool set_aside);

    // The front waiting map, absent when none waits.
    std::optional<WaitingMap> front_map();
    // The map `line` is done with (stored or dropped).
    void map_done(const std::string& line);
    std::optional<LearnedName> front_name();
    void name_done();

    // Journal `index` read back, less the lines of fights stored since; absent when it cannot be read
    // (logged).
    std::optional<JournalRead> read_journal(int index);
    // Rewrites journal `index` to what was not stored and counts the fights the file holds. False when
    // the database refused.
    bool journal_stored(int index, const JournalStored& stored, std::uintmax_t size_read);

    bool database_gone() const noexcept { return database_gone_.load(); }
    // The database file at `database` was deleted or replaced: false when that was known already.
    bool mark_database_gone(const std::filesystem::path& database);
    bool run_journaled();
    // This run's stored fights and the maps that wait for them, to journal; false when that was done.
    bool run_to_journal(std::vector<std::int64_t>& ids, std::map<std::int64_t, std::int64_t>& maps);
    // This run's fights, read back, go to the journal with the fights that wait.
    void keep_run(std::vector<WaitingFight> fights);

    // At stop: what waits is written to the journals and let go; returns what none took.
    Left drain();

private:
    RecoveryFile& journal(int index) noexcept { return index == 0 ? recovery_ : fallback_; }
    const RecoveryFile& journal(int index) const noexcept { return index == 0 ? recovery_ : fallback_; }
    // The rest under mutex_.
    std::uint64_t keep_locked(WaitingFight fight);
    // Appends the line to the first journal that takes it; its index, -1 when none.
    int journal_locked(const std::string& line);
    // Takes the lines of fights stored since out of the journals.
    void strike_locked();
    void reserve_journal_locked();
    // False when the file could not be written (logged). `waiting`: fights a retry will store, as
    // opposed to fights set aside for what they hold.
    bool to_recovery_file_locked(const std::vector<WaitingFight>& fights, bool waiting);
    void back_off_locked(const std::string& reason);
    // The next work from the top; `after_maps`: the maps were just stored, the choice goes on from there.
    Task next_locked(std::unique_lock<std::mutex>& lock, std::stop_token stop, bool after_maps = false);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<WaitingFight> waiting_;
    std::deque<WaitingMap> waiting_maps_;
    std::deque<LearnedName> waiting_names_;
    RecoveryFile recovery_;
    RecoveryFile fallback_;
    std::uintmax_t journal_reserve_ = JOURNAL_RESERVE_BYTES;
    // Per journal, the lines of fights stored since they were written, to strike.
    std::vector<std::string> struck_[2];
    // Fights stored by this service, to be journaled if the database file goes away.
    std::vector<std::int64_t> stored_this_run_;
    std::atomic<bool> database_gone_{false};
    bool run_journaled_ = false;  // keep_run has run
    std::size_t max_waiting_ = MAX_WAITING_FIGHTS;
    std::int64_t fights_in_file_ = 0;   // refused fights the file holds, as far as this service knows
    bool file_pending_ = false;         // the file holds fights the fight-store thread should store
    std::optional<std::string> storage_error_;
    std::chrono::steady_clock::time_point next_retry_{};
    std::chrono::milliseconds retry_wait_ = FIRST_RETRY_MS;
    std::optional<double> last_fight_at_;
    std::uint64_t last_waiting_number_ = 0;
};

}  // namespace tallywick::service
