/*
 * Checks how the user's own character is told apart from clients, flow by flow, and how the answer
 * is stored. The tests of infer() are pure: flow() builds appearances and the decision is
 * compared. Those of apply_inference() fill a store with fights, run the inference and read the
 * roles back through roles_of(). One long test replays the same steps on two files to show that
 * running counts and a full recount agree. The last group covers the store's own rules for writing
 * roles, where a manual answer outranks an inferred one.
 */
#include "tallywick/storage/roles.h"

#include <gtest/gtest.h>

#include <functional>

#include "sample_fights.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage::roles {
namespace {

using test::fight;
using test::player;
using Names = std::vector<std::string>;

// One flow's fights, each a list of (name, level) present; level 0 means no level.
std::vector<Appearance> flow(const std::string& label,
                             std::vector<std::vector<std::pair<std::string, std::int64_t>>> fights,
                             std::int64_t first_fight_id = 1) {
    std::vector<Appearance> out;
    // Fights are numbered upwards from first_fight_id. A test that joins two flows passes a
    // different start, so that their fights don't share ids.
    std::int64_t id = first_fight_id;
    for (const auto& names : fights) {
        for (const auto& [name, level] : names) {
            // A missing level is passed on as empty, not as 0, so the cases can cover fighters
            // whose level is unknown.
            out.push_back({label, id, name, level > 0 ? std::optional<std::int64_t>(level) : std::nullopt});
        }
        ++id;
    }
    return out;
}

// Below three fights nothing is decided. From three on, the characters present in every fight are
// the candidates; a single one is chosen, as "alone" if nobody else was seen and as "rotation" if
// others came and went. With several, or with everybody when no one is constant, the highest level
// wins and equal or unknown levels leave it "tied". In "rotation" A is chosen at level 10 over B
// at 150, because presence comes before level.
TEST(Infer, DecidesEachFlowByPresenceThenLevel) {
    struct Case {
        const char* name;
        std::vector<Appearance> appearances;
        std::int64_t fights;
        // Best first: higher level, then name by code point, which puts "Zed" before "alpha" and
        // "émile" last. The list is filled even when nobody is chosen.
        Names candidates;
        // Empty when the flow stays undecided.
        std::optional<std::string> chosen;
        const char* reason;
    } cases[] = {
        {"two fights, one character",
         flow("f", {{{"A", 200}}, {{"A", 200}}}),
         2,
         {"A"},
         std::nullopt,
         "too-few-fights"},
        {"two fights, ranked by level",
         flow("f", {{{"B", 50}, {"A", 40}}, {{"C", 60}}}),
         2,
         {"C", "B", "A"},
         std::nullopt,
         "too-few-fights"},
        {"alone", flow("f", {{{"A", 0}}, {{"A", 0}}, {{"A", 0}}}), 3, {"A"}, "A", "alone"},
        {"rotation",
         flow("f", {{{"A", 10}, {"B", 150}}, {{"A", 10}, {"C", 199}}, {{"A", 10}}}),
         3,
         {"A"},
         "A",
         "rotation"},
        {"two always, levels differ",
         flow("f", {{{"B", 50}, {"A", 200}}, {{"B", 50}, {"A", 200}}, {{"A", 199}, {"B", 0}}}),
         3,
         {"A", "B"},
         "A",
         "level"},
        {"two always, equal levels",
         flow("f", {{{"B", 80}, {"A", 80}}, {{"B", 80}, {"A", 80}}, {{"B", 80}, {"A", 80}}}),
         3,
         {"A", "B"},
         std::nullopt,
         "tied"},
        {"two always, no levels",
         flow("f", {{{"B", 0}, {"A", 0}}, {{"B", 0}, {"A", 0}}, {{"B", 0}, {"A", 0}}}),
         3,
         {"A", "B"},
         std::nullopt,
         "tied"},
        {"nobody always, one highest",
         flow("f", {{{"A", 200}, {"B", 50}}, {{"B", 50}, {"C", 60}}, {{"C", 60}, {"A", 200}}}),
         3,
         {"A", "C", "B"},
         "A",
         "level"},
        {"nobody always, top tied",
         flow("f", {{{"A", 90}, {"B", 90}}, {{"B", 90}, {"C", 10}}, {{"C", 10}, {"A", 90}}}),
         3,
         {"A", "B", "C"},
         std::nullopt,
         "tied"},
        {"code-point order",
         flow("f", {{{"émile", 0}, {"alpha", 0}, {"Zed", 0}},
                    {{"émile", 0}, {"alpha", 0}, {"Zed", 0}},
                    {{"émile", 0}, {"alpha", 0}, {"Zed", 0}}}),
         3,
         {"Zed", "alpha", "émile"},
         std::nullopt,
         "tied"},
        {"one fight counted once",
         flow("f", {{{"A", 200}, {"A", 200}}, {{"A", 200}}}),
         2,
         {"A"},
         std::nullopt,
         "too-few-fights"},
    };
    // In the last case A appears three times but in two fights, so it must still be
    // "too-few-fights": the inference counts fights, not rows.
    for (const auto& c : cases) {
        const auto decisions = infer(c.appearances);
        // An ASSERT, because the lookup below would throw if the flow were missing.
        ASSERT_EQ(decisions.size(), 1u) << c.name;
        const Inference& d = decisions.at("f");
        EXPECT_EQ(d.flow_label, "f") << c.name;
        EXPECT_EQ(d.fights, c.fights) << c.name;
        EXPECT_EQ(d.candidates, c.candidates) << c.name;
        EXPECT_EQ(d.chosen, c.chosen) << c.name;
        EXPECT_EQ(to_string(d.reason), c.reason) << c.name;
        // Ambiguous means exactly that no one was chosen, whether from too few fights or from a
        // tie.
        EXPECT_EQ(d.ambiguous(), !c.chosen) << c.name;
    }
}

// Each flow is judged on its own fights. In the second, A has level 200 but is there once in
// three, so B at level 100 wins by being constant. The empty label is a flow like the others.
TEST(Infer, FlowsAreDecidedApart) {
    auto appearances = flow("a", {{{"A", 200}, {"X", 1}}, {{"A", 200}}, {{"A", 200}}});
    // Starts at fight 10 to stay clear of fights 1 to 3 of flow "a".
    for (auto& a : flow("", {{{"B", 100}}, {{"B", 100}, {"A", 200}}, {{"B", 100}}}, 10))
        appearances.push_back(a);
    const auto decisions = infer(appearances);
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions.at("a").chosen, "A");
    EXPECT_EQ(decisions.at("").chosen, "B");  // a character of another flow is not "self" here
    // No appearances give an empty map, not an undecided entry.
    EXPECT_TRUE(infer({}).empty());
}

