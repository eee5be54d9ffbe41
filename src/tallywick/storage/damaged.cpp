/*
 * Renames a database, with its -wal and -shm files, to a name stamped with the local time and
 * returns that name, leaving the original path free.
 */
#include "tallywick/storage/damaged.h"

#include <ctime>
#include <string>

namespace tallywick::storage {

std::filesystem::path move_damaged_aside(const std::filesystem::path& database) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = database.string() + ".damaged-" + stamp;
    std::string target = base;
    const auto taken = [](const std::string& name) {
        std::error_code error;
        return std::filesystem::exists(name, error) || std::filesystem::exists(name + "-wal", error) ||
               std::filesystem::exists(name + "-shm", error);
    };
    // All three names must be free, because SQLite finds the companions by the database's name: a
    // stray "-wal" at the target would be taken for the moved file's own.
    for (int n = 2; taken(target); ++n) target = base + "-" + std::to_string(n);
    std::filesystem::rename(database, target);
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path companion = database.string() + suffix;
        std::error_code error;
        if (std::filesystem::exists(companion, error)) std::filesystem::rename(companion, target + suffix);
    }
    return target;
}

}  // namespace tallywick::storage
