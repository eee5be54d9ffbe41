/*
 * Checks how sessions are started, stopped, renamed, listed and deleted through the store, and
 * which one counts as current. States that the store's own calls do not lead to, such as two
 * sessions open at once, are written by a second raw connection to the same file. Those statements
 * name sessions by number and rely on a new database giving out 1, 2, 3 in order of insertion.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ctime>

#include "sample_fights.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using test::fight;
using test::monster;
using test::player;

// Drops the seconds instead of rounding, so 119.9 still belongs to the minute that began at 60.
// strftime returns the length it wrote, which becomes the length of the string.
std::string local_minute(double when) {
    const auto seconds = static_cast<std::time_t>(std::floor(when));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local));
}

// "d" stands for any digit.
bool matches(const std::string& text, const std::string& pattern) {
    // Equal lengths are required first, so that pattern[i] below stays in range.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters: isdigit is undefined for negative values, which a plain char can hold
        // for non-ASCII bytes.
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    }
    return true;
}

// The id must be in the list, since the result of the search is dereferenced unchecked. It returns
// a copy because callers pass a temporary list that is gone after the call.
SessionRow by_id(const std::vector<SessionRow>& sessions, std::int64_t id) {
    return *std::find_if(sessions.begin(), sessions.end(), [&](const SessionRow& s) { return s.id == id; });
}

TEST(Sessions, LabelIsTheNameOrTheLocalMinute) {
    Store store(":memory:");
    struct Case {
        std::optional<std::string> name;
        bool dated;
    } cases[] = {{std::nullopt, true}, {"", true}, {"Soirée donjon", false}};
    for (const auto& c : cases) {
        const std::int64_t id = store.start_session(c.name);
        const SessionRow row = by_id(store.list_sessions(), id);
        if (c.dated) {
            EXPECT_TRUE(matches(row.name, "dddd-dd-dd dd:dd")) << row.name;
            // Compared with the row's own start and not with the clock, so a minute that turns
            // during the test does no harm.
            EXPECT_EQ(row.name, local_minute(row.started_at));
        } else {
            EXPECT_EQ(row.name, *c.name);
        }
    }
}

TEST(Sessions, StartingClosesTheOpenOneAtTheSameInstant) {
    Store store(":memory:");
    const std::int64_t first = store.start_session("a");
    const std::int64_t second = store.start_session("a");  // labels may repeat
    const auto sessions = store.list_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].id, second);  // newest first
    EXPECT_TRUE(sessions[0].active);
    EXPECT_FALSE(sessions[1].active);
    // Exact equality of the two times is intended: one session ends at the very instant the next
    // begins, with neither gap nor overlap.
    EXPECT_EQ(sessions[1].ended_at, sessions[0].started_at);
    EXPECT_EQ(store.current_session_id(), second);
    EXPECT_NE(first, second);
}

TEST(Sessions, StopClosesOneOrEveryOpenOne) {
    test::TempDir dir;
    Store store(dir.file("t.db"));
    const std::int64_t closed = store.start_session("closed");
    auto db = test::open_raw(dir.file("t.db"));
    // Puts the end far in the past, so that the new end written by stop_session can be told from
    // the old one.
    db.exec("UPDATE session SET ended_at = 5 WHERE id = 1");
    db.exec("INSERT INTO session (name, started_at) VALUES ('open a', 10), ('open b', 11)");

    store.stop_session(closed);  // an earlier end is overwritten
    EXPECT_GT(*by_id(store.list_sessions(), closed).ended_at, 5);
    // Stopping one session by id leaves the others open. Of 2 and 3, the latter started later, at
    // 11 against 10.
    EXPECT_EQ(store.current_session_id(), 3);
    store.stop_session();
    // If only the current session had been closed, 2 would now take its place.
    EXPECT_EQ(store.current_session_id(), std::nullopt);
    for (const auto& s : store.list_sessions()) EXPECT_FALSE(s.active) << s.name;
}

TEST(Sessions, CurrentIsTheOpenOneStartedLast) {
    test::TempDir dir;
    Store store(dir.file("t.db"));
    EXPECT_EQ(store.current_session_id(), std::nullopt);
    // Two open sessions can only come from elsewhere.
    test::open_raw(dir.file("t.db"))
        .exec("INSERT INTO session (id, name, started_at) VALUES (7, 'later', 20), (8, 'earlier', 10)");
    // The start time decides, not the id: 7 started at 20 and 8 at 10.
    EXPECT_EQ(store.current_session_id(), 7);
    // An open session is reused as it is, even when there are two.
    EXPECT_EQ(store.ensure_session(), 7);
}

TEST(Sessions, EnsureStartsOneOnlyWhenNoneIsOpen) {
    Store store(":memory:");
    const std::int64_t id = store.ensure_session();
    EXPECT_EQ(store.ensure_session(), id);
    store.stop_session();
    EXPECT_NE(store.ensure_session(), id);
    EXPECT_EQ(store.list_sessions().size(), 2u);
}

TEST(Sessions, Rename) {
    Store store(":memory:");
    const std::int64_t id = store.start_session("a");
    store.rename_session(id, "Donjon Bouftou");
    store.rename_session(999, "nobody");  // no such session: nothing changes
    const auto sessions = store.list_sessions();
    // Still one row, so renaming an unknown id did not create a session.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].name, "Donjon Bouftou");
}

TEST(Sessions, ListCountsFightsAndTimeSpentFighting) {
    Store store(":memory:");
    EXPECT_TRUE(store.list_sessions().empty());
    const std::int64_t busy = store.start_session("busy");
    for (int i = 0; i < 3; ++i) {
        auto r = fight(1000 + i * 10, {player(1, "A", 200, i)});
        // The durations are 30, 31 and 32 seconds, which add up to the 93 expected below.
        r.duration_s = 30 + i;
        store.add_fight(r, busy);
    }
    const std::int64_t idle = store.start_session("idle");
    const auto sessions = store.list_sessions();
    EXPECT_EQ(by_id(sessions, busy).fights, 3);
    EXPECT_EQ(by_id(sessions, busy).seconds_fighting, 93);
    // A session without fights is still listed, with zeros.
    EXPECT_EQ(by_id(sessions, idle).fights, 0);
    EXPECT_EQ(by_id(sessions, idle).seconds_fighting, 0);
}

// Deleting a session takes its fights, fighters, loot and deals with it. Roles, item exclusions
// and fight packs are not tied to a session and must survive.
TEST(Sessions, DeleteRemovesFightsAndDealsAndKeepsJudgements) {
    test::TempDir dir;
    const std::string path = dir.file("t.db");
    Store store(path);
    const std::int64_t doomed = store.start_session("doomed");
    store.add_fight(
        fight(100, {player(1, "A", 200), player(2, "B", 50, 10, {{17123, 3}, {456, 2}}), monster(-1)}),
        doomed);
    store.add_fight(fight(200, {player(1, "A", 200), player(2, "B", 50, 0, {{17123, 1}})}), doomed);
    const std::int64_t kept = store.start_session("kept");
    store.add_fight(fight(300, {player(1, "A", 200), player(3, "C", 60, 0, {{99, 1}})}), kept);
    store.set_character_role("A", storage::Role::self);
    auto db = test::open_raw(path);
    // Session 1 is the doomed one and 2 the kept one, so each has one deal.
    db.exec(
        "INSERT INTO deal (session_id, client_name) VALUES (1, 'B'), (2, 'C');"
        "INSERT INTO item_exclusion VALUES (17123, 1);"
        "INSERT INTO fight_pack (client_name, fights_paid, bought_at) VALUES ('B', 3, 1);");

    // Two fights, 3 + 2 + 1 = 6 looted items counted by quantity, and one deal.
    const SessionContents expected{2, 6, 1};
    EXPECT_EQ(store.session_contents(doomed), expected);
    // The deletion reports what it removed, which must agree with what session_contents announced
    // beforehand.
    EXPECT_EQ(store.delete_session(doomed), expected);

    EXPECT_EQ(store.session_contents(doomed), SessionContents{});
    EXPECT_EQ(store.list_sessions().size(), 1u);
    // The tables are counted directly, so rows left behind without their session would show. What
    // remains is the kept fight with A and C and its single loot row.
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM fight"), 1);
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM fighter"), 2);
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM loot"), 1);
    EXPECT_EQ(test::rows(db, "SELECT client_name FROM deal"), std::vector<std::string>{"C"});
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM character_role"), 1);
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM item_exclusion"), 1);
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM fight_pack"), 1);

    EXPECT_EQ(store.delete_session(999), SessionContents{});  // no such session
    EXPECT_EQ(store.summary().fights, 1);
}

}  // namespace
}  // namespace tallywick::storage