// A store holding the fights of one flow: each fight a list of (name, level).
void record(Store& store, const std::string& flow_label, const std::vector<Names>& fights,
            double start = 1000) {
    // Fights are 60 seconds apart from `start`. Tests that record a second flow begin it at 9000,
    // well after the first.
    double t = start;
    for (const auto& names : fights) {
        std::vector<recognition::FighterResult> fighters;
        std::int64_t id = 1;
        // Leveller gets level 200 and everyone else 50, so a tie in presence goes to Leveller,
        // while two other constant characters would stay tied.
        for (const auto& name : names) fighters.push_back(player(id++, name, name == "Leveller" ? 200 : 50));
        fighters.push_back(test::monster(-1, static_cast<std::int64_t>(t)));  // every fight distinct
        store.add_fight(fight(t, fighters, "pc-1", flow_label));
        t += 60;
    }
}

// Flattens each record to text such as "self/inferred", so that a whole store can be compared with
// one map. The update time is left out because it differs from run to run.
std::map<std::string, std::string> roles_of(Store& store) {
    std::map<std::string, std::string> out;
    for (const auto& [name, role] : store.character_roles()) {
        out[name] = std::string(to_string(role.role)) + "/" + std::string(to_string(role.source));
    }
    return out;
}

// value() throws on a text that names no source, so a typing mistake in a test table can't pass as
// a real one.
RoleSource role_source(std::string_view text) { return common::from_text(ROLE_SOURCES, text).value(); }

