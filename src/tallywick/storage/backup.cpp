/*
 * Makes dated copies of a database and removes the oldest ones. backup_database picks a free name
 * with backup_path, copies into a ".partial" file, renames it when complete, and then prunes what
 * list_backups finds. Pruning relies on parse_backup_name reading back exactly the names that
 * backup_path writes, so a change to the format has to be made in both.
 */
#include "tallywick/storage/backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

#include "tallywick/common/log.h"
#include "tallywick/storage/store.h"

namespace tallywick::storage {
namespace {

constexpr std::string_view MARK = ".backup-";
constexpr std::string_view EXTENSION = ".db";
constexpr std::size_t STAMP_LENGTH = 15;  // YYYYMMDD-HHMMSS

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Plain ASCII digits, whatever the locale. Empty text is refused and so is a sign, which std::stoi
// would accept.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The time stamp and sequence of a copy's file name, when it is a copy of the database with this stem.
std::optional<std::pair<std::string, int>> parse_backup_name(const std::string& name, const std::string& stem) {
    const std::string prefix = stem + std::string(MARK);
    // The length is checked first, so the fixed positions read below exist. For stem "tallywick",
    // the name "tallywick.backup-20261215-234500-2.db" has a prefix of 17 characters and a stamp
    // of 15, which leaves "-2" before the extension and gives sequence 2. A ".partial" file fails
    // the extension test and so is not counted as a backup.
    if (name.size() < prefix.size() + STAMP_LENGTH + EXTENSION.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - EXTENSION.size(), EXTENSION.size(), EXTENSION) != 0) {
        return std::nullopt;
    }
    const std::string stamp = name.substr(prefix.size(), STAMP_LENGTH);
    if (!all_digits(stamp.substr(0, 8)) || stamp[8] != '-' || !all_digits(stamp.substr(9))) return std::nullopt;
    const std::string rest =
        name.substr(prefix.size() + STAMP_LENGTH, name.size() - prefix.size() - STAMP_LENGTH - EXTENSION.size());
    if (rest.empty()) return std::make_pair(stamp, 1);
    // At most five digits after the dash, so the value fits an int and std::stoi cannot throw.
    if (rest[0] != '-' || rest.size() > 6 || !all_digits(rest.substr(1))) return std::nullopt;
    return std::make_pair(stamp, std::stoi(rest.substr(1)));
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::filesystem::path backup_path(const std::filesystem::path& db, std::time_t when, int sequence) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &when);
#else
    gmtime_r(&when, &utc);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    std::string name = utf8(db.stem()) + std::string(MARK) + stamp;
    if (sequence > 1) name += "-" + std::to_string(sequence);
    name += EXTENSION;
    // Going through u8string makes the path read these bytes as UTF-8; from a plain string Windows
    // would take them in its own code page.
    const std::u8string u8name(name.begin(), name.end());
    return db.parent_path() / std::filesystem::path(u8name);
}

std::vector<std::filesystem::path> list_backups(const std::filesystem::path& db) {
    // A bare file name has an empty parent path, which cannot be iterated.
    const std::filesystem::path folder = db.has_parent_path() ? db.parent_path() : std::filesystem::path(".");
    const std::string stem = utf8(db.stem());
    std::vector<std::tuple<std::string, int, std::filesystem::path>> found;
    std::error_code error;
    // With an error code, a folder that cannot be read ends the loop instead of throwing, and the
    // list holds what was found until then.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file()) continue;
        if (auto parsed = parse_backup_name(utf8(it->path().filename()), stem)) {
            found.emplace_back(parsed->first, parsed->second, it->path());
        }
    }
    // Sorts by stamp, then by sequence as a number, so "-10" comes after "-2", which sorting by
    // name would reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> out;
    for (auto& [stamp, sequence, path] : found) out.push_back(std::move(path));
    return out;
}

std::filesystem::path backup_database(sqlite::Connection& source, const std::filesystem::path& db) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::filesystem::path target = backup_path(db, now);
    for (int sequence = 2; std::filesystem::exists(target); ++sequence) target = backup_path(db, now, sequence);
    // Written under a name that is no backup's, and renamed once whole.
    std::filesystem::path partial = target;
    partial += ".partial";
    // A leftover partial file of the same name would otherwise be opened as an existing database.
    remove_quietly(partial);
    try {
        sqlite::Connection copy(utf8(partial), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", source.handle(), "main");
        if (backup == nullptr) copy.fail();
        // Reading the source never waits for a writer in write-ahead-log mode; a busy or locked step
        // (another process checkpointing) is tried again within the usual busy wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
        int rc = SQLITE_OK;
        while (true) {
            // -1 copies all remaining pages in one step, so a writer cannot change the source
            // between steps.
            rc = sqlite3_backup_step(backup, -1);
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Finished before either check can throw, since the backup object has to be released
        // before its destination connection closes.
        const int finished = sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) throw SqliteError(rc, std::string("cannot back up the database: ") + sqlite3_errstr(rc));
        if (finished != SQLITE_OK) copy.fail();
    } catch (...) {
        remove_quietly(partial);
        throw;
    }
    // copy has gone out of scope by now; Windows would not rename a file that SQLite still holds
    // open.
    std::filesystem::rename(partial, target);
    log::of<"store">()->info("Backed up the database to {}", utf8(target));

    const auto copies = list_backups(db);
    // Adding on the left avoids an unsigned wrap when there are fewer copies than BACKUPS_KEPT.
    // With 7 copies and 5 kept, indexes 0 and 1, the oldest, are removed.
    for (std::size_t i = 0; i + BACKUPS_KEPT < copies.size(); ++i) {
        remove_quietly(copies[i]);
        log::of<"store">()->info("Removed the old backup {}", utf8(copies[i]));
    }
    return target;
}

}  // namespace tallywick::storage
