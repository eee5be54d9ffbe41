// Opening the database: connection settings, the schema and its migration, the meta table.
#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "tallywick/common/log.h"
#include "tallywick/storage/backup.h"
#include "tallywick/storage/store.h"
#include "tallywick/storage/store_caches.h"
#include "tallywick/storage/store_summaries.h"

namespace tallywick::storage {
namespace {

// Every table and ordinary index, each created only when missing. Existing tables are never altered
// here: columns that older databases lack come from ADDED_COLUMNS.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS session (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    started_at REAL NOT NULL,
    ended_at REAL
);
CREATE TABLE IF NOT EXISTS fight (
    id INTEGER PRIMARY KEY,
    session_id INTEGER REFERENCES session (id) ON DELETE SET NULL,
    source_client TEXT NOT NULL,
    flow_label TEXT,
    fight_uid INTEGER NOT NULL,
    fingerprint TEXT NOT NULL DEFAULT '',
    started_at REAL,
    ended_at REAL NOT NULL,
    duration_s INTEGER NOT NULL DEFAULT 0,
    map_id INTEGER,
    fight_type TEXT,
    contain_boss INTEGER NOT NULL DEFAULT 0,
    reward_rate INTEGER NOT NULL DEFAULT 100,
    monsters_json TEXT NOT NULL DEFAULT '[]',
    raw_payload BLOB
);
CREATE TABLE IF NOT EXISTS fighter (
    id INTEGER PRIMARY KEY,
    fight_id INTEGER NOT NULL REFERENCES fight (id) ON DELETE CASCADE,
    fighter_id INTEGER NOT NULL,
    name TEXT,
    level INTEGER,
    breed_id INTEGER,
    team INTEGER,
    outcome TEXT,
    alive INTEGER NOT NULL DEFAULT 1,
    xp INTEGER NOT NULL DEFAULT 0,
    kamas INTEGER NOT NULL DEFAULT 0,
    is_player INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS loot (
    id INTEGER PRIMARY KEY,
    fight_id INTEGER NOT NULL REFERENCES fight (id) ON DELETE CASCADE,
    fighter_pk INTEGER NOT NULL REFERENCES fighter (id) ON DELETE CASCADE,
    item_gid INTEGER NOT NULL,
    quantity INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS character_role (
    name TEXT PRIMARY KEY,
    role TEXT NOT NULL,
    source TEXT NOT NULL,
    updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS deal (
    session_id INTEGER NOT NULL REFERENCES session (id) ON DELETE CASCADE,
    client_name TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'drops',
    fee_kamas INTEGER NOT NULL DEFAULT 0,
    settled_at REAL,
    note TEXT,
    PRIMARY KEY (session_id, client_name)
);
CREATE TABLE IF NOT EXISTS fight_pack (
    id INTEGER PRIMARY KEY,
    client_name TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'purchase',
    fights_paid INTEGER NOT NULL DEFAULT 0,
    kamas_paid INTEGER NOT NULL DEFAULT 0,
    bought_at REAL NOT NULL,
    note TEXT
);
CREATE TABLE IF NOT EXISTS item_exclusion (
    item_gid INTEGER PRIMARY KEY,
    added_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS item (
    gid INTEGER PRIMARY KEY,
    name_fr TEXT,
    name_en TEXT,
    level INTEGER,
    type_name TEXT,
    image_url TEXT,
    fetched_at REAL
);
CREATE TABLE IF NOT EXISTS map (
    id INTEGER PRIMARY KEY,
    pos_x INTEGER,
    pos_y INTEGER,
    sub_area_id INTEGER,
    sub_area_name TEXT,
    fetched_at REAL
);
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS fight_by_session ON fight (session_id, ended_at DESC);
CREATE INDEX IF NOT EXISTS fight_by_end ON fight (ended_at DESC);
CREATE INDEX IF NOT EXISTS fight_by_map ON fight (map_id);
CREATE INDEX IF NOT EXISTS fighter_by_fight ON fighter (fight_id);
CREATE INDEX IF NOT EXISTS fighter_by_fighter_id ON fighter (fighter_id);
CREATE INDEX IF NOT EXISTS fighter_unnamed ON fighter (fighter_id) WHERE is_player = 1 AND (name IS NULL OR name = '');
CREATE INDEX IF NOT EXISTS loot_by_fight ON loot (fight_id);
CREATE INDEX IF NOT EXISTS pack_by_client ON fight_pack (client_name, bought_at);
)sql";

// Columns that databases written by earlier versions may lack, added in this order.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* add;
};
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"fight", "fingerprint", "ALTER TABLE fight ADD COLUMN fingerprint TEXT NOT NULL DEFAULT ''"},
    {"fight", "raw_payload", "ALTER TABLE fight ADD COLUMN raw_payload BLOB"},
    {"map", "sub_area_name", "ALTER TABLE map ADD COLUMN sub_area_name TEXT"},
};

// Indexes whose stored definition is compared with the current one and rebuilt when it differs, so
// that a database carrying an older natural key gets the current one.
struct ManagedIndex {
    const char* name;
    const char* drop;
    const char* create;
};
constexpr ManagedIndex MANAGED_INDEXES[] = {
    {"fight_natural_key", "DROP INDEX IF EXISTS fight_natural_key",
     "CREATE UNIQUE INDEX fight_natural_key ON fight (source_client, fingerprint, ended_at)"},
    // The fights of a name or of an item, read from the index alone: a search for a name every client
    // shares reads hundreds of thousands of them, which a lookup of each row would multiply tenfold.
    // Earlier files had these indexes on the name and the item only; a version that still has them
    // so leaves these be, since both serve everything the shorter ones did.
    {"fighter_by_name", "DROP INDEX IF EXISTS fighter_by_name", "CREATE INDEX fighter_by_name ON fighter (name, fight_id)"},
    {"loot_by_item", "DROP INDEX IF EXISTS loot_by_item", "CREATE INDEX loot_by_item ON loot (item_gid, fight_id)"},
};

// A version number as stored: decimal digits only.
std::optional<std::int64_t> as_integer(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

Store::Store(std::filesystem::path path, std::chrono::milliseconds busy_retry) : path_(std::move(path)) {
    // SQLite opens an empty name as an anonymous temporary database, deleted on close.
    if (path_.empty()) throw std::invalid_argument("the database path is empty");
    const bool in_memory = path_ == std::filesystem::path(":memory:");
    if (!in_memory && path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    const std::u8string utf8 = in_memory ? u8":memory:" : path_.u8string();
    db_ = std::make_unique<sqlite::Connection>(
        std::string(utf8.begin(), utf8.end()),
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    // Before anything that may need a lock held by another process.
    sqlite3_busy_timeout(db_->handle(), BUSY_TIMEOUT_MS);
    if (busy_retry.count() > 0) {
        db_->set_busy_retry({busy_retry, [busy_retry] {
                                 log::of<"store">()->warn("The database is busy with another program; waiting for it (at most {} s)",
                                                busy_retry.count() / 1000);
                             }});
    }
    _switch_to_wal();
    db_->exec("PRAGMA foreign_keys = ON");
    _migrate();
    // The notes of what changed (store_caches.h) are written with every stored row: kept in memory,
    // rather than in a temporary file with a journal of its own, they cost a tenth as much.
    db_->exec("PRAGMA temp_store = MEMORY");
    changes::watch(*db_);
    caches_ = std::make_unique<AccountCaches>();
}

void Store::_switch_to_wal() {
    // On a new file the switch needs a lock for which SQLite does not wait: a second process opening the
    // same new file at that moment is refused at once. It tries again within the busy time-out.
    const auto switch_mode = [this] {
        return sqlite3_exec(db_->handle(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    int rc = switch_mode();
    for (std::chrono::milliseconds pause(5); (rc & 0xff) == SQLITE_BUSY && std::chrono::steady_clock::now() < until;
         pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
        std::this_thread::sleep_for(pause);
        rc = switch_mode();
    }
    // A new file that another program holds locked before any schema was written (it began a write and
    // has not finished) is waited for as any busy write is: for as long as the store was asked to retry.
    // The switch is the first step that needs that lock; the migration after it waits the same way.
    if ((rc & 0xff) == SQLITE_BUSY) rc = db_->retry_while_busy(switch_mode);
    if (rc != SQLITE_OK) db_->fail();
}

Store::~Store() {
    close();
}

void Store::close() {
    std::lock_guard lock(mutex_);
    kept_statements_.clear();
    db_.reset();
}

sqlite::Statement& Store::_kept_statement(const char* sql) {
    auto it = kept_statements_.find(std::string_view(sql));
    if (it == kept_statements_.end()) it = kept_statements_.emplace(sql, db().prepare(sql)).first;
    it->second.reset();
    return it->second;
}

sqlite::Connection& Store::db() {
    if (!db_) throw std::logic_error("the store is closed");
    return *db_;
}

std::optional<std::filesystem::path> Store::backup() {
    std::lock_guard lock(mutex_);
    auto& conn = db();
    if (path_ == std::filesystem::path(":memory:")) return std::nullopt;
    return backup_database(conn, path_);
}

namespace {

std::int64_t schema_cookie(sqlite::Connection& conn) {
    auto pragma = conn.prepare("PRAGMA schema_version");
    pragma.step();
    return pragma.int64(0);
}

}  // namespace

void Store::_migrate() {
    std::lock_guard lock(mutex_);
    auto& conn = db();
    // An existing file whose schema the steps would change is copied first. Whether they would is
    // found by running them and undoing them: the steps themselves are the one description of the
    // migration, and a file that needs none (every open but the first after an upgrade) is not copied.
    bool holds_tables = false;
    {
        auto tables = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' LIMIT 1");
        holds_tables = tables.step();
    }
    if (holds_tables && path_ != std::filesystem::path(":memory:")) {
        bool changes_schema = false;
        {
            sqlite::Transaction trial(conn);
            const std::int64_t before = schema_cookie(conn);
            _migrate_steps(true);
            changes_schema = schema_cookie(conn) != before;
        }  // rolled back
        if (changes_schema) {
            log::of<"store">()->info("The database's schema is brought up to date; it is backed up first");
            backup_database(conn, path_);
        }
    }
    // One transaction: a step that fails (such as the natural key meeting two copies of a fight)
    // leaves the file exactly as it was.
    sqlite::Transaction tx(conn);
    _migrate_steps(false);
    tx.commit();
}

void Store::_migrate_steps(bool quiet) {
    auto& conn = db();
    conn.exec(SCHEMA);
    conn.exec(detail::summary::SCHEMA);

    auto has_column = conn.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    for (const auto& added : ADDED_COLUMNS) {
        has_column.bind_all(added.table, added.column);
        const bool present = has_column.step();
        has_column.reset();
        if (present) continue;
        conn.exec(added.add);
        if (!quiet) log::of<"store">()->info("Added column {}.{}", added.table, added.column);
    }

    auto stored_index = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
    for (const auto& index : MANAGED_INDEXES) {
        stored_index.bind(1, index.name);
        std::optional<std::string> stored;
        if (stored_index.step()) stored = stored_index.opt_text(0);
        stored_index.reset();
        // The schema table keeps the statement as it was typed; a definition that only wraps lines
        // where ours has spaces is the same index.
        if (stored) std::replace(stored->begin(), stored->end(), '\n', ' ');
        if (stored == std::string(index.create)) continue;
        conn.exec(index.drop);
        conn.exec(index.create);
        if (stored && !quiet) log::of<"store">()->info("Rebuilt index {}", index.name);
    }

    // The stored version is informational: the steps above decide by what they find. A file written by
    // a newer version therefore opens, but keeps its version, so that it still says where it came from.
    auto stored_version = conn.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
    const std::optional<std::int64_t> stored = stored_version.step() ? as_integer(stored_version.text(0)) : std::nullopt;
    stored_version.reset();
    const std::int64_t ours = *as_integer(SCHEMA_VERSION);
    if (stored && *stored > ours) {
        if (!quiet) {
            log::of<"store">()->warn("This database was written by a newer version of Tallywick (schema {}, this one knows {})",
                           *stored, ours);
        }
    } else {
        conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?)")
            .bind(1, SCHEMA_VERSION)
            .run();
    }
}

std::optional<std::string> Store::get_meta(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto select = db().prepare("SELECT value FROM meta WHERE key = ?");
    select.bind(1, key);
    if (!select.step()) return std::nullopt;
    return select.text(0);
}

void Store::set_meta(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    db().prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)").bind_all(key, value).run();
}

}  // namespace tallywick::storage