// On f1 Leveller is in all three fights and becomes self, and the two who came and went become
// clients. On f2 Stranger is constant too, but over two fights, and must not show up in the roles.
TEST(ApplyInference, RecordsSelfAndClientsOfDecidedFlowsOnly) {
    Store store(":memory:");
    record(store, "f1", {{"Leveller", "Client"}, {"Leveller"}, {"Leveller", "Other"}});
    record(store, "f2", {{"Stranger", "Client"}, {"Stranger"}}, 9000);  // undecided: writes nothing
    const auto decisions = apply_inference(store);
    EXPECT_EQ(decisions.at("f1").chosen, "Leveller");
    EXPECT_EQ(to_string(decisions.at("f2").reason), "too-few-fights");
    EXPECT_EQ(roles_of(store), (std::map<std::string, std::string>{{"Client", "client/inferred"},
                                                                   {"Leveller", "self/inferred"},
                                                                   {"Other", "client/inferred"}}));
    // Running again writes nothing: the roles did not change, so neither do their times.
    const auto before = store.character_roles();
    // Same fights, same decisions: this run must leave the rows alone, which the unchanged update
    // times show.
    apply_inference(store);
    const auto after = store.character_roles();
    // Checked first so that the lookups in the loop below find every name in `before`.
    ASSERT_EQ(after.size(), 3u);
    for (const auto& [name, role] : after) EXPECT_EQ(role.updated_at, before.at(name).updated_at) << name;
}

// The user's answers contradict what the flow suggests: Leveller and Second are both constant and
// Leveller has the higher level, yet Leveller stays client and Second stays self. Client, who has
// no manual answer, is still filled in.
TEST(ApplyInference, ManualAnswersStayAndCountAsLocal) {
    Store store(":memory:");
    store.set_character_role("Leveller", storage::Role::client);  // the user says otherwise: kept
    store.set_character_role("Second", storage::Role::self);      // a second account of the user's
    record(store, "f1", {{"Leveller", "Second", "Client"}, {"Leveller", "Second"}, {"Leveller", "Second"}});
    apply_inference(store);
    EXPECT_EQ(roles_of(store),
              (std::map<std::string, std::string>{
                  {"Client", "client/inferred"}, {"Leveller", "client/manual"}, {"Second", "self/manual"}}));
}

// Leveller is the self of f1 and a passing guest on f2. Judged by f2 alone that would make a
// client, so the choices of all flows have to be known before clients are written.
TEST(ApplyInference, ChosenOnOneFlowIsNoClientOnAnother) {
    Store store(":memory:");
    record(store, "f1", {{"Leveller"}, {"Leveller"}, {"Leveller"}});
    // On the second flow "Main" is always there; "Leveller" comes and goes.
    record(store, "f2", {{"Main", "Leveller"}, {"Main"}, {"Main", "Buddy"}}, 9000);
    apply_inference(store);
    EXPECT_EQ(roles_of(store),
              (std::map<std::string, std::string>{
                  {"Buddy", "client/inferred"}, {"Leveller", "self/inferred"}, {"Main", "self/inferred"}}));
}

// After a reconnection the new flow starts with Client alone in its fights, which would look like
// a self. The minimum of three fights holds the decision back, and until then the roles from the
// earlier flow stand.
TEST(ApplyInference, ReconnectedClientKeepsEarlierRolesUntilDecided) {
    Store store(":memory:");
    record(store, "10.0.0.2:50000", {{"Leveller", "Client"}, {"Leveller"}, {"Leveller"}});
    apply_inference(store);
    const auto before = roles_of(store);
    record(store, "10.0.0.2:50001", {{"Client"}, {"Client"}}, 9000);  // reconnected, two fights so far
    apply_inference(store);
    EXPECT_EQ(roles_of(store), before);
}

