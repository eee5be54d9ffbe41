// The pending debts, the ledgers and the all-sessions totals, the session list and counts, the packs and
// their alerts and the appearances read by the role inference remember what they computed between
// calls. Whatever is written, by this store or by another connection, they must
// answer exactly what a store opened afresh on the same file answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "sample_fights.h"
#include "tallywick/storage/roles.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using test::fight;
using test::player;

constexpr double T = 1700000000.0;

struct AccountCaches : testing::Test {
    test::TempDir dir;
    std::string path = dir.file("accounts.db");
    Store store{path};
    std::int64_t next = 0;
    int copies = 0;

    recognition::FightRecord next_fight() {
        const std::int64_t i = next++;
        return test::sample_fight(i, T + 600.0 * static_cast<double>(i));
    }

    // Compares with a store that has remembered nothing, opened on a copy: opening a store writes,
    // and a write by another connection on this file would make this store start over, leaving its
    // remembered answers untested. The calls also leave this store's caches warm for the next write.
    // A copy of the file, as it stands; without the summaries it keeps (`from_fights`), a store opened
    // on it reads every view from the fights.
    std::string copy_of_file(bool from_fights) {
        const std::string copy = dir.file("copy-" + std::to_string(copies++) + ".db");
        test::open_raw(path).exec(("VACUUM INTO '" + copy + "'").c_str());
        if (from_fights) test::open_raw(copy).exec("DELETE FROM summary");
        return copy;
    }

    void expect_as_fresh(const std::string& after) {
        const std::string copy = copy_of_file(true);
        Store fresh(copy);
        const auto pending = store.pending();
        EXPECT_EQ(pending, fresh.pending()) << "pending after " << after;
        auto lean = pending;
        for (auto& row : lean) {
            row.items.clear();
            row.kept.clear();
        }
        EXPECT_EQ(store.pending(false), lean) << "pending without item lines after " << after;
        EXPECT_EQ(store.list_sessions(), fresh.list_sessions()) << "sessions after " << after;
        EXPECT_EQ(store.summary(), fresh.summary()) << "summary after " << after;
        // The item ids still to look up, against a plain reading of every loot line.
        std::vector<std::int64_t> missing;
        auto raw = test::open_raw(copy);
        auto every_line = raw.prepare(
            "SELECT DISTINCT item_gid FROM loot WHERE item_gid NOT IN (SELECT gid FROM item) ORDER BY 1");
        while (every_line.step()) missing.push_back(every_line.int64(0));
        EXPECT_EQ(store.missing_item_gids(), missing) << "items to look up after " << after;
        EXPECT_EQ(store.ledger(), fresh.ledger()) << "all-sessions ledger after " << after;
        for (const auto& session : fresh.list_sessions()) {
            EXPECT_EQ(store.ledger(session.id), fresh.ledger(session.id)) << "ledger of " << session.name << " after " << after;
        }
        EXPECT_EQ(store.totals(), fresh.totals()) << "all-sessions totals after " << after;
        EXPECT_EQ(store.pack_alerts(), fresh.pack_alerts()) << "alerts after " << after;
        EXPECT_EQ(store.packs(), fresh.packs()) << "packs after " << after;
        EXPECT_EQ(sorted(store.player_appearances()), sorted(fresh.player_appearances()))
            << "appearances after " << after;
        const auto counts = store.flow_counts();
        EXPECT_EQ(counts, fresh.flow_counts()) << "flow counts after " << after;
        EXPECT_EQ(counts, roles::count_flows(fresh.player_appearances())) << "flow counts after " << after;
    }

    struct Step {
        const char* name;
        std::function<void()> write;
    };
    std::int64_t first = 0, second = 0;
    std::vector<std::int64_t> ids;
    std::int64_t looted = 0;

