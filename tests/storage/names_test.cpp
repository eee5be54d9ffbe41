// Names learned after the fights: unnamed rows take the name, and what the user recorded under
// "#<id>" follows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sample_fights.h"
#include "tallywick/storage/roles.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using test::fight;
using test::player;
using testing::ElementsAre;

// The name is reset because player() is given an empty string, and these tests need it stored as
// NULL.
recognition::FighterResult unnamed(std::int64_t id, std::int64_t level, std::vector<recognition::LootLine> loot = {}) {
    auto f = player(id, "", level, 0, std::move(loot));
    f.name.reset();
    return f;
}

// Every (fighter id, name or NULL) pair of player rows, once each.
std::vector<std::string> identities(const std::string& path) {
    auto db = test::open_raw(path);
    // DISTINCT folds repeated fights of one fighter into one entry. SQLite sorts NULL before text,
    // so an unnamed entry comes ahead of the named ones with the same id.
    return test::rows(db, "SELECT DISTINCT fighter_id, name FROM fighter WHERE is_player = 1 ORDER BY fighter_id, name");
}

// The members are initialised in this order, each from the one before, and the store is closed
// before dir is destroyed. A database file is used so that a second, raw connection can read the
// rows.
class Names : public testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir.file("t.db");
    Store store{path};
    std::int64_t session = store.start_session("evening");

    // Returns the new fight's id, which the tests compare with the ids that naming reports. The
    // dereference assumes the fight was stored. Source defaults to "pc-1" because names are
    // adopted per source and fighter id.
    std::int64_t add(double t, std::vector<recognition::FighterResult> fighters, std::string source = "pc-1") {
        return *store.add_fight(fight(t, std::move(fighters), std::move(source)), session);
    }
};

TEST_F(Names, TheUnnamedRowsOfTheIdAndSourceTakeTheNameAndNamedRowsKeepTheirs) {
    const auto f1 = add(100, {player(1, "Tallyra", 200), unnamed(7, 50, {{311, 2}})});
    const auto f2 = add(200, {player(1, "Tallyra", 200), unnamed(7, 51)});
    // Another recorder's rows of the same id, and a row that already has another name.
    add(300, {unnamed(7, 52)}, "pc-2");
    const auto f4 = add(400, {player(7, "Oldname", 52)});

    EXPECT_THAT(store.unnamed_fighter_ids("pc-1"), ElementsAre(7));
    // The result lists the fights whose rows changed. The fight from "pc-2" and the one with
    // "Oldname" are absent although they have the same fighter id.
    EXPECT_THAT(store.adopt_name("pc-1", 7, "Grosbill"), ElementsAre(f1, f2));
    EXPECT_THAT(identities(path), ElementsAre("1|Tallyra", "7|NULL", "7|Grosbill", "7|Oldname"));
    EXPECT_TRUE(store.unnamed_fighter_ids("pc-1").empty());
    EXPECT_THAT(store.unnamed_fighter_ids("pc-2"), ElementsAre(7));
    EXPECT_EQ(store.fight_detail(f4)->fighters[0].name, "Oldname");
    // Nothing left to name: nothing changes, nothing is announced.
    EXPECT_TRUE(store.adopt_name("pc-1", 7, "Other").empty());
    // The loot follows the name in the ledger.
    store.set_character_role("Tallyra", storage::Role::self);
    const auto ledger = store.ledger(session);
    std::vector<std::string> clients;
    for (const auto& c : ledger.clients) clients.push_back(c.name + ":" + std::to_string(c.fights) + ":" + std::to_string(c.items_owed));
    // Each entry is name, fights, items owed. Fighter 7 becomes three clients: Grosbill with two
    // fights and the 2 items from the first, "#7" for the row from "pc-2", and Oldname.
    EXPECT_THAT(clients, testing::UnorderedElementsAre("Grosbill:2:2", "#7:1:0", "Oldname:1:0"));
}

// Records made under "#7" must merge with those the name already has, without losing money, notes
// or packs, and the two sessions have to be handled apart.
TEST_F(Names, DealsPacksAndTheRoleMoveToTheNameOnceNoRowIsLeftUnnamed) {
    const std::int64_t other = store.start_session("second");
    add(100, {player(1, "Tallyra", 200), unnamed(7, 50)});
    *store.add_fight(fight(150, {player(1, "Tallyra", 200), unnamed(7, 50)}), other);
    add(200, {player(1, "Tallyra", 200), player(8, "Ana", 60)});
    // "#7" in the first session meets a deal the name already has; in the second it has none.
    store.set_deal(session, "#7", storage::DealKind::fee, 500, "paid half");
    store.set_settled(session, "#7");
    store.set_deal(session, "Grosbill", storage::DealKind::drops, 300, "in kamas");
    store.set_settled(session, "Grosbill");
    store.set_deal(other, "#7", storage::DealKind::both, 200, std::nullopt);
    store.add_pack("#7", 3, 1000, std::nullopt, 120.0);
    store.add_pack("Grosbill", 2, 500, std::nullopt, 90.0);
    store.set_character_role("#7", storage::Role::self, storage::RoleSource::manual);
    store.set_character_role("Grosbill", storage::Role::client, storage::RoleSource::inferred);

    // Both unnamed rows of fighter 7 come from this source, one in each session, so this single
    // call leaves none behind and the records can move.
    store.adopt_name("pc-1", 7, "Grosbill");
    auto db = test::open_raw(path);
    // In the first session the two deals merge: fee and drops become both, 300 + 500 = 800, both
    // were settled so the result is, and the name's own note comes first. In the second there is
    // nothing to merge with, so the deal just changes its name.
    EXPECT_THAT(test::rows(db, "SELECT session_id, client_name, kind, fee_kamas, settled_at IS NOT NULL, note FROM deal ORDER BY session_id, client_name"),
                ElementsAre(std::to_string(session) + "|Grosbill|both|800|1|in kamas / paid half",
                            std::to_string(other) + "|Grosbill|both|200|0|NULL"));
    // Packs are moved, not merged: the two purchases stay separate rows with their own counts and
    // times.
    EXPECT_THAT(test::rows(db, "SELECT client_name, fights_paid, bought_at FROM fight_pack ORDER BY bought_at"),
                ElementsAre("Grosbill|2|90.0", "Grosbill|3|120.0"));
    const auto roles = store.character_roles();
    EXPECT_FALSE(roles.contains("#7"));
    // The id's manual self replaces the client role that was merely inferred for the name.
    EXPECT_EQ(to_string(roles.at("Grosbill").role), "self");
    EXPECT_EQ(to_string(roles.at("Grosbill").source), "manual");
}

