/*
 * Runs word searches against a store filled with four known fights and compares the ids, rows and
 * counts that come back with values worked out by hand. fill() writes those fights and hands back
 * their ids, and ids_of() reduces a result to its ids in order, so that one comparison checks both
 * which fights matched and how they are sorted. Tests that change the data behind the store's back
 * open a second raw connection, which needs a database file, because every ":memory:" connection
 * has a database of its own.
 */
#include <gtest/gtest.h>

#include <map>

#include "sample_fights.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using recognition::Outcome;
using std::nullopt;

// Fight times are offsets in seconds from this one base, so T + 86400 is exactly a day after T.
constexpr double T = 1765800000.0;
// OEUF gets no item row in fill(), so its loot has only a number to show until a test names it.
constexpr std::int64_t COIFFE = 101, EPEE = 102, COEUR = 103, OEUF = 104;
// The three maps cover three kinds of label: a position, the fixed text for an arena, and a name.
constexpr std::int64_t PLAINE = 1001, ARENA = 1002, TAVERNE = 1003;

// Two evenings: Tallyra (the user) levels Éléonore, Mirlaine and Bravo; Bravo also fights without her.
struct History {
    std::int64_t friday = 0, saturday = 0;
    std::int64_t plaine = 0, arena = 0, taverne = 0, alone = 0;  // fight ids, oldest first
};

// The results of add_fight are dereferenced unchecked, so every fight here has to be one the store
// accepts. The rows and counts expected below are derived from these figures: changing a quantity,
// a time or a name here means working them out again.
History fill(Store& store) {
    History h;
    h.friday = store.start_session("Vendredi");
    // After the name come the level, the kamas and the loot as pairs of item and quantity.
    auto plaine = test::fight(T + 60, {test::player(5300000001, "Tallyra", 200),
                                       test::player(5300000002, "Éléonore", 50, 120, {{COIFFE, 1}})});
    plaine.map_id = PLAINE;
    h.plaine = *store.add_fight(plaine, h.friday);
    // The monster's share counts too: kamas come to 30 + 15 = 45 and EPEE to 2 + 1 = 3.
    auto arena = test::fight(T + 120, {test::player(5300000001, "Tallyra", 200),
                                       test::player(5300000003, "Mirlaine", 60, 30, {{EPEE, 2}, {COIFFE, 1}}),
                                       test::monster(-1, 15, {{EPEE, 1}})});
    arena.map_id = ARENA;
    h.arena = *store.add_fight(arena, h.friday);
    h.saturday = store.start_session("Samedi");
    auto taverne = test::fight(T + 86400, {test::player(5300000001, "Tallyra", 200),
                                           test::player(5300000002, "Éléonore", 51, 0, {{COEUR, 3}})});
    // fighters[0] is Tallyra, so this is the user's own result, and it differs from the victory
    // the fight otherwise carries.
    taverne.fighters[0].outcome = Outcome::lost;
    taverne.map_id = TAVERNE;
    h.taverne = *store.add_fight(taverne, h.saturday);
    // This fight has no map id and lacks the user, which leaves its map label and outcome empty in
    // the results.
    h.alone = *store.add_fight(test::fight(T + 86460, {test::player(5300000004, "Bravo", 80, 7, {{OEUF, 1}})}), h.saturday);

    // Names are stored after the fights that refer to them, so a search has to find names that
    // were unknown when the fight was added.
    store.upsert_items({{COIFFE, "Coiffe du Bouftou", "Gobball Hat", 10, nullopt, "https://img/101.png"},
                        {EPEE, "ÉPÉE de Crâ", nullopt, 20, nullopt, nullopt},
                        {COEUR, "Cœur de Bouftou", "Gobball Heart", 5, nullopt, nullopt}});
    // ARENA has a position, yet its sub-area makes it show as an arena. TAVERNE sits at 0,0 and
    // shows its name, so "[0,0]" must find nothing.
    store.upsert_maps({{PLAINE, 3, -5, 450, "Plaine des Scarafeuilles"},
                       {ARENA, 4, 7, COMBAT_SUB_AREA_ID, "Arène"},
                       {TAVERNE, 0, 0, 12, "Taverne d'Amakna"}});
    store.set_character_role("Tallyra", Role::self);
    return h;
}