    // Two evenings with packs; then every kind of write, by this store, another one, or plain SQL.
    std::vector<Step> evenings_and_writes() {
        store.set_character_role("Tallyra", storage::Role::self);
        first = store.start_session("first");
        for (int k = 0; k < 4; ++k) ids.push_back(*store.add_fight(next_fight(), first));
        second = store.start_session("second");
        for (int k = 0; k < 3; ++k) ids.push_back(*store.add_fight(next_fight(), second));
        store.add_pack("Client0", 9, 1000, std::nullopt, T);
        store.add_pack("Client1", 8, 500, std::nullopt, T + 1200.0);
        store.add_pack("Client2", 20, 0, std::nullopt, T);
        looted = store.fight_detail(ids[0])->fighters[1].loot.at(0).item_gid;
        return {
            {"a fight in the open session", [&] { ids.push_back(*store.add_fight(next_fight())); }},
            {"a fight stored twice", [&] { EXPECT_FALSE(store.add_fight(test::sample_fight(0, T))); }},
            {"a fee deal", [&] { store.set_deal(first, "Client0", storage::DealKind::fee, 500); }},
            {"a deal's note", [&] { store.set_deal(second, "Client2", std::nullopt, std::nullopt, "next week"); }},
            {"a settlement", [&] { store.set_settled(first, "Client1"); }},
            {"every client of a session settled",
             [&] {
                 for (const char* c : {"Client0", "Client1", "Client2"}) store.set_settled(second, c);
             }},
            {"a settlement undone", [&] { store.set_settled(first, "Client1", false); }},
            {"an item excluded", [&] { store.set_item_excluded(looted); }},
            {"an item named", [&] { store.upsert_items({{looted, "Plume", "Feather", 10, "Ressource", std::nullopt}}); }},
            {"an item renamed", [&] { store.upsert_items({{looted, "Aile", "Wing", 10, "Ressource", std::nullopt}}); }},
            {"the exclusion lifted", [&] { store.set_item_excluded(looted, false); }},
            {"a client named self", [&] { store.set_character_role("Client2", storage::Role::self); }},
            {"a client again", [&] { store.set_character_role("Client2", storage::Role::client); }},
            {"a session renamed", [&] { store.rename_session(first, "renamed"); }},
            {"a map attached", [&] { store.set_fight_map(ids[1], 88080900); }},
            {"a fight deleted", [&] { store.delete_fights({ids[2]}); }},
            {"a fight re-decoded with other loot",
             [&] {
                 auto record = test::sample_fight(99, T + 600.0 * 3);
                 record.fighters[1].loot = {{4242, 7}};
                 ids.push_back(*store.replace_fight(ids[3], record));
             }},
            {"a pack reset", [&] { store.reset_pack("Client1", T + 600.0 * 4); }},
            {"a new purchase", [&] { store.add_pack("Client1", 2, 100, std::nullopt, T + 600.0 * 5); }},
            {"a movement deleted",
             [&] {
                 for (const auto& m : store.pack_movements("Client0")) store.delete_pack(m.id);
             }},
            {"a lost fight",
             [&] {
                 auto record = next_fight();
                 for (auto& f : record.fighters) f.outcome = recognition::Outcome::lost;
                 store.add_fight(record, second);
             }},
            {"a fight of another connection",
             [&] {
                 Store other(path);
                 other.add_fight(next_fight(), second);
             }},
            {"a settlement by another connection",
             [&] {
                 Store other(path);
                 other.set_settled(second, "Client0", false);
             }},
            {"a copy slipped in beside the store, then removed",
             [&] {
                 auto raw = test::open_raw(path);
                 raw.exec(
                     "INSERT INTO fight (session_id, source_client, flow_label, fight_uid, fingerprint, ended_at)"
                     " SELECT session_id, source_client, flow_label, fight_uid, fingerprint, ended_at + 0.25"
                     " FROM fight ORDER BY id LIMIT 1");
                 raw.exec(
                     "INSERT INTO fighter (fight_id, fighter_id, name, level, outcome, kamas, is_player)"
                     " SELECT (SELECT MAX(id) FROM fight), fighter_id, name, level, outcome, kamas, is_player"
                     " FROM fighter WHERE fight_id = (SELECT MIN(id) FROM fight)");
                 expect_as_fresh("the copy");
                 EXPECT_EQ(store.remove_duplicate_fights().size(), 1u);
             }},
            {"a session's fights detached by another connection",
             [&] {
                 auto raw = test::open_raw(path);
                 raw.exec(("UPDATE fight SET session_id = NULL WHERE session_id = " + std::to_string(second)).c_str());
             }},
            {"a fight of no session re-mapped", [&] { store.set_fight_map(ids[5], 88080901); }},
            {"a fight of no session re-decoded with other loot",
             [&] {
                 auto record = test::sample_fight(98, T + 600.0 * 5);
                 record.fighters[1].loot = {{4343, 2}};
                 ids.push_back(*store.replace_fight(ids[5], record));
             }},
            {"a fight of no session deleted", [&] { store.delete_fights({ids[4]}); }},
            {"forty evenings at once",
             [&] {
                 for (int s = 0; s < 40; ++s) store.add_fight(next_fight(), store.start_session());
             }},
            {"an evening without deals deleted", [&] { store.delete_session(store.list_sessions().at(1).id); }},
            {"a session deleted", [&] { store.delete_session(first); }},
        };
    }

