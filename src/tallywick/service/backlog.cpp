/*
 * Turns waiting fights and maps into single lines of JSON and back, and keeps those lines in a
 * recovery file beside the database. Lines enter the file through an append that reaches the disk
 * before it returns on POSIX systems, and leave it through a strike that reads the file, drops the
 * matching lines and rewrites the rest. Striking compares whole lines as text, so a line has to be
 * handed back exactly as it stands in the file.
 */
#include "tallywick/service/backlog.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tallywick::service {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// A missing key and a JSON null both give nullopt. A value of the wrong type throws the library's
// exception, which from_json_line turns into invalid_argument.
template <class T>
std::optional<T> optional_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

// Two digits a byte, high half first: 0x3f becomes "3f".
std::string to_hex(const capture::Bytes& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0F];
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("raw bytes are not hexadecimal");
}

// Reverses to_hex and also takes upper-case digits: "3f" gives 3 << 4 | 15 = 63. An odd number of
// digits is refused first, so text[i + 1] stays within the text.
capture::Bytes from_hex(const std::string& text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("raw bytes are not hexadecimal");
    capture::Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(hex_digit(text[i]) << 4 | hex_digit(text[i + 1])));
    }
    return out;
}

}  // namespace

// A database at data/fights.db gets data/fights.recovery.jsonl. An in-memory database gets an
// empty path.
std::filesystem::path recovery_path(const std::filesystem::path& database) {
    const std::string text = database.string();
    if (text.empty() || text == ":memory:") return {};
    std::filesystem::path path = database;
    path.replace_extension(".recovery.jsonl");
    return path;
}

// A place in the temporary folder, named from the database's stem and a hash of its absolute path,
// so that databases of the same name in different folders get different files. Empty when the
// database has no recovery path or the system gives no temporary folder.
std::filesystem::path fallback_recovery_path(const std::filesystem::path& database) {
    if (recovery_path(database).empty()) return {};
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(database, error);
    if (error) absolute = database;
    // FNV-1a: stable from build to build, which is all a file name needs.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : absolute.lexically_normal().string()) {
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and
        // the hash would differ between platforms.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return {};
    return folder / fmt::format("tallywick-{}-{:016x}.recovery.jsonl", database.stem().string(), hash);
}

// The keys written here are the ones from_json_line reads, so the two must change together. Bytes
// that are not valid UTF-8 are replaced in the output rather than making dump throw.
std::string to_json_line(const WaitingFight& fight) {
    const recognition::FightRecord& r = fight.record;
    Json fighters = Json::array();
    for (const auto& f : r.fighters) {
        Json loot = Json::array();
        // Each loot line is a pair read back by position: item first, quantity second.
        for (const auto& line : f.loot) loot.push_back(Json::array({line.item_gid, line.quantity}));
        fighters.push_back(Json{{"fighter_id", f.fighter_id}, {"name", or_null(f.name)},
                                {"level", or_null(f.level)}, {"breed_id", or_null(f.breed_id)},
                                {"team", or_null(f.team)}, {"outcome", to_string(f.outcome)},
                                {"xp", f.xp}, {"kamas", f.kamas}, {"is_player", f.is_player},
                                {"loot", std::move(loot)}});
    }
    const Json line{{"session_id", or_null(fight.session_id)},
                    {"source_client", r.source_client},
                    {"flow_label", r.flow_label},
                    {"fight_uid", r.fight_uid},
                    {"ended_at", r.ended_at},
                    {"duration_s", r.duration_s},
                    {"started_at", or_null(r.started_at)},
                    {"map_id", or_null(r.map_id)},
                    {"fight_type", or_null(r.fight_type)},
                    {"contain_boss", r.contain_boss},
                    {"reward_rate", r.reward_rate},
                    {"monsters", r.monsters},
                    {"fighters", std::move(fighters)},
                    {"raw", r.raw ? Json(to_hex(*r.raw)) : Json(nullptr)}};
    Json out = line;
    // Written only when true; the reader takes a missing key as false.
    if (fight.map_update) out["map_update"] = true;
    // Doubles are written with as many digits as they need to read back exactly.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_line(const WaitingMap& map) {
    const Json line{{"map_for_fight", map.fight_id}, {"ended_at", map.ended_at}, {"map_id", map.map_id},
                    {"overwrite", map.overwrite}};
    return line.dump();
}

