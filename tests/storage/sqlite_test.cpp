/*
 * Covers the C++ layer over SQLite: errors arrive as SqliteError, bound values come back as they
 * went in, and a transaction undoes its work unless committed. The Defences tests then check that
 * the schema inside a database file can neither call functions with side effects nor be rewritten.
 * Those use real files, because one connection plants or creates the schema and another opens it.
 */
#include "tallywick/storage/sqlite.h"

#include <gtest/gtest.h>

#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"

#include "test_db.h"

namespace tallywick::storage::sqlite {
namespace {

Connection memory() {
    Connection db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Column v has no declared type, so SQLite stores each value as it was bound, without
    // converting it.
    db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v)");
    return db;
}

TEST(SqliteError, CarriesCodeAndMessage) {
    Connection db = memory();
    db.exec("INSERT INTO t VALUES (1, 'a')");
    try {
        // Key 1 is taken, so the insert is refused when it runs.
        db.prepare("INSERT INTO t VALUES (?, ?)").bind_all(1, "b").run();
        FAIL() << "no error";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
        // The extended code holds the primary one in its low byte: 1555 is 6 * 256 + 19. It tells
        // a primary key clash from other constraints, which the message, speaking of UNIQUE, does
        // not.
        EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.k");
    }
    try {
        // A syntax error already surfaces here, before anything is run.
        db.prepare("SELEC 1");
        FAIL() << "no error";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.code(), SQLITE_ERROR);
        EXPECT_STREQ(e.what(), "near \"SELEC\": syntax error");
    }
}

TEST(Statement, BoundValuesComeBackUnchanged) {
    Connection db = memory();
    const std::vector<std::uint8_t> blob = {0, 1, 0xff};
    // The explicit length of 19 keeps the zero byte and what follows. Without it the string would
    // end after three characters.
    const std::string text("a'b\0c; DROP TABLE t", 19);
    auto insert = db.prepare("INSERT INTO t VALUES (?, ?)");
    // One statement serves all five rows, so run() has to leave it ready to be bound again.
    insert.bind_all(1, text).run();
    insert.bind_all(2, blob).run();
    insert.bind_all(3, std::vector<std::uint8_t>{}).run();
    insert.bind_all(4, std::optional<double>{}).run();
    insert.bind_all(5, 2.5).run();
    auto select = db.prepare("SELECT v FROM t ORDER BY k");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.text(0), text);
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.blob(0), blob);
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.opt_blob(0), std::vector<std::uint8_t>{});  // an empty payload is not null
    ASSERT_TRUE(select.step());
    // An empty optional is stored as NULL and read back as no value.
    EXPECT_EQ(select.opt_real(0), std::nullopt);
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.real(0), 2.5);
    EXPECT_FALSE(select.step());
}

