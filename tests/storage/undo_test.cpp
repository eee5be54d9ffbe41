// Taking back a one-click action puts back exactly the rows it changed, and refuses, writing nothing,
// when one of them was changed since.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "sample_fights.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

constexpr double T = 1700000000.0;

// Every row of every table the actions may touch, as text (a blob as its size and a checksum): what
// "exactly the rows" is checked against.
std::vector<std::string> whole_file(const std::string& path) {
    // A fresh connection for each snapshot sees only what the store has committed, not what it may
    // still hold in an open transaction.
    auto db = test::open_raw(path);
    std::vector<std::string> out;
    for (const char* table : {"session", "fight", "fighter", "loot", "deal", "fight_pack", "item_exclusion", "character_role"}) {
        // A fixed table order and rowid order make two snapshots comparable line by line; without
        // ORDER BY, SQLite promises no row order.
        auto select = db.prepare(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
        while (select.step()) {
            std::string line = table;
            for (int c = 0; c < select.column_count(); ++c) {
                const auto value = select.value(c);
                line += "|";
                if (const auto* blob = std::get_if<std::vector<std::uint8_t>>(&value)) {
                    // Each byte is xored in before the multiplication, so the sum depends on the
                    // order of the bytes as well as on their values. The unsigned arithmetic wraps
                    // on overflow, which is well defined.
                    std::uint64_t sum = 1469598103934665603ULL;
                    for (const auto b : *blob) sum = (sum ^ b) * 1099511628211ULL;
                    line += "blob:" + std::to_string(blob->size()) + ":" + std::to_string(sum);
                } else {
                    line += select.is_null(c) ? "NULL" : select.text(c);
                }
            }
            out.push_back(std::move(line));
        }
    }
    return out;
}

// GoogleTest builds a new fixture, and so a new file, for each test. The order of the members
// matters: `path` is made from `dir` and `store` opens `path`, and on the way out the store is
// destroyed before the directory.
struct UndoTest : testing::Test {
    test::TempDir dir;
    std::string path = dir.file("undo.db");
    Store store{path};
    std::int64_t first = 0, second = 0;
    std::int64_t movement = 0;

    // Fights 0 to 2 go to the first session and 3 and 4 to the second, a minute apart. The deals
    // are uneven on purpose for the cases below: Client0 has a fee in the first session, Client2
    // is settled in the second, and Client1 has two pack purchases, of which `movement` is the
    // earlier.
    void SetUp() override {
        store.set_character_role("Tallyra", Role::self);
        first = store.start_session("Friday");
        for (int i = 0; i < 3; ++i) store.add_fight(test::sample_fight(i, T + 60.0 * i), first);
        second = store.start_session("Saturday");
        for (int i = 3; i < 5; ++i) store.add_fight(test::sample_fight(i, T + 60.0 * i), second);
        store.set_deal(first, "Client0", DealKind::fee, 5000, std::string("cash"));
        store.set_settled(second, "Client2");
        movement = store.add_pack("Client1", 10, 1000, std::nullopt, T);
        store.add_pack("Client1", 5, 500, std::nullopt, T + 30);
    }
};

// Each case names the rows its action may touch, runs the action through record_change and then
// moves the file back, forward and back again with put_back. The last undo restores the starting
// state, so every case begins from the same rows and a new one can be added at any place.
TEST_F(UndoTest, EachActionIsTakenBackExactlyAndDoneAgain) {
    struct Case {
        const char* name;
        std::vector<RowScope> scope;
        std::function<void()> action;
    };
    // The scopes are computed here, but the actions run only when record_change calls them. They
    // capture by reference, so they must not outlive the test.
    const std::vector<Case> cases = {
        {"ticking a client paid without a deal yet", {scopes::deal(first, "Client1")}, [&] { store.set_settled(first, "Client1"); }},
        {"ticking paid over a deal with a fee", {scopes::deal(first, "Client0")}, [&] { store.set_settled(first, "Client0"); }},
        {"unticking", {scopes::deal(second, "Client2")}, [&] { store.set_settled(second, "Client2", false); }},
        {"leaving an item to the clients", {scopes::exclusion(1001)}, [&] { store.set_item_excluded(1001); }},
        {"pending debts marked paid", {scopes::deal(first, "Client1"), scopes::deal(second, "Client0")},
         [&] {
             // One action over two sessions: both deals are in the scope and are taken back
             // together.
             store.set_settled(first, "Client1");
             store.set_settled(second, "Client0");
         }},
        {"resetting a pack", {scopes::packs_of("Client1")}, [&] { store.reset_pack("Client1", T + 90); }},
        {"deleting a pack movement", {scopes::pack_movement(movement)}, [&] { store.delete_pack(movement); }},
        {"deleting a session", scopes::session(first), [&] { store.delete_session(first); }},
    };
    for (const auto& c : cases) {
        const auto before = whole_file(path);
        const Change change = store.record_change(c.scope, c.action);
        const auto after = whole_file(path);
        // An action that changed nothing would let the comparisons below pass without testing
        // anything.
        ASSERT_NE(before, after) << c.name;
        EXPECT_FALSE(change.empty()) << c.name;
        store.put_back(change, true);
        EXPECT_EQ(whole_file(path), before) << c.name << ": undone";
        // `false` does the action again from the recorded change, without calling the action
        // itself.
        store.put_back(change, false);
        EXPECT_EQ(whole_file(path), after) << c.name << ": done again";
        store.put_back(change, true);
        EXPECT_EQ(whole_file(path), before) << c.name << ": undone again";
    }
}

// Compares what the store computes from the rows, not the rows themselves: the ledger, the pending
// debts and the session list must read as they did before the deletion.
TEST_F(UndoTest, TheAccountsFollowAnUndoneSessionDeletion) {
    const auto ledger = store.ledger();
    const auto pending = store.pending();
    const auto sessions = store.list_sessions();
    const Change change = store.record_change(scopes::session(first), [&] { store.delete_session(first); });
    // Shows that the deletion took effect, so that the equalities after the undo mean something.
    ASSERT_NE(store.list_sessions(), sessions);
    store.put_back(change, true);
    EXPECT_EQ(store.list_sessions(), sessions);
    EXPECT_EQ(store.ledger(), ledger);
    EXPECT_EQ(store.pending(), pending);
    EXPECT_EQ(store.ledger(first).clients.size(), 3u);
}

// The cases share one file and are not undone, so each starts from what the one before left. They
// stay independent because they touch different rows: a deal of the first session, the packs of
// Client1, and the second session.
TEST_F(UndoTest, ARowChangedSinceRefusesTheUndoAndNothingIsWritten) {
    struct Case {
        const char* name;
        std::vector<RowScope> scope;
        std::function<void()> action;
        std::function<void()> meanwhile;  // another program's write
    };
    const std::vector<Case> cases = {
        {"a deal whose fee was changed since", {scopes::deal(first, "Client0")}, [&] { store.set_settled(first, "Client0"); },
         [&] { Store(path).set_deal(first, "Client0", std::nullopt, 7000); }},
        {"a pack bought since the reset", {scopes::packs_of("Client1")}, [&] { store.reset_pack("Client1", T + 90); },
         [&] { test::open_raw(path).exec("INSERT INTO fight_pack (client_name, fights_paid, bought_at) VALUES ('Client1', 3, 1700000200)"); }},
        // The latest session's id is free again once it is deleted: the next evening capture opens
        // takes it, and the deleted one cannot come back over it.
        {"a new evening that took the deleted session's id", scopes::session(second), [&] { store.delete_session(second); },
         [&] {
             Store other(path);
             // ASSERT_EQ returns only from this lambda, so a failure here is recorded while the
             // loop goes on.
             ASSERT_EQ(other.start_session("Sunday"), second);
             other.add_fight(test::sample_fight(9, T + 900));
         }},
    };
    for (const auto& c : cases) {
        const Change change = store.record_change(c.scope, c.action);
        c.meanwhile();
        // Taken after the other program's write, so the comparison shows both that the refused
        // undo wrote nothing and that the newer write is still there.
        const auto now = whole_file(path);
        EXPECT_THROW(store.put_back(change, true), ChangedSince) << c.name;
        EXPECT_EQ(whole_file(path), now) << c.name << ": nothing written";
    }
}

// The exception must reach the caller with its own type, and the write made before it must be gone
// from the file.
TEST_F(UndoTest, AnActionThatFailsKeepsNothingAndWritesNothing) {
    const auto before = whole_file(path);
    EXPECT_THROW(store.record_change({scopes::deal(first, "Client0")},
                                     [&] {
                                         // Writes first, so that there is something to roll back
                                         // when the throw comes.
                                         store.set_settled(first, "Client0");
                                         throw std::runtime_error("the disk is full");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(whole_file(path), before);
}

}  // namespace
}  // namespace tallywick::storage