    static std::vector<Appearance> sorted(std::vector<Appearance> appearances) {
        std::sort(appearances.begin(), appearances.end(), [](const Appearance& a, const Appearance& b) {
            return std::tie(a.fight_id, a.name, a.level, a.flow_label) < std::tie(b.fight_id, b.name, b.level, b.flow_label);
        });
        return appearances;
    }
};

TEST_F(AccountCaches, FollowEveryWrite) {
    const auto steps = evenings_and_writes();
    expect_as_fresh("the first evening");
    ASSERT_FALSE(store.pending().empty());
    ASSERT_EQ(store.pack_alerts().tracked, 3);
    for (const auto& step : steps) {
        step.write();
        expect_as_fresh(step.name);
    }
}

// The summaries the file keeps for a fresh process follow every write whoever makes it (this store,
// another one, plain SQL as an older version writes): a store opened on the file answers exactly what
// one that reads every fight answers.
TEST_F(AccountCaches, TheSummariesKeptInTheFileFollowEveryWriter) {
    const auto views = [](Store& s) {
        return std::make_tuple(s.ledger(), s.pending(), s.totals(), s.packs(), s.list_sessions());
    };
    auto steps = evenings_and_writes();
    steps.insert(steps.begin(), Step{"nothing", [] {}});
    steps.push_back({"summaries damaged on the disk", [&] {
                         test::open_raw(path).exec("UPDATE summary SET rows = x'0101ffffffffffffffffff01'");
                     }});
    steps.push_back({"summaries of another format", [&] {
                         test::open_raw(path).exec("UPDATE summary SET rows = x'0700'");
                     }});
    for (const auto& step : steps) {
        {
            // Every summary written fresh, so that the write below must be seen by the triggers.
            Store reader(path);
            (void)views(reader);
            auto raw = test::open_raw(path);
            ASSERT_EQ(test::scalar(raw, "SELECT COUNT(*) FROM summary WHERE fresh = 0"), 0) << step.name;
            ASSERT_GT(test::scalar(raw, "SELECT COUNT(*) FROM summary"), 0) << step.name;
        }
        step.write();
        Store kept(copy_of_file(false));
        Store fights(copy_of_file(true));
        EXPECT_EQ(views(kept), views(fights)) << "after " << step.name;
    }
}

// The remembered counts must not hide what the steps above change: the answers move with the writes.
TEST_F(AccountCaches, AnswersMoveWithTheWrites) {
    store.set_character_role("Tallyra", storage::Role::self);
    const std::int64_t session = store.start_session("s");
    store.add_pack("Alpha", 2, 0, std::nullopt, T);
    auto alpha_wins = [&](double at) {
        store.add_fight(fight(at, {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 50, 0, {{1000, 1}})}),
                        session);
    };
    EXPECT_EQ(store.pack_alerts().remaining, 2);
    EXPECT_TRUE(store.pending().empty());
    alpha_wins(T + 60);
    EXPECT_EQ(store.pack_alerts().last, std::vector<std::string>{"Alpha"});
    ASSERT_EQ(store.pending().size(), 1u);
    EXPECT_EQ(store.pending()[0].items_owed, 1);
    alpha_wins(T + 120);
    EXPECT_EQ(store.pack_alerts().over, std::vector<std::string>{"Alpha"});
    EXPECT_EQ(store.pending()[0].items_owed, 2);
    store.set_settled(session, "Alpha");
    EXPECT_TRUE(store.pending().empty());
}

}  // namespace
}  // namespace tallywick::storage
