#include "tallywick/storage/sqlite.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <type_traits>

namespace tallywick::storage::sqlite {
namespace {

[[noreturn]] void raise(sqlite3* db, int rc) {
    if (db == nullptr) throw SqliteError(rc, sqlite3_errstr(rc));
    const int extended = sqlite3_extended_errcode(db);
    // The connection's code can lag behind a failure that did not go through it (such as a misuse).
    throw SqliteError((extended & 0xff) == (rc & 0xff) ? extended : rc, sqlite3_errmsg(db));
}

}  // namespace

Connection::Connection(const std::string& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite hands out a handle even when opening failed; it carries the message and must be closed.
        const int extended = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError(extended, message);
    }
    sqlite3_extended_result_codes(db_, 1);
    // A database file can come from someone else (a shared file, a merged one). Whatever its schema
    // holds (a trigger, a view, a default planted there) must not run functions with side effects on
    // our writes, nor may anything here rewrite the schema table or the file's pages behind SQLite's
    // back: the schema is not trusted, and the connection is defensive.
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError(SQLITE_ERROR, "cannot make the connection defensive: " + message);
    }
    const int pragma = sqlite3_exec(db_, "PRAGMA trusted_schema = OFF", nullptr, nullptr, nullptr);
    if (pragma != SQLITE_OK) {
        const int extended = sqlite3_extended_errcode(db_);
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError(extended, message);
    }
}

Connection::~Connection() {
    sqlite3_close_v2(db_);
}

void Connection::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(db_, rc);
}

int Connection::retry_while_busy(const std::function<int()>& attempt) {
    int rc = attempt();
    if ((rc & 0xff) != SQLITE_BUSY || retry_.limit.count() <= 0 || in_transaction()) return rc;
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + retry_.limit;
    std::chrono::milliseconds pause(100);
    while ((rc & 0xff) == SQLITE_BUSY && Clock::now() < until) {
        if (!waited_ && retry_.on_wait) retry_.on_wait();
        waited_ = true;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - Clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(5000));
        rc = attempt();
    }
    return rc;
}

Statement Connection::prepare(std::string_view sql) {
    return Statement(*this, sql);
}

bool Connection::in_transaction() const noexcept {
    return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::last_insert_rowid() const noexcept {
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const noexcept {
    return sqlite3_changes64(db_);
}

void Connection::fail() const {
    raise(db_, sqlite3_errcode(db_));
}

Statement::Statement(Connection& db, std::string_view sql) : db_(&db) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw SqliteError(SQLITE_TOOBIG, "statement too long");
    }
    const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) raise(db.handle(), rc);
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), stepped_(other.stepped_) {
    other.stmt_ = nullptr;
}

void Statement::check(int rc) {
    if (rc != SQLITE_OK) raise(db_->handle(), rc);
}

Statement& Statement::bind(int index, std::nullopt_t) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
    // A null pointer would bind NULL; an empty payload is still a payload.
    static const std::uint8_t EMPTY = 0;
    check(sqlite3_bind_blob64(stmt_, index, blob.empty() ? &EMPTY : blob.data(), blob.size(),
                              SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, const Value& value) {
    return std::visit(
        [this, index](const auto& v) -> Statement& {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return bind(index, std::nullopt);
            } else {
                return bind(index, v);
            }
        },
        value);
}

bool Statement::step() {
    // Outside a transaction a busy first step has done nothing, and can be tried again as a whole.
    const int rc = stepped_ ? sqlite3_step(stmt_) : db_->retry_while_busy([this] {
        const int first = sqlite3_step(stmt_);
        if ((first & 0xff) == SQLITE_BUSY) sqlite3_reset(stmt_);
        return first;
    });
    if (rc == SQLITE_ROW) {
        stepped_ = true;
        return true;
    }
    stepped_ = false;
    if (rc == SQLITE_DONE) return false;
    // Reset now so a failed statement does not keep its read transaction alive.
    sqlite3_reset(stmt_);
    raise(db_->handle(), rc);
}

void Statement::run() {
    while (step()) {
    }
    reset();
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
    stepped_ = false;
}

int Statement::column_count() const noexcept {
    return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int column) const noexcept {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const noexcept {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const noexcept {
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (data == nullptr) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::vector<std::uint8_t> Statement::blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    if (data == nullptr) return {};
    return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt_, column));
}

std::optional<std::int64_t> Statement::opt_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}

std::optional<double> Statement::opt_real(int column) const {
    if (is_null(column)) return std::nullopt;
    return real(column);
}

std::optional<std::string> Statement::opt_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::optional<std::vector<std::uint8_t>> Statement::opt_blob(int column) const {
    if (is_null(column)) return std::nullopt;
    return blob(column);
}

Value Statement::value(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return int64(column);
        case SQLITE_FLOAT: return real(column);
        case SQLITE_TEXT: return text(column);
        case SQLITE_BLOB: return blob(column);
        default: return std::monostate{};
    }
}

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name == nullptr ? std::string() : std::string(name);
}

Transaction::Transaction(Connection& db, Mode mode) : db_(db), nested_(db.in_transaction()) {
    if (nested_) {
        db_.exec("SAVEPOINT tallywick_nested");
        return;
    }
    // A BEGIN refused as busy has begun nothing: the whole transaction is still ahead.
    const char* begin = mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN";
    const int rc = db_.retry_while_busy([this, begin] { return sqlite3_exec(db_.handle(), begin, nullptr, nullptr, nullptr); });
    if (rc != SQLITE_OK) db_.fail();
}

Transaction::~Transaction() {
    rollback();
}

void Transaction::commit() {
    if (!open_) throw SqliteError(SQLITE_MISUSE, "transaction already finished");
    db_.exec(nested_ ? "RELEASE tallywick_nested" : "COMMIT");
    open_ = false;
}

void Transaction::rollback() noexcept {
    if (!open_) return;
    open_ = false;
    // After some errors (a full disk, an I/O error) SQLite has already rolled the whole transaction back.
    if (!db_.in_transaction()) return;
    if (nested_) {
        sqlite3_exec(db_.handle(), "ROLLBACK TO tallywick_nested; RELEASE tallywick_nested", nullptr, nullptr,
                     nullptr);
    } else {
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

}  // namespace tallywick::storage::sqlite