// Keeps the order of the result, so comparing two lists also checks newest first.
std::vector<std::int64_t> ids_of(const FightSearch& found) {
    std::vector<std::int64_t> ids;
    for (const auto& f : found.fights) ids.push_back(f.id);
    return ids;
}

// Every word must match somewhere in the same fight, but each may match in a different place:
// "bouftou eleonore" matches through an item and a fighter. "mirlaine coeur" finds nothing,
// because Mirlaine fought in the arena and the Cœur fell in the tavern.
TEST(SearchFights, WordsMatchNamesItemsAndMapsInAnyOrderIgnoringCaseAndAccents) {
    Store store(":memory:");
    const History h = fill(store);
    const std::optional<std::int64_t> all;
    struct Case {
        const char* words;
        std::optional<std::int64_t> session;
        std::vector<std::int64_t> found;
    } cases[] = {
        {"eleonore", all, {h.taverne, h.plaine}},
        {"ÉLÉO", all, {h.taverne, h.plaine}},  // capitals, accents and the start of a name
        {"eleonore", h.friday, {h.plaine}},
        {"tallyra", h.saturday, {h.taverne}},
        {"bouftou", all, {h.taverne, h.arena, h.plaine}},  // two items of that name, one of them twice
        {"epee", all, {h.arena}},
        {"Épée", all, {h.arena}},
        {"coeur", all, {h.taverne}},  // the ligature written out
        {"gobball hat", all, {h.arena, h.plaine}},  // the English name, two words of one item
        {"bouftou eleonore", all, {h.taverne, h.plaine}},
        {"ELEONORE  Bouftou", all, {h.taverne, h.plaine}},
        {"mirlaine coeur", all, {}},
        {"scarafeuilles", all, {h.plaine}},
        {"[3,-5]", all, {h.plaine}},
        {"3, -5 tallyra", all, {h.plaine}},
        {"[4,7]", all, {}},  // an arena shows as an arena, not as its position
        {"carte combat", all, {h.arena}},
        {"amakna", all, {h.taverne}},
        {"taverne d'amakna", all, {h.taverne}},
        {"[0,0]", all, {}},
        {"zzz", all, {}},
        {"eleonore zzz", all, {}},
        {"", all, {}},
        {" - ", all, {}},
        {"bravo -", all, {h.alone}},  // punctuation alone is no word
        {"\"bravo", all, {h.alone}},
    };
    for (const auto& c : cases) {
        const FightSearch found = store.search_fights(c.words, c.session);
        EXPECT_EQ(ids_of(found), c.found) << "'" << c.words << "'";
        // The total counts the fights in scope, not the matches: four over all sessions, two in
        // either one, even when no word was given.
        EXPECT_EQ(found.total, c.session ? 2 : 4) << "'" << c.words << "'";
    }
}

TEST(SearchFights, ARowHoldsWhatTheResultsShow) {
    Store store(":memory:");
    const History h = fill(store);
    // Keyed by id, so the checks below do not depend on the order of the results. "tallyra" brings
    // three fights and "bravo" the fourth.
    std::map<std::int64_t, FoundFight> by_id;
    for (auto& f : store.search_fights("tallyra").fights) by_id[f.id] = f;
    for (auto& f : store.search_fights("bravo").fights) by_id[f.id] = f;
    // This has to stop the test on failure: operator[] below would insert a blank row for a
    // missing id, and the later messages would mislead.
    ASSERT_EQ(by_id.size(), 4u);

    const FoundFight& plaine = by_id[h.plaine];
    EXPECT_EQ(plaine.ended_at, T + 60);
    EXPECT_EQ(plaine.session_id, h.friday);
    EXPECT_EQ(plaine.session_name, "Vendredi");
    EXPECT_EQ(plaine.map_id, PLAINE);
    EXPECT_EQ(plaine.map_label, "[3,-5]");
    EXPECT_EQ(plaine.players, (std::vector<std::string>{"Tallyra", "Éléonore"}));
    EXPECT_EQ(plaine.outcome, Outcome::victory);
    EXPECT_EQ(plaine.items, (std::vector<ItemLine>{{COIFFE, 1, "Coiffe du Bouftou", "https://img/101.png", true}}));
    EXPECT_EQ(plaine.item_count, 1);
    EXPECT_EQ(plaine.kamas, 120);

    const FoundFight& arena = by_id[h.arena];
    EXPECT_EQ(arena.map_label, "carte de combat");
    EXPECT_EQ(arena.players, (std::vector<std::string>{"Tallyra", "Mirlaine"}));  // the monster is no player
    // Per item over every fighter, first looted first.
    EXPECT_EQ(arena.items, (std::vector<ItemLine>{{EPEE, 3, "ÉPÉE de Crâ", nullopt, true},
                                                  {COIFFE, 1, "Coiffe du Bouftou", "https://img/101.png", true}}));
    // Quantities are summed, not lines: 3 EPEE + 1 COIFFE = 4.
    EXPECT_EQ(arena.item_count, 4);
    EXPECT_EQ(arena.kamas, 45);

    EXPECT_EQ(by_id[h.taverne].outcome, Outcome::lost);  // the user's, not the client's victory
    EXPECT_EQ(by_id[h.taverne].map_label, "Taverne d'Amakna");

    const FoundFight& alone = by_id[h.alone];
    EXPECT_EQ(alone.outcome, nullopt);  // the user was not there
    EXPECT_EQ(alone.map_label, nullopt);
    // Without an item row the name falls back to "#" and the item's number, there is no image, and
    // the last field is false.
    EXPECT_EQ(alone.items, (std::vector<ItemLine>{{OEUF, 1, "#104", nullopt, false}}));
    EXPECT_EQ(alone.session_name, "Samedi");
}