// The deal and role under "#7" do not say which source they were meant for, so they may not move
// while a row from "pc-2" is still billed under that id.
TEST_F(Names, WhatTheUserRecordedStaysOnTheIdWhileAnotherSourceStillBillsIt) {
    add(100, {player(1, "Tallyra", 200), unnamed(7, 50)});
    add(300, {unnamed(7, 52)}, "pc-2");
    store.set_deal(session, "#7", storage::DealKind::fee, 500, std::nullopt);
    store.set_character_role("#7", storage::Role::self, storage::RoleSource::manual);
    store.adopt_name("pc-1", 7, "Grosbill");
    EXPECT_TRUE(store.character_roles().contains("#7"));
    auto db = test::open_raw(path);
    // The row from "pc-1" has its name by now, but the deal is still found under the id.
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM deal WHERE client_name = '#7'"), 1);
    // Once the other source's rows are named too, everything moves.
    store.adopt_name("pc-2", 7, "Grosbill");
    EXPECT_FALSE(store.character_roles().contains("#7"));
    EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM deal WHERE client_name = 'Grosbill'"), 1);
}

TEST_F(Names, ARoleRecordedForTheNameIsKeptUnlessTheIdsIsTheLaterManualOne) {
    // The first three fields describe the role stored for "#<id>", the next three the one stored
    // for the name, and expected is the role the name must hold afterwards.
    struct Case {
        const char* id_role;
        const char* id_source;
        double id_time;
        const char* name_role;
        const char* name_source;
        double name_time;
        const char* expected;
    };
    const Case cases[] = {
        {"self", "manual", 2, "client", "manual", 1, "self"},    // both by hand: the later one
        {"self", "manual", 1, "client", "manual", 2, "client"},  // both by hand: the later one
        {"client", "manual", 1, "self", "inferred", 2, "client"}, // by hand beats a guess
        {"client", "inferred", 2, "self", "manual", 1, "self"},  // a guess never beats a hand answer
    };
    std::int64_t id = 100;
    for (const auto& c : cases) {
        // All cases share one store, so each takes a fresh id, 101 to 104, and with it its own
        // name and fight time.
        ++id;
        add(static_cast<double>(id) * 10, {player(1, "Tallyra", 200), unnamed(id, 50)});
        const std::string name = "Name" + std::to_string(id);
        auto db = test::open_raw(path);
        // Written directly because set_character_role takes no time, and the first two cases
        // differ only in which updated_at is later.
        db.prepare("INSERT INTO character_role (name, role, source, updated_at) VALUES (?, ?, ?, ?), (?, ?, ?, ?)")
            .bind_all("#" + std::to_string(id), c.id_role, c.id_source, c.id_time, name, c.name_role, c.name_source, c.name_time)
            .run();
        store.adopt_name("pc-1", id, name);
        const auto roles = store.character_roles();
        EXPECT_EQ(to_string(roles.at(name).role), c.expected) << name;
        // The id's entry disappears whether its role won or lost.
        EXPECT_FALSE(roles.contains("#" + std::to_string(id)));
    }
}

TEST_F(Names, HistoryNamesItsUnnamedRowsFromTheLatestNamedFightAndListsTheRest) {
    add(100, {player(1, "Tallyra", 200), unnamed(7, 50)});
    add(200, {player(1, "Tallyra", 200), player(7, "Early", 50)});
    add(300, {player(1, "Tallyra", 200), player(7, "Grosbill", 51)});
    // Two unnamed rows with id 9 in one fight, to tell counting fights from counting rows.
    const auto lonely = add(400, {player(1, "Tallyra", 200), unnamed(9, 30), unnamed(9, 31)});
    add(500, {unnamed(9, 33)});
    // Id 9 has three rows but counts 2 fights, and its level 33 is the one from the latest fight.
    // Id 7 counts just the fight where it had no name.
    EXPECT_THAT(store.unnamed_players(),
                ElementsAre(UnnamedPlayer{"#7", 7, 1, 50}, UnnamedPlayer{"#9", 9, 2, 33}));
    const auto named = store.adopt_known_names();
    ASSERT_EQ(named.size(), 1u);
    // Fighter 7 was "Early" at 200 and "Grosbill" at 300, so the later name fills the row from
    // 100. Index 1 is that row, as Tallyra was added first.
    EXPECT_EQ(store.fight_detail(named[0])->fighters[1].name, "Grosbill");
    // No fight ever gave id 9 a name, so its entry is unchanged.
    EXPECT_THAT(store.unnamed_players(), ElementsAre(UnnamedPlayer{"#9", 9, 2, 33}));
    EXPECT_GT(lonely, 0);
}

}  // namespace
}  // namespace tallywick::storage