// An inferred self is not taken back just because no flow chooses it any more. It turns into a
// client once a decided flow shows it beside another self, as f2 does here with Main.
TEST(ApplyInference, FormerSelfTurnsClientOnlyWhenSeenOnADecidedFlow) {
    Store store(":memory:");
    // The source is given explicitly because the default is manual, which the inference would not
    // be allowed to change.
    store.set_character_role("Old", storage::Role::self, storage::RoleSource::inferred);
    record(store, "f1", {{"Leveller"}, {"Leveller"}, {"Leveller"}});
    apply_inference(store);
    EXPECT_EQ(roles_of(store).at("Old"),
              "self/inferred");  // no longer chosen, but not seen as a client either
    // Old is in one fight of three and Main in all of them, so the flow is decided and Old is a
    // guest on it.
    record(store, "f2", {{"Main", "Old"}, {"Main"}, {"Main"}}, 9000);
    apply_inference(store);
    EXPECT_EQ(roles_of(store).at("Old"), "client/inferred");
}

// An empty name and a missing one are both skipped, and so is the monster. Of four fighters per
// fight one appearance is left, which is why the reason is "alone" and not "rotation".
TEST(ApplyInference, UnnamedFightersTakeNoPart) {
    Store store(":memory:");
    for (int i = 0; i < 3; ++i) {
        auto unnamed = player(2, "", 50);
        auto nameless = player(3, "", 50);
        // player() sets a name, so it has to be cleared to get a fighter without one.
        nameless.name.reset();
        store.add_fight(
            fight(1000 + i * 60, {player(1, "Leveller", 200), unnamed, nameless, test::monster(-1, i)}));
    }
    const auto appearances = store.player_appearances();
    ASSERT_EQ(appearances.size(), 3u);
    for (const auto& a : appearances) EXPECT_EQ(a.name, "Leveller");
    EXPECT_EQ(to_string(apply_inference(store).at("192.168.1.10:50000").reason), "alone");
}