TEST(SearchFights, AFightOutsideAnySessionIsFoundOverAllSessionsOnly) {
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    Store store(path);
    const History h = fill(store);
    // Detaches the fight through another connection, leaving it in the database with no session.
    test::open_raw(path).exec(("UPDATE fight SET session_id = NULL WHERE id = " + std::to_string(h.plaine)).c_str());
    const FightSearch all = store.search_fights("eleonore");
    EXPECT_EQ(ids_of(all), (std::vector<std::int64_t>{h.taverne, h.plaine}));
    // Results run newest first, so back() is the older of the two, the detached one.
    EXPECT_EQ(all.fights.back().session_id, nullopt);
    EXPECT_EQ(all.fights.back().session_name, nullopt);
    EXPECT_EQ(ids_of(store.search_fights("eleonore", h.friday)), std::vector<std::int64_t>{});
    // Friday held two fights and keeps only the arena, where Éléonore did not fight: a total of 1
    // with no match.
    EXPECT_EQ(store.search_fights("eleonore", h.friday).total, 1);
}

// With a limit, the newest fights are listed, whole, and the count still says how many matched.
TEST(SearchFights, ALimitListsTheNewestWholeAndCountsEveryMatch) {
    test::TempDir dir;
    Store store(dir.file("tallywick.db"));
    const History h = fill(store);
    const FightSearch whole = store.search_fights("tallyra");
    ASSERT_EQ(ids_of(whole), (std::vector<std::int64_t>{h.taverne, h.arena, h.plaine}));
    EXPECT_EQ(whole.matched, 3);
    // Covers no rows at all, a cut inside the matches, exactly all three, and more than there are.
    for (std::size_t limit : {0, 1, 2, 3, 10}) {
        const FightSearch limited = store.search_fights("tallyra", std::nullopt, limit);
        // Capped at the three matches, so that the range built below does not run past the end for
        // a limit of 10.
        const std::size_t listed = std::min<std::size_t>(limit, 3);
        EXPECT_EQ(limited.matched, 3) << limit;
        EXPECT_EQ(limited.total, whole.total) << limit;
        // Compares whole rows, so a limit that cut players or items instead of fights would fail
        // here.
        EXPECT_EQ(limited.fights, std::vector<FoundFight>(whole.fights.begin(), whole.fights.begin() + static_cast<std::ptrdiff_t>(listed)))
            << limit;
    }
    // The limit applies after the session's filter.
    const FightSearch friday = store.search_fights("tallyra", h.friday, 1);
    // Two of Tallyra's three fights are Friday's. Had the limit been applied first, it would have
    // kept only Saturday's tavern and left nothing.
    EXPECT_EQ(friday.matched, 2);
    EXPECT_EQ(ids_of(friday), std::vector<std::int64_t>{h.arena});
}