// The key map_for_fight tells a map's line from a fight's. A line without it, or with a missing or
// mistyped value, gives nullopt rather than an exception.
std::optional<WaitingMap> map_from_json_line(const std::string& text) {
    const Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object() || !line.contains("map_for_fight")) return std::nullopt;
    try {
        WaitingMap map;
        map.fight_id = line.at("map_for_fight").get<std::int64_t>();
        map.ended_at = line.at("ended_at").get<double>();
        map.map_id = line.at("map_id").get<std::int64_t>();
        map.overwrite = line.at("overwrite").get<bool>();
        // The text is kept as it was read because strike looks for that exact text; a line
        // serialised again could differ from it.
        map.line = text;
        return map;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Keys read with at() must be present, and those read through optional_of may be missing or null.
// Text that does not parse, a missing key or a value of the wrong type ends in invalid_argument.
WaitingFight from_json_line(const std::string& text) {
    const Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) throw std::invalid_argument("not a JSON object");
    try {
        WaitingFight fight;
        fight.session_id = optional_of<std::int64_t>(line, "session_id");
        recognition::FightRecord& r = fight.record;
        r.source_client = line.at("source_client").get<std::string>();
        r.flow_label = line.at("flow_label").get<std::string>();
        r.fight_uid = line.at("fight_uid").get<std::int64_t>();
        r.ended_at = line.at("ended_at").get<double>();
        r.duration_s = line.at("duration_s").get<std::int64_t>();
        r.started_at = optional_of<double>(line, "started_at");
        r.map_id = optional_of<std::int64_t>(line, "map_id");
        r.fight_type = optional_of<std::string>(line, "fight_type");
        r.contain_boss = line.at("contain_boss").get<bool>();
        r.reward_rate = line.at("reward_rate").get<std::int64_t>();
        r.monsters = line.at("monsters").get<std::vector<std::int64_t>>();
        for (const Json& f : line.at("fighters")) {
            recognition::FighterResult fighter;
            fighter.fighter_id = f.at("fighter_id").get<std::int64_t>();
            fighter.name = optional_of<std::string>(f, "name");
            fighter.level = optional_of<std::int64_t>(f, "level");
            fighter.breed_id = optional_of<std::int64_t>(f, "breed_id");
            fighter.team = optional_of<std::int64_t>(f, "team");
            fighter.outcome = recognition::outcome_from_string(f.at("outcome").get<std::string>());
            fighter.xp = f.at("xp").get<std::int64_t>();
            fighter.kamas = f.at("kamas").get<std::int64_t>();
            fighter.is_player = f.at("is_player").get<bool>();
            for (const Json& l : f.at("loot")) {
                fighter.loot.push_back({l.at(0).get<std::int64_t>(), l.at(1).get<std::int64_t>()});
            }
            r.fighters.push_back(std::move(fighter));
        }
        // Bad hexadecimal throws invalid_argument from from_hex, which passes the handler below
        // unchanged.
        if (const auto raw = optional_of<std::string>(line, "raw")) r.raw = from_hex(*raw);
        fight.map_update = optional_of<bool>(line, "map_update").value_or(false);
        return fight;
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("not a stored fight: ") + e.what());
    }
}

// True for failures that concern the database's file, its locks or memory rather than the row
// being written. Other codes, such as SQLITE_CONSTRAINT, give false.
bool database_unavailable(const storage::SqliteError& error) noexcept {
    switch (error.code()) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_PROTOCOL:
        case SQLITE_PERM:
        case SQLITE_NOLFS:
            return true;
        default:
            return false;
    }
}

bool RecoveryFile::has_lines() const {
    std::error_code error;
    // On failure file_size returns the largest possible value, which is above zero, so the error
    // has to be checked after the call.
    return usable() && std::filesystem::file_size(path_, error) > 0 && !error;
}

