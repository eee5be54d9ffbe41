// The states the store keeps as text: each enum's text reads back as the same value, text that no
// version wrote reads as the weaker state, and the rules that moved below the window.
#include <gtest/gtest.h>

#include "sample_fights.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using test::fight;
using test::monster;
using test::player;

// The texts must stand in the order of the array's values, since the two are walked in step. The
// size check comes first because ASSERT_EQ returns from this helper on a mismatch, before `text`
// could run past the end of the list. It leaves only the helper, so the calling test goes on with
// its next enum.
template <class Enum, std::size_t N>
void expect_round_trip(const std::array<Enum, N>& values, std::initializer_list<const char*> texts) {
    ASSERT_EQ(values.size(), texts.size());
    auto text = texts.begin();
    for (const Enum value : values) {
        EXPECT_EQ(to_string(value), *text);
        EXPECT_EQ(common::from_text(values, *text), value) << *text;
        ++text;
    }
    EXPECT_EQ(common::from_text(values, "Self"), std::nullopt);  // exact, case-sensitive
}

TEST(States, EachTextReadsBackAsItsValue) {
    expect_round_trip(ROLES, {"self", "client"});
    expect_round_trip(ROLE_SOURCES, {"manual", "inferred"});
    // The two deal arrays differ by "mixed", which is in the first and not in the second. A kind
    // added to either needs its text here too, or the size check fails.
    expect_round_trip(DEAL_KIND_VALUES, {"drops", "fee", "both", "mixed"});
    expect_round_trip(DEAL_KINDS, {"drops", "fee", "both"});
    expect_round_trip(PACK_MOVEMENT_KINDS, {"purchase", "reset"});
    expect_round_trip(PACK_STATUSES, {"over", "last", "ok", "none"});
    EXPECT_EQ(parse_role("client"), Role::client);
    // The leading space is not trimmed away, and parse_role throws on unknown text where from_text
    // returns nullopt.
    EXPECT_THROW(parse_role(" self"), std::invalid_argument);
}

// A file edited by hand (or by a later version) may hold texts this version never writes.
TEST(States, TextNoVersionWroteReadsAsTheWeakerState) {
    test::TempDir dir;
    const std::string path = dir.file("t.db");
    Store store(path);
    const auto session = store.start_session("s");
    store.set_character_role("Tallyra", Role::self);
    store.add_fight(fight(1000, {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 50, 0, {{5, 1}})}),
                    session);
    store.add_pack("Alpha", 2, 0, std::nullopt, 900);
    store.set_deal(session, "Alpha", DealKind::fee, 10);
    // A second connection to the same database, which is why this test needs a real file: a
    // ":memory:" database can be reached only through the connection that opened it.
    auto raw = test::open_raw(path);
    raw.exec("INSERT INTO character_role (name, role, source, updated_at) VALUES ('Odd', 'boss', 'imported', 1)");
    // There is no WHERE because the setup stored a single deal. It was written as a fee, so
    // reading drops below cannot be the old value coming back.
    raw.exec("UPDATE deal SET kind = 'barter'");
    raw.exec("UPDATE fight_pack SET kind = 'gift'");

    // The store was opened before the raw writes, so these reads also show that it takes the
    // present texts from the file.
    const auto roles = store.character_roles();
    EXPECT_EQ(roles.at("Odd").role, Role::client);
    EXPECT_EQ(roles.at("Odd").source, RoleSource::inferred);  // never taken for the user's own answer
    EXPECT_EQ(store.ledger(session).clients.at(0).kind, DealKind::drops);
    const auto movements = store.pack_movements("Alpha");
    // A movement of unknown kind must stay in the list, not be skipped. The size is asserted first
    // because the next line indexes the vector.
    ASSERT_EQ(movements.size(), 1u);
    EXPECT_EQ(movements[0].kind, PackMovementKind::purchase);
}

TEST(States, AStoredFightsItemsAndTheFightersWorthALine) {
    Store store(":memory:");
    const auto id = store.add_fight(fight(1000, {player(5300000001, "Tallyra", 200), monster(-1), monster(-2, 0, {{7, 2}}),
                                                 monster(-3, 15), player(5300000002, "Alpha", 50, 0, {{5, 1}, {7, 1}})}));
    ASSERT_TRUE(id);
    const auto detail = store.fight_detail(*id);
    ASSERT_TRUE(detail);
    std::vector<std::int64_t> ids = detail->item_ids();
    std::sort(ids.begin(), ids.end());
    // One id per loot line, whatever its quantity: 7 comes once from monster -2, which holds two
    // of it, and once from Alpha. The ids are sorted above so that the check does not depend on
    // their order.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 7, 7}));
    std::map<std::int64_t, bool> worth;
    for (const auto& f : detail->fighters) worth[f.fighter_id] = f.worth_a_line();
    // Monster -1 has neither kamas nor loot and is not worth a line; -2 has loot and -3 has 15
    // kamas, and either is enough.
    EXPECT_EQ(worth, (std::map<std::int64_t, bool>{
                         {-3, true}, {-2, true}, {-1, false}, {5300000001, true}, {5300000002, true}}));
    for (const auto& f : detail->fighters) {
        // Asserted, not expected, because the next line dereferences the optional.
        ASSERT_TRUE(f.outcome.has_value());
        EXPECT_EQ(*f.outcome, f.is_player ? recognition::Outcome::victory : recognition::Outcome::lost);
    }
}

TEST(States, PacksListTheNamesInAState) {
    // The record is filled by hand, without a store, so only the filter itself is under test.
    PacksRecord packs;
    for (const auto& [name, status] : std::vector<std::pair<std::string, PackStatus>>{
             {"A", PackStatus::over}, {"B", PackStatus::last}, {"C", PackStatus::over}, {"D", PackStatus::ok}}) {
        ClientPackRecord client;
        client.name = name;
        client.status = status;
        packs.clients.push_back(client);
    }
    // A and C keep the order of `clients`, and a state that no client is in gives an empty list.
    EXPECT_EQ(packs.names_with(PackStatus::over), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(packs.names_with(PackStatus::last), (std::vector<std::string>{"B"}));
    EXPECT_TRUE(packs.names_with(PackStatus::none).empty());
}

}  // namespace
}  // namespace tallywick::storage
