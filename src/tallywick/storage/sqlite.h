// A small RAII layer over the SQLite C API: a connection, prepared statements, transactions.
//
// Values only ever reach SQL through bound parameters: the statement texts are fixed strings of the
// code, so no name, note or id can change what a statement does. Every failure raises SqliteError
// with SQLite's result code and message, unchanged.
//
// Usage:
//     sqlite::Connection db("/path/file.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
//     sqlite::Transaction tx(db);
//     auto insert = db.prepare("INSERT INTO session (name, started_at) VALUES (?, ?)");
//     insert.bind_all(name, now);
//     insert.run();
//     tx.commit();   // leaving the scope without commit() rolls back
//
// Not thread-safe by itself: the Store serialises every use of a connection under its own lock.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallywick::storage {

// A failure reported by SQLite: its result code (primary and extended) and its message.
class SqliteError : public std::runtime_error {
  public:
    SqliteError(int extended_code, const std::string& message)
        : std::runtime_error(message), extended_code_(extended_code) {}
    // The primary result code, such as SQLITE_CONSTRAINT or SQLITE_BUSY.
    int code() const noexcept { return extended_code_ & 0xff; }
    // The extended code, such as SQLITE_CONSTRAINT_UNIQUE.
    int extended_code() const noexcept { return extended_code_; }

  private:
    int extended_code_;
};

namespace sqlite {

class Statement;

// One value of any of SQLite's types, for copying rows as they stand.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// What a connection does when another process holds the write lock past the busy wait: it tries again,
// pausing longer each time, until `limit` has passed since the first refusal. Only where nothing has
// been done yet: the BEGIN of a transaction, or a statement outside any transaction. `on_wait` is
// called before the first pause of the connection's life.
struct BusyRetry {
    std::chrono::milliseconds limit{0};  // zero: fail at once
    std::function<void()> on_wait{};
};

class Connection {
  public:
    // Opens (and with SQLITE_OPEN_CREATE creates) the database at a UTF-8 path; ":memory:" is a private
    // in-memory database. Every connection is defended against a schema planted in the file:
    // trusted_schema is off (triggers and views may call innocuous functions only) and the defensive
    // mode is on (no writable_schema, no writes to the file's pages). Throws SqliteError when SQLite
    // refuses.
    Connection(const std::string& path, int flags);
    ~Connection();
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a fixed script of one or more statements without parameters (schema, pragmas).
    void exec(const char* sql);
    void set_busy_retry(BusyRetry retry) { retry_ = std::move(retry); }
    // `attempt` (an SQLite call returning its result code) run again while the database is busy and
    // the retry allows it; its last result code.
    int retry_while_busy(const std::function<int()>& attempt);
    Statement prepare(std::string_view sql);

    // True while a transaction is open on this connection.
    bool in_transaction() const noexcept;
    std::int64_t last_insert_rowid() const noexcept;
    // Rows changed by the latest INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;
    sqlite3* handle() const noexcept { return db_; }

    // Raises the connection's latest error as SqliteError.
    [[noreturn]] void fail() const;

  private:
    sqlite3* db_ = nullptr;
    BusyRetry retry_;
    bool waited_ = false;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
  public:
    Statement(Connection& db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::nullopt_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::span<const std::uint8_t> blob);
    Statement& bind(int index, const std::vector<std::uint8_t>& blob) {
        return bind(index, std::span<const std::uint8_t>(blob));
    }
    Statement& bind(int index, const Value& value);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }
    // Binds the values to parameters 1, 2, ... in order.
    template <class... T>
    Statement& bind_all(const T&... values) {
        int index = 0;
        (bind(++index, values), ...);
        return *this;
    }

    // Advances to the next row: true when a row is available, false when the statement is done.
    bool step();
    // Runs the statement to completion (writes), then resets it so it can be bound and run again.
    void run();
    // Back to the start, keeping the bindings.
    void reset() noexcept;

    int column_count() const noexcept;
    bool is_null(int column) const noexcept;
    std::int64_t int64(int column) const noexcept;
    double real(int column) const noexcept;
    std::string text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    std::optional<std::int64_t> opt_int64(int column) const;
    std::optional<double> opt_real(int column) const;
    std::optional<std::string> opt_text(int column) const;
    std::optional<std::vector<std::uint8_t>> opt_blob(int column) const;
    // The column's value with the type SQLite holds it in, and the column's name.
    Value value(int column) const;
    std::string column_name(int column) const;

  private:
    void check(int rc);

    Connection* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool stepped_ = false;  // a row has been read since the last reset
};

// A transaction for the scope: rolled back unless commit() was called.
//
// On a connection that has no open transaction it is a real transaction, BEGIN IMMEDIATE by default:
// the write lock is taken at the start, so another process's writer is waited for (busy timeout)
// instead of failing midway with a stale read snapshot. Inside an open transaction it becomes a
// savepoint, so an operation that commits on its own can also run as one step of a larger one, and
// its rollback then undoes only its own part.
class Transaction {
  public:
    enum class Mode { deferred, immediate };
    explicit Transaction(Connection& db, Mode mode = Mode::immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    void rollback() noexcept;
    bool nested() const noexcept { return nested_; }

  private:
    Connection& db_;
    bool nested_;
    bool open_ = true;
};

}  // namespace sqlite
}  // namespace tallywick::storage
