#include "tallywick/storage/sqlite.h"

#include <gtest/gtest.h>

#include "test_db.h"

namespace tallywick::storage::sqlite {
namespace {

Connection memory() {
    Connection db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v)");
    return db;
}

TEST(SqliteError, CarriesCodeAndMessage) {
    Connection db = memory();
    db.exec("INSERT INTO t VALUES (1, 'a')");
    try {
        db.prepare("INSERT INTO t VALUES (?, ?)").bind_all(1, "b").run();
        FAIL() << "no error";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
        EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.k");
    }
    try {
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
    const std::string text("a'b\0c; DROP TABLE t", 19);
    auto insert = db.prepare("INSERT INTO t VALUES (?, ?)");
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

}  // namespace
}  // namespace tallywick::storage::sqlite