TEST(Transaction, RollsBackUnlessCommitted) {
    Connection db = memory();
    {
        Transaction tx(db);
        db.exec("INSERT INTO t VALUES (1, 'dropped')");
    }
    {
        Transaction tx(db);
        db.exec("INSERT INTO t VALUES (2, 'kept')");
        tx.commit();
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(test::rows(db, "SELECT k FROM t"), std::vector<std::string>{"2"});
}

// SQLite refuses a BEGIN inside a transaction, so an inner Transaction must be undone on its own
// while the outer one stays open and can still commit row 1.
TEST(Transaction, NestedOneUndoesOnlyItsOwnPart) {
    Connection db = memory();
    Transaction outer(db);
    db.exec("INSERT INTO t VALUES (1, 'outer')");
    {
        Transaction inner(db);
        EXPECT_TRUE(inner.nested());
        db.exec("INSERT INTO t VALUES (2, 'inner')");
    }
    EXPECT_TRUE(db.in_transaction());
    outer.commit();
    EXPECT_EQ(test::rows(db, "SELECT k FROM t"), std::vector<std::string>{"1"});
}

// A file as someone else may hand it over: a trigger planted on our own table that calls a function.
std::string planted_file(const test::TempDir& dir, const std::string& call) {
    const std::string path = dir.file("shared.db");
    // Uses the plain C interface, so the file is made without going through Connection. The checks
    // are EXPECT and not ASSERT because ASSERT can only be used in functions returning void.
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The call is pasted into the trigger's body as SQL. Creating the trigger does not run it;
    // only an insert into session would.
    const std::string sql =
        "CREATE TABLE session (id INTEGER PRIMARY KEY, name TEXT NOT NULL, started_at REAL NOT NULL, ended_at REAL);"
        "CREATE TABLE planted_log (x);"
        "CREATE TRIGGER planted AFTER INSERT ON session BEGIN INSERT INTO planted_log VALUES (" + call + "); END;";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    return path;
}

// An application function with a side effect, registered without SQLITE_INNOCUOUS, as any function
// that writes or reads outside the database would be.
void side_effect(sqlite3_context* context, int, sqlite3_value**) {
    // The user data is the pointer given at registration, here the test's own counter.
    ++*static_cast<int*>(sqlite3_user_data(context));
    sqlite3_result_int(context, 1);
}

TEST(Defences, APlantedTriggerCannotCallAFunctionWithSideEffects) {
    test::TempDir dir;
    const std::string path = planted_file(dir, "side_effect()");
    Connection db(path, SQLITE_OPEN_READWRITE);
    int calls = 0;
    ASSERT_EQ(sqlite3_create_function_v2(db.handle(), "side_effect", 0, SQLITE_UTF8, &calls, side_effect, nullptr,
                                         nullptr, nullptr),
              SQLITE_OK);
    try {
        db.exec("INSERT INTO session (name, started_at) VALUES ('evening', 1700000000)");
        FAIL() << "the planted trigger ran";
    } catch (const SqliteError& e) {
        // The exact text matters: any other error would also stop the insert, but would not show
        // that the function was the reason.
        EXPECT_STREQ(e.what(), "unsafe use of side_effect()");
    }
    EXPECT_EQ(calls, 0);
    // The whole statement failed, so the session row is missing too and not just the trigger's.
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM session"), 0);
    // Our own statements may still call it: only the file's schema is distrusted.
    EXPECT_EQ(test::scalar(db, "SELECT side_effect()"), 1);
    EXPECT_EQ(calls, 1);
}

TEST(Defences, TheStoreRefusesAWriteThatWouldRunAPlantedTrigger) {
    test::TempDir dir;
    // json_extract is not innocuous: a schema from elsewhere may not call it.
    const std::string path = planted_file(dir, "json_extract('{\"a\": 1}', '$.a')");
    Store store(path);
    try {
        // Starting a session inserts into the table that carries the trigger.
        store.start_session("evening");
        FAIL() << "the planted trigger ran";
    } catch (const SqliteError& e) {
        EXPECT_STREQ(e.what(), "unsafe use of json_extract()");
    }
    store.close();
    auto db = test::open_raw(path);
    // Both tables must be empty: neither the trigger's write nor the insert that set it off may
    // remain.
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM planted_log"), 0);
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM session"), 0);
}

TEST(Defences, TheSchemaTableCannotBeWrittenEvenWithWritableSchema) {
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    // Opening a store creates the tables. The connection below is opened without
    // SQLITE_OPEN_CREATE and needs the file to exist.
    Store(path).close();
    Connection db(path, SQLITE_OPEN_READWRITE);
    db.exec("PRAGMA writable_schema = ON");
    EXPECT_THROW(db.exec("UPDATE sqlite_schema SET sql = 'CREATE TABLE meta (key, value, planted)' WHERE name = 'meta'"),
                 SqliteError);
    // SQLite keeps the text of CREATE TABLE as written, line breaks included, so an unchanged
    // definition compares equal to the letter.
    EXPECT_EQ(test::rows(db, "SELECT sql FROM sqlite_schema WHERE name = 'meta'"),
              std::vector<std::string>{"CREATE TABLE meta (\n    key TEXT PRIMARY KEY,\n    value TEXT NOT NULL\n)"});
}

}  // namespace
}  // namespace tallywick::storage::sqlite