// The inference after each stored fight works from counts kept up to date by the writes; it must
// decide and record exactly what an inference over the whole history decides and records. Each
// evening runs on two files: one store stays open and infers after every step, the other is opened
// afresh before each inference, so it counts everything from the rows.
TEST(ApplyInference, CountedAsStoredGivesTheRolesOfAFullInference) {
    using Step = std::function<void(Store&, const std::string& path)>;
    // A fight on a flow: names with their levels; every fight distinct by its time.
    auto fought = [](const std::string& flow_label, double t, std::vector<std::pair<std::string, std::int64_t>> names) {
        // Captures by copy, here and in the other step makers: the step is stored in a table and
        // run long after the maker's arguments are gone.
        return Step([=](Store& store, const std::string&) {
            std::vector<recognition::FighterResult> fighters;
            std::int64_t id = 1;
            for (const auto& [name, level] : names) fighters.push_back(player(id++, name, level));
            fighters.push_back(test::monster(-1, static_cast<std::int64_t>(t)));
            store.add_fight(fight(t, fighters, "pc-1", flow_label));
        });
    };
    // Written without a source, so it counts as a manual answer that later inferences must leave
    // alone.
    auto answered = [](const std::string& name, const std::string& role) {
        return Step([=](Store& store, const std::string&) { store.set_character_role(name, parse_role(role)); });
    };
    // Finds a fight by its time, as the step is run once on each of two files and must not rely on
    // a fixed id. The times are whole numbers stored as given, so comparing doubles with == is
    // exact here.
    auto fight_at = [](Store& store, double t) {
        for (const auto& f : store.stored_fights()) {
            if (f.ended_at == t) return f.id;
        }
        // Marks the test as failed but does not leave it, so a value still has to be returned
        // below.
        ADD_FAILURE() << "no fight at " << t;
        return std::int64_t{0};
    };
    // Deleting can undo a decision, which counts that merely grow would miss. With Main at 50, 50,
    // 50 and 90 against Friend at 50, removing the fight at 400 must bring the tie back, so the
    // highest level has to be able to fall.
    auto deleted = [fight_at](double t) {
        return Step([=](Store& store, const std::string&) { store.delete_fights({fight_at(store, t)}); });
    };
    // Decodes a fight again under another name and replaces it in place, which takes one name out
    // of the counts and adds another. Renaming Alpha to Leveller at 100 puts Leveller in that
    // fight twice, and it must still count as one.
    auto renamed = [fight_at](double t, std::string from, std::string to) {
        return Step([=](Store& store, const std::string&) {
            const std::int64_t id = fight_at(store, t);
            // The detail is copied out before the replacement, since the new record is built from
            // it.
            const auto detail = *store.fight_detail(id);
            // Keeps the time and flow label, so that the fight stays on its flow and fight_at()
            // can find it again for the next rename.
            recognition::FightRecord again = fight(t, {}, "pc-1", detail.flow_label.value_or(""));
            std::int64_t n = 1;
            for (const auto& x : detail.fighters) {
                // Takes over the players alone, numbered from 1 as in `fought`. A missing name
                // becomes empty and a missing level 0.
                if (x.is_player) again.fighters.push_back(player(n++, x.name == from ? to : x.name.value_or(""), x.level.value_or(0)));
            }
            // Adds the same monster that `fought` gave this time, so the names are what changes.
            again.fighters.push_back(test::monster(-1, static_cast<std::int64_t>(t)));
            store.replace_fight(id, again);
        });
    };
    // Runs a step through a second Store on the same file. The store that stays open does not see
    // the write as its own, so this checks that it notices and doesn't decide from outdated
    // counts.
    auto elsewhere = [](Step step) {
        return Step([=](Store&, const std::string& path) {
            Store other(path);
            step(other, path);
        });
    };
    struct Evening {
        const char* name;
        // The steps run in order and the roles pile up on the way, so a step is judged together
        // with all that came before it. In "a flow falls back below three fights" the two
        // deletions leave one fight and the next makes two: the flow is undecided again, whatever
        // was recorded earlier.
        std::vector<Step> steps;
    } evenings[] = {
        {"clients come and go",
         {fought("f", 100, {{"Leveller", 200}, {"Alpha", 40}}), fought("f", 200, {{"Leveller", 200}}),
          fought("f", 300, {{"Leveller", 200}, {"Beta", 30}}), fought("f", 400, {{"Leveller", 200}, {"Alpha", 41}}),
          fought("f", 500, {{"Leveller", 201}, {"Gamma", 20}})}},
        {"one client all evening, then a tie broken by a level",
         {fought("f", 100, {{"Main", 50}, {"Friend", 50}}), fought("f", 200, {{"Main", 50}, {"Friend", 50}}),
          fought("f", 300, {{"Main", 50}, {"Friend", 50}}), fought("f", 400, {{"Main", 51}, {"Friend", 50}})}},
        {"the fight that broke a tie removed",
         {fought("f", 100, {{"Main", 50}, {"Friend", 50}}), fought("f", 200, {{"Main", 50}, {"Friend", 50}}),
          fought("f", 300, {{"Main", 50}, {"Friend", 50}}), fought("f", 400, {{"Main", 90}, {"Friend", 50}}),
          deleted(400), fought("f", 500, {{"Main", 50}, {"Friend", 50}, {"Third", 10}})}},
        {"a flow falls back below three fights",
         {fought("f", 100, {{"Leveller", 200}, {"Alpha", 40}}), fought("f", 200, {{"Leveller", 200}}),
          fought("f", 300, {{"Leveller", 200}, {"Beta", 30}}), deleted(200), deleted(300),
          fought("f", 400, {{"Leveller", 200}, {"Beta", 30}})}},
        {"manual answers stay whatever the flows say",
         {answered("Leveller", "client"), fought("f", 100, {{"Leveller", 200}, {"Second", 180}, {"Alpha", 10}}),
          fought("f", 200, {{"Leveller", 200}, {"Second", 180}}), fought("f", 300, {{"Leveller", 200}, {"Second", 180}}),
          answered("Second", "self"), fought("f", 400, {{"Leveller", 200}, {"Second", 180}, {"Beta", 12}}),
          answered("Alpha", "self"), fought("g", 500, {{"Alpha", 11}}), fought("g", 600, {{"Alpha", 11}}),
          fought("g", 700, {{"Alpha", 11}, {"Leveller", 200}})}},
        {"a reconnection and a character on two flows",
         {fought("10.0.0.2:50000", 100, {{"Leveller", 200}, {"Client", 40}}),
          fought("10.0.0.2:50000", 200, {{"Leveller", 200}}), fought("10.0.0.2:50000", 300, {{"Leveller", 200}}),
          fought("10.0.0.2:50001", 400, {{"Client", 40}}), fought("10.0.0.2:50001", 500, {{"Client", 41}}),
          fought("10.0.0.2:50001", 600, {{"Client", 41}, {"Leveller", 200}}),
          fought("10.0.0.3:50002", 700, {{"Main", 150}, {"Leveller", 200}}),
          fought("10.0.0.3:50002", 800, {{"Main", 150}}), fought("10.0.0.3:50002", 900, {{"Main", 150}})}},
        {"fights re-decoded with another name",
         {fought("f", 100, {{"Leveller", 200}, {"Alpha", 40}}), fought("f", 200, {{"Leveller", 200}, {"Alpha", 40}}),
          fought("f", 300, {{"Leveller", 200}}), renamed(300, "Leveller", "Lev"), renamed(300, "Lev", "Leveller"),
          renamed(100, "Alpha", "Leveller")}},
        {"written by another connection",
         {fought("f", 100, {{"Leveller", 200}, {"Alpha", 40}}), fought("f", 200, {{"Leveller", 200}}),
          elsewhere(fought("f", 300, {{"Leveller", 200}, {"Beta", 30}})), fought("f", 400, {{"Leveller", 200}}),
          elsewhere(deleted(100)), elsewhere(fought("f", 500, {{"Beta", 31}, {"Gamma", 5}})),
          elsewhere(answered("Gamma", "self")), fought("f", 600, {{"Leveller", 200}, {"Gamma", 5}})}},
    };
    auto roles_without_times = [](Store& store) { return roles_of(store); };
    for (const auto& evening : evenings) {
        test::TempDir dir;
        const std::string kept_path = dir.file("kept.db"), fresh_path = dir.file("fresh.db");
        // Lives for the whole evening, outside the step loop, so that its counts are carried from
        // step to step.
        Store kept(kept_path);
        for (std::size_t i = 0; i < evening.steps.size(); ++i) {
            // The same step goes to both files, and both infer after it. Skipping an inference on
            // one side would let the recorded roles drift apart, as they depend on earlier runs.
            evening.steps[i](kept, kept_path);
            const auto decided = apply_inference(kept);
            std::map<std::string, Inference> expected;
            {
                // Opened anew for each step and closed at the end of the block, so no count can
                // survive from the step before.
                Store fresh(fresh_path);
                evening.steps[i](fresh, fresh_path);
                expected = apply_inference(fresh);
                EXPECT_EQ(roles_without_times(kept), roles_without_times(fresh)) << evening.name << ", step " << i;
                // A third check against the pure function over all stored appearances, so an error
                // shared by both stores would still be found.
                EXPECT_EQ(decided, infer(fresh.player_appearances())) << evening.name << ", step " << i;
            }
            EXPECT_EQ(decided, expected) << evening.name << ", step " << i;
        }
    }
}