// Joins the lines into one text and throws if it cannot be written in full.
void RecoveryFile::append(const std::vector<std::string>& lines) const {
    if (!usable()) throw std::runtime_error("an in-memory database has no recovery file");
    std::string text;
    for (const auto& line : lines) (text += line) += '\n';
#ifdef _WIN32
    // Binary mode keeps '\n' as one byte, which the offsets used by read and rewrite rely on. The
    // flush brings a write error to light before the stream is tested.
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("could not write " + path_.string());
#else
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(path_.string() + ": " + std::strerror(errno));
    // The size before the write is where a failed append cuts the file back to. If fstat fails,
    // there is no size to trust and the file is not cut.
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    std::size_t done = 0;
    int error = 0;
    // One write may take only part of the text: after 700 of 1000 bytes the next call starts at
    // 700 with 300 to go. A signal only repeats the call, and a write of zero bytes counts as a
    // full disk so that the loop ends.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A fight that waits is in the journal only once it is on the disk: a power cut must not take it.
    if (error == 0 && ::fdatasync(fd) != 0) error = errno;
    // A failed write or sync takes back the whole batch, so that a caller who sees the exception
    // does not also find some of its lines in the file.
    if (error != 0 && sized && ::ftruncate(fd, before.st_size) != 0) {
        // The half line stays; reading skips what does not parse.
    }
    ::close(fd);
    // The error was saved earlier because ftruncate and close may change errno.
    if (error != 0) throw std::runtime_error(path_.string() + ": " + std::strerror(error));
#endif
}

bool RecoveryFile::reserve(std::uintmax_t bytes) const {
    if (!usable() || bytes == 0) return false;
#if defined(__linux__)
    // Opened without O_TRUNC, so lines already held stay. The reserved room does not change the
    // file's size: append still writes right after the last line and has_lines does not count it.
    // A rewrite puts a new file in place, and the reservation goes with the old one.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    bool reserved = false;
    if (::fstat(fd, &st) == 0) {
        // Room past what the file holds, so that its next `bytes` of lines need no new block.
        reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(bytes)) == 0;
    }
    ::close(fd);
    return reserved;
#else
    return false;
#endif
}

// Removes as many copies of a line as are given: from A, A, B, striking A once leaves A, B. Lines
// the file does not hold are ignored.
void RecoveryFile::strike(const std::vector<std::string>& lines) const {
    if (!usable() || lines.empty()) return;
    std::uintmax_t size_read = 0;
    const std::vector<std::string> held = read(size_read);
    // The keys are views into `lines`, which outlives the map.
    std::map<std::string_view, std::size_t> remove;
    for (const auto& line : lines) ++remove[line];
    std::vector<std::string> kept;
    kept.reserve(held.size());
    for (const auto& line : held) {
        const auto found = remove.find(line);
        if (found != remove.end() && found->second > 0) {
            --found->second;
            continue;
        }
        kept.push_back(line);
    }
    // Nothing matched, so the file is left untouched.
    if (kept.size() == held.size()) return;
    rewrite(kept, size_read);
}

// Returns the complete, non-empty lines and sets size_read to the offset just past the last
// newline. A file that cannot be opened gives no lines and a size of 0.
std::vector<std::string> RecoveryFile::read(std::uintmax_t& size_read) const {
    size_read = 0;
    std::vector<std::string> lines;
    if (!usable()) return lines;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return lines;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("could not read " + path_.string());
    // Only whole lines: a line cut short by a crash mid-write is left for the rewrite to keep.
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos) return lines;
    // For "ab\ncd" the last newline is at 2, so size_read is 3 and "cd" is not returned.
    size_read = end + 1;
    std::size_t start = 0;
    while (start < size_read) {
        const std::size_t stop = text.find('\n', start);
        if (stop > start) lines.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return lines;
}

// Replaces the first size_read bytes with the kept lines and carries over what follows them: an
// incomplete line, or lines appended since the read.
void RecoveryFile::rewrite(const std::vector<std::string>& kept, std::uintmax_t size_read) const {
    std::string rest;
    {
        std::ifstream in(path_, std::ios::binary);
        if (in) {
            in.seekg(static_cast<std::streamoff>(size_read));
            rest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // With nothing left the file is removed rather than left empty.
    if (kept.empty() && rest.empty()) {
        std::filesystem::remove(path_);
        return;
    }
    // The temporary file lies in the same folder, so the rename does not have to cross file
    // systems.
    std::filesystem::path temporary = path_;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const auto& line : kept) out << line << '\n';
        out << rest;
        out.flush();
        // The old file has not been touched yet, so a failure here loses none of its lines. The
        // stream is closed first because Windows does not remove a file that is open this way.
        if (!out) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw std::runtime_error("could not write " + temporary.string());
        }
    }
    // Runs after the block has closed the stream. On POSIX systems the rename swaps the files in
    // one step, so a reader finds either the old content or the new.
    std::filesystem::rename(temporary, path_);
}

}  // namespace tallywick::service