// Fights that ended at the same moment (two game clients, one evening) are listed newest id first,
// past a limit as without one.
TEST(SearchFights, FightsEndedTogetherAreListedInOneOrderWithOrWithoutALimit) {
    Store store(":memory:");
    const auto session = store.start_session("Vendredi");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        // The first three end together and the fourth a minute earlier. The fourth is stored last,
        // so sorting by id alone would wrongly put it first.
        auto record = test::fight(i < 3 ? T : T - 60, {test::player(5300000002, "Éléonore", 50)});
        // The client's name is the one thing that sets the first three records apart.
        record.source_client = "pc-" + std::to_string(i);
        ids.push_back(*store.add_fight(record, session));
    }
    const FightSearch whole = store.search_fights("eleonore");
    ASSERT_EQ(ids_of(whole), (std::vector<std::int64_t>{ids[2], ids[1], ids[0], ids[3]}));
    for (std::size_t limit = 0; limit <= 4; ++limit) {
        // All four fights belong to the one session, so both scopes must give the same rows in the
        // same order.
        for (const std::optional<std::int64_t> scope : {std::optional<std::int64_t>(), std::optional<std::int64_t>(session)}) {
            const FightSearch limited = store.search_fights("eleonore", scope, limit);
            EXPECT_EQ(limited.matched, 4) << limit;
            EXPECT_EQ(limited.fights, std::vector<FoundFight>(whole.fights.begin(), whole.fights.begin() + static_cast<std::ptrdiff_t>(limit)))
                << limit;
        }
    }
}

// The steps build on one another: each one runs on the database the earlier ones left, so their
// order matters. The deletion, for instance, removes the fight whose map was named just before,
// and "cania" then finds nothing.
TEST(SearchFights, TermsFollowWritesOfAnotherConnection) {
    test::TempDir dir;
    const std::string path = dir.file("tallywick.db");
    Store store(path);
    const History h = fill(store);
    auto other = test::open_raw(path);
    struct Step {
        const char* what;
        std::string sql;  // written by the other connection; empty: by the store itself
        std::vector<std::pair<const char*, std::vector<std::int64_t>>> searches;
        // Expected after the step's write: it drops to 3 with the deleted fight, and a new fighter
        // does not change it.
        std::int64_t total;
    } steps[] = {
        {"an item named later", "INSERT INTO item (gid, name_fr) VALUES (104, 'Œuf de Dragoeuf')",
         {{"oeuf", {h.alone}}, {"dragoeuf bravo", {h.alone}}}, 4},
        {"an item renamed", "UPDATE item SET name_fr = 'Bonnet du Bouftou', name_en = NULL WHERE gid = 101",
         {{"coiffe", {}}, {"gobball", {h.taverne}}, {"bonnet", {h.arena, h.plaine}}}, 4},
        {"a fighter renamed", "UPDATE fighter SET name = 'Bravissimo' WHERE name = 'Bravo'",
         {{"bravo", {}}, {"bravissimo", {h.alone}}}, 4},
        {"a map named", "UPDATE map SET sub_area_name = 'Champs de Cania', pos_x = 0, pos_y = 0 WHERE id = 1001",
         {{"cania eleonore", {h.plaine}}, {"[3,-5]", {}}}, 4},
        {"a fight deleted", "DELETE FROM fight WHERE id = " + std::to_string(h.plaine),
         {{"eleonore", {h.taverne}}, {"cania", {}}}, 3},
        {"a fighter added", "INSERT INTO fighter (fight_id, fighter_id, name, is_player) VALUES (" +
                                std::to_string(h.arena) + ", 5300000009, 'Zoé', 1)",
         {{"zoe", {h.arena}}}, 3},
    };
    for (const auto& step : steps) {
        // Searched before the write too, so that the terms were gathered and must be gathered again.
        for (const auto& [words, found] : step.searches) store.search_fights(words);
        other.exec(step.sql.c_str());
        for (const auto& [words, found] : step.searches) {
            const FightSearch result = store.search_fights(words);
            EXPECT_EQ(ids_of(result), found) << step.what << ": " << words;
            EXPECT_EQ(result.total, step.total) << step.what << ": " << words;
        }
    }
    // And the store's own writes.
    EXPECT_EQ(ids_of(store.search_fights("rubis")), std::vector<std::int64_t>{});
    // OEUF already has the name the other connection gave it, so this replaces a name. The empty
    // search just above makes sure the old terms were in use.
    store.upsert_items({{OEUF, "Rubis", nullopt, 1, nullopt, nullopt}});
    EXPECT_EQ(ids_of(store.search_fights("rubis")), std::vector<std::int64_t>{h.alone});
}

}  // namespace
}  // namespace tallywick::storage