// An inferred role gives way to any later write; a manual one gives way only to another manual
// one. The cases take the first and second write in turn and show which of them remains.
TEST(CharacterRoles, ManualAnswersAreNeverOverwrittenByInference) {
    struct Case {
        const char* first_role;
        const char* first_source;
        const char* second_role;
        const char* second_source;
        const char* stored;
    } cases[] = {
        {"self", "manual", "client", "inferred", "self/manual"},
        {"client", "inferred", "self", "inferred", "self/inferred"},
        {"client", "inferred", "self", "manual", "self/manual"},
        {"self", "manual", "client", "manual", "client/manual"},
    };
    for (const auto& c : cases) {
        // A new store for each case, because a manual answer left from the case before would block
        // an inferred write.
        Store store(":memory:");
        store.set_character_role("Mirlaine", parse_role(c.first_role), role_source(c.first_source));
        store.set_character_role("Mirlaine", parse_role(c.second_role), role_source(c.second_source));
        EXPECT_EQ(roles_of(store), (std::map<std::string, std::string>{{"Mirlaine", c.stored}}));
    }
}

// The refusal comes from parse_role(), before the store is called, so no role is stored.
TEST(CharacterRoles, UnknownRoleIsRefused) {
    Store store(":memory:");
    try {
        store.set_character_role("Mirlaine", parse_role("boss"));
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown role 'boss'");
    }
    EXPECT_TRUE(store.character_roles().empty());
    store.set_character_role("Mirlaine", storage::Role::self);
    const RoleRecord role = store.character_roles().at("Mirlaine");
    // Without a source argument the role is recorded as the user's own answer.
    EXPECT_EQ(to_string(role.source), "manual");
    // A rough lower bound in Unix seconds, enough to catch a time left at zero without depending
    // on the clock's exact value.
    EXPECT_GT(role.updated_at, 1.6e9);
}

// The inference's writes in one commit: the same per-name rule as one write at a time, nothing written
// when a role is unknown, and the names before a database error kept.
TEST(CharacterRoles, SeveralInOneCommit) {
    // On disk, because the trigger below is created through a second connection to the same file.
    test::TempDir dir;
    const std::string path = dir.file("roles.db");
    Store store(path);
    store.set_character_role("Mirlaine", storage::Role::client);  // manual: an inferred write leaves it
    store.set_character_roles({{"Mirlaine", storage::Role::self}, {"Tallyra", storage::Role::self}, {"Alpha", storage::Role::client}}, storage::RoleSource::inferred);
    EXPECT_EQ(roles_of(store), (std::map<std::string, std::string>{
                                   {"Alpha", "client/inferred"}, {"Mirlaine", "client/manual"}, {"Tallyra", "self/inferred"}}));

    // parse_role() throws while the list is still being built, so the call is not reached and
    // Beta, valid in itself, is not written either.
    EXPECT_THROW(store.set_character_roles({{"Beta", storage::Role::client}, {"Gamma", parse_role("boss")}}, storage::RoleSource::inferred), std::invalid_argument);
    EXPECT_EQ(store.character_roles().count("Beta"), 0u);

    // A refusal by the database in the middle of the list.
    test::open_raw(path).exec(
        "CREATE TRIGGER refuse_broken BEFORE INSERT ON character_role WHEN NEW.name = 'Broken'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Beta is written, the trigger refuses Broken, and Delta is not reached. RAISE(ABORT) undoes
    // the failing statement and leaves the surrounding transaction open, so the store itself has
    // to end it and keep Beta before passing the error on.
    EXPECT_THROW(store.set_character_roles({{"Beta", storage::Role::client}, {"Broken", storage::Role::client}, {"Delta", storage::Role::client}}, storage::RoleSource::inferred),
                 SqliteError);
    const auto stored = store.character_roles();
    EXPECT_EQ(stored.count("Beta"), 1u);
    EXPECT_EQ(stored.count("Broken"), 0u);
    EXPECT_EQ(stored.count("Delta"), 0u);
    // And the store goes on: no transaction was left open.
    store.set_character_role("Delta", storage::Role::client);
    // The trigger is still there but refuses the name Broken alone, so Delta can be stored now.
    EXPECT_EQ(store.character_roles().count("Delta"), 1u);
}

}  // namespace
}  // namespace tallywick::storage::roles
