/*
 * Checks how the store turns recorded fights, character roles, deals and exclusions into a bill
 * per client, for one session or over all of them. The cases write through the store's public
 * calls, then read back with ledger() or pending() and compare names, quantities, fees and flags.
 * A self role has to be recorded before anyone is billed, so nearly every case sets that first.
 * Most stores live in memory and start empty for each test or table row; the one case that
 * inspects stored columns uses a database file instead.
 */
#include <gtest/gtest.h>

#include <functional>

#include "evening.h"
#include "sample_fights.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::storage {
namespace {

using test::fight;
using test::player;
using Names = std::vector<std::string>;

// Common base time for the fights. Cases that need a second fight add 10 or 100 to it, so the two
// never share a time.
constexpr double T = 1700000000.0;

Names names_of(const std::vector<ClientRecord>& clients) {
    Names out;
    for (const auto& c : clients) out.push_back(c.name);
    return out;
}

// Returns a reference into the ledger passed in, so that ledger must be a named object that
// outlives the result; a temporary would leave it dangling. A missing name throws, which fails the
// test with the name in the message.
const ClientRecord& client(const LedgerRecord& ledger, const std::string& name) {
    for (const auto& c : ledger.clients)
        if (c.name == name) return c;
    throw std::runtime_error("no client " + name);
}

// Cuts each line down to (gid, quantity) and keeps the ledger's order, so comparisons also check
// sorting. Expectations write decltype(lines({})) to name this return type; that call is never
// evaluated.
std::vector<std::pair<std::int64_t, std::int64_t>> lines(const std::vector<ItemLine>& items) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& i : items) out.emplace_back(i.gid, i.quantity);
    return out;
}

// Member order matters: session is initialised by calling store, so store has to be declared
// first. No role is set here, which lets a test choose between calling with_self() and checking
// the state without a self.
struct Fixture : testing::Test {
    Store store{":memory:"};
    std::int64_t session = store.start_session("s");
    void with_self() { store.set_character_role("Tallyra", storage::Role::self); }
    void fight_with(std::vector<recognition::FighterResult> clients, double at = T) {
        // Tallyra goes in front of the given fighters with one item 77 of her own. Once she is
        // self that item must not turn up in any client's lines, so expected totals leave it out.
        clients.insert(clients.begin(), player(5300000001, "Tallyra", 200, 0, {{77, 1}}));
        store.add_fight(fight(at, std::move(clients)), session);
    }
};

using Ledger = Fixture;

TEST_F(Ledger, TheEveningPerSessionAndOverAllSessions) {
    Store s(":memory:");
    const auto e = test::fill_evening(s);

    const LedgerRecord first = s.ledger(e.first);
    EXPECT_EQ(first.session_id, e.first);
    EXPECT_EQ(first.self, Names{"Tallyra"});
    EXPECT_TRUE(first.roles_known);
    EXPECT_TRUE(first.roles_confirmed);
    // Bravo comes last because his deal is settled; the two open clients stand before him.
    EXPECT_EQ(names_of(first.clients), (Names{"Alpha", "Charlie", "Bravo"}));
    const auto& alpha = client(first, "Alpha");
    EXPECT_TRUE(alpha.named);
    EXPECT_EQ(alpha.level, 51);
    EXPECT_EQ(alpha.fights, 2);
    EXPECT_EQ(alpha.kamas_looted, 150);
    EXPECT_EQ(to_string(alpha.kind), "both");
    EXPECT_EQ(alpha.fee_kamas, 5000);
    EXPECT_FALSE(alpha.settled);
    EXPECT_EQ(alpha.note, "paid half");
    // Equal quantities: by name, and "Bave..." sorts before "Plume...".
    ASSERT_EQ(alpha.items.size(), 2u);
    EXPECT_EQ(alpha.items[0], (ItemLine{test::BAVE, 3, "Bave \"fraîche\"", std::nullopt, true}));
    EXPECT_EQ(alpha.items[1], (ItemLine{test::PLUME, 3, "Plume; d'Arakne", "https://img/1001.png", true}));
    const auto& bravo = client(first, "Bravo");
    EXPECT_TRUE(bravo.settled);
    EXPECT_TRUE(bravo.settled_at);
    EXPECT_EQ(lines(bravo.items), (decltype(lines({})){{test::PLUME, 1}}));
    // Kept items are listed apart from owed ones, and both counters add up quantities rather than
    // lines: one PLUME gives items_owed 1, a single DOFUS line of 2 gives items_kept 2.
    EXPECT_EQ(lines(bravo.kept), (decltype(lines({})){{test::DOFUS, 2}}));
    EXPECT_EQ(bravo.items_owed, 1);
    EXPECT_EQ(bravo.items_kept, 2);
    EXPECT_EQ(client(first, "Charlie").level, 0);
    // Three clients, two of them open. Bravo's one settled item accounts for the step from 11 to
    // 10.
    EXPECT_EQ(first.totals, (LedgerTotals{3, 2, 11, 10, 5000, 5000}));

    const LedgerRecord all = s.ledger();
    EXPECT_FALSE(all.session_id);
    EXPECT_EQ(names_of(all.clients), (Names{"Alpha", "Charlie", "Bravo"}));
    // With no session given, quantities are summed over both evenings. The second adds one LAINE
    // for Alpha, which is also why the two item totals below rise by one, from 11 and 10 to 12 and
    // 11.
    EXPECT_EQ(lines(client(all, "Alpha").items),
              (decltype(lines({})){{test::BAVE, 3}, {test::PLUME, 3}, {test::LAINE, 1}}));
    EXPECT_EQ(client(all, "Alpha").level, 52);
    EXPECT_EQ(client(all, "Bravo").fights, 2);
    // Bravo's only deal in scope is settled; fighting again without a deal does not reopen it.
    EXPECT_TRUE(client(all, "Bravo").settled);
    EXPECT_EQ(all.totals, (LedgerTotals{3, 2, 12, 11, 5000, 5000}));
}

// Unlike the ledger over all sessions, pending() does not fold a client into one row: Alpha
// appears once for each session in which something is still open.
TEST_F(Ledger, PendingListsWhatIsStillOwedSessionBySession) {
    Store s(":memory:");
    const auto e = test::fill_evening(s);
    const auto pending = s.pending();
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& p : pending) got.emplace_back(p.session_id, p.name);
    // Bravo has settled the first evening and owes nothing for the second.
    EXPECT_EQ(got, (decltype(got){{e.first, "Alpha"}, {e.first, "Charlie"}, {e.second, "Alpha"}}));
    EXPECT_EQ(pending[0].session_name, "Vendredi");
    EXPECT_EQ(pending[0].fee_kamas, 5000);
    EXPECT_EQ(pending[2].session_name, "Samedi");
    EXPECT_EQ(pending[2].items_owed, 1);
    EXPECT_EQ(pending[2].fee_kamas, 0);  // the fee belongs to the first session
    EXPECT_LT(pending[0].started_at, pending[2].started_at + 1e-9);

    // Settling applies to one session and name. Alpha's row for the second evening goes, while the
    // rows of Alpha and Charlie for the first remain, hence 2.
    s.set_settled(e.second, "Alpha");
    EXPECT_EQ(s.pending().size(), 2u);
}

// Alpha has a fight, loot and even a client role, yet without a self there is no telling whose
// fights these are to bill. The result is an empty ledger with zero totals, and a client role
// alone does not make roles_known true.
TEST_F(Ledger, NobodyIsBilledWhileNoSelfIsKnown) {
    fight_with({player(5300000002, "Alpha", 50, 10, {{1, 5}})});
    store.set_character_role("Alpha", storage::Role::client, storage::RoleSource::inferred);
    const auto ledger = store.ledger(session);
    EXPECT_TRUE(ledger.clients.empty());
    EXPECT_FALSE(ledger.roles_known);
    EXPECT_FALSE(ledger.roles_confirmed);
    EXPECT_TRUE(ledger.self.empty());
    EXPECT_EQ(ledger.totals, LedgerTotals{});
    EXPECT_TRUE(store.pending().empty());
}

// An empty set of roles counts as unconfirmed, not as trivially confirmed, and a single inferred
// role is enough to withhold confirmation even when self was set by hand.
TEST_F(Ledger, RolesConfirmedOnlyWhenEveryRoleIsManual) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, RoleSource>> roles;  // name, source (role self for the first)
        bool confirmed;
    } cases[] = {
        {"none", {}, false},
        {"manual self", {{"Tallyra", RoleSource::manual}}, true},
        {"inferred self", {{"Tallyra", RoleSource::inferred}}, false},
        {"manual self, inferred client", {{"Tallyra", RoleSource::manual}, {"Alpha", RoleSource::inferred}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s(":memory:");
        for (std::size_t i = 0; i < c.roles.size(); ++i)
            s.set_character_role(c.roles[i].first, i == 0 ? storage::Role::self : storage::Role::client, c.roles[i].second);
        // No session or fight is added, so the flag has to come from the recorded roles alone.
        EXPECT_EQ(s.ledger().roles_confirmed, c.confirmed);
    }
}

TEST_F(Ledger, UnnamedPlayersAreBilledByFighterId) {
    with_self();
    auto nameless = player(5300000009, "", 30, 0, {{5, 2}});
    // Gives one fighter a null name while the next keeps an empty string. Both must end up under
    // "#" plus the fighter id.
    nameless.name.reset();
    auto empty_name = player(5300000008, "", 31, 0, {{6, 1}});  // an empty name is no name either
    fight_with({nameless, empty_name});
    fight_with({empty_name}, T + 10);
    const auto ledger = store.ledger(session);
    // Two owed each: by name.
    EXPECT_EQ(names_of(ledger.clients), (Names{"#5300000008", "#5300000009"}));
    EXPECT_FALSE(ledger.clients[0].named);
    EXPECT_FALSE(ledger.clients[1].named);
    EXPECT_EQ(ledger.clients[0].fights, 2);
    // One item in each of two fights makes 2 for the first client; the other gets 2 from a single
    // fight. The tie is what lets the names decide the order above.
    EXPECT_EQ(ledger.clients[0].items_owed, 2);
    EXPECT_EQ(ledger.clients[1].items_owed, 2);
}

// Exclusion belongs to the item, not to a session or client. It is set here after both fights are
// stored, so it has to act on drops already recorded.
TEST_F(Ledger, AnExcludedItemIsKeptInEverySessionUntilGivenBack) {
    with_self();
    fight_with({player(5300000002, "Alpha", 50, 0, {{5, 2}, {6, 1}})});
    const auto second = store.start_session("two");
    store.add_fight(fight(T + 100, {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 50, 0, {{5, 4}})}),
                    second);
    store.set_item_excluded(5);
    store.set_item_excluded(5);  // again: nothing changes
    EXPECT_EQ(store.item_exclusions(), (std::set<std::int64_t>{5}));
    // The three scopes are the first session, the second, and an empty optional for all sessions.
    for (auto scope : {std::optional<std::int64_t>(session), std::optional<std::int64_t>(second),
                       std::optional<std::int64_t>()}) {
        const auto alpha = store.ledger(scope).clients.at(0);
        // An empty optional never equals a value, so the all-sessions pass falls through to the
        // inner test and expects 2 + 4 = 6 kept. Item 6 was dropped in the first session, so 1 is
        // owed there and overall but 0 in the second.
        EXPECT_EQ(alpha.items_kept, scope == second ? 4 : scope ? 2 : 6);
        EXPECT_EQ(alpha.items_owed, scope == second ? 0 : 1);
    }
    store.set_item_excluded(5, false);
    EXPECT_TRUE(store.item_exclusions().empty());
    const auto alpha = store.ledger().clients.at(0);
    // Giving the item back restores the drops of both sessions, 2 + 4 = 6, so excluding had moved
    // them between the lists without losing any.
    EXPECT_EQ(lines(alpha.items), (decltype(lines({})){{5, 6}, {6, 1}}));
    EXPECT_TRUE(alpha.kept.empty());
}

// Alpha has neither a role nor a deal here. Fighting beside self is enough to become a client, and
// the missing deal reads as drops, no fee, unsettled.
TEST_F(Ledger, AClientWithoutADealOwesTheDrops) {
    with_self();
    fight_with({player(5300000002, "Alpha", 50, 0, {{5, 2}})});
    const auto alpha = store.ledger(session).clients.at(0);
    EXPECT_EQ(to_string(alpha.kind), "drops");
    EXPECT_EQ(alpha.fee_kamas, 0);
    EXPECT_FALSE(alpha.settled);
    EXPECT_FALSE(alpha.settled_at);
    EXPECT_FALSE(alpha.note);
}

// Over all sessions a client's deals fold into one row: fees add up, differing kinds become
// "mixed", and the row counts as settled when every deal in scope is.
TEST(LedgerDeals, FoldAcrossSessions) {
    // Ids exist only once the loop has started the sessions, so each case receives them as an
    // argument to its deals function.
    struct Sessions {
        std::int64_t first, second, empty;
    };
    struct Case {
        const char* name;
        std::function<void(Store&, const Sessions&)> deals;
        std::string kind;
        std::int64_t fee;
        bool settled;
        bool settled_at;
        std::optional<std::string> note;
    } cases[] = {
        {"settled fee and owing drops",
         [](Store& s, const Sessions& id) {
             // One settled and one open deal: the row is open, yet settled_at still carries the
             // time of the settled one. The kinds fee and drops differ, which gives "mixed".
             s.set_deal(id.first, "Alpha", storage::DealKind::fee, 500);
             s.set_settled(id.first, "Alpha");
             s.set_deal(id.second, "Alpha", storage::DealKind::drops);
         },
         "mixed", 500, false, true, std::nullopt},
        {"both settled, fees summed, first non-empty note",
         [](Store& s, const Sessions& id) {
             // The empty note is passed over in favour of "later" from the second session, and the
             // fees give 500 + 250 = 750.
             s.set_deal(id.first, "Alpha", storage::DealKind::fee, 500, "");
             s.set_deal(id.second, "Alpha", storage::DealKind::fee, 250, "later");
             s.set_settled(id.first, "Alpha");
             s.set_settled(id.second, "Alpha");
         },
         "fee", 750, true, true, "later"},
        {"a deal in one session only",
         [](Store& s, const Sessions& id) { s.set_deal(id.second, "Alpha", storage::DealKind::both, 100, "second"); },
         "both", 100, false, false, "second"},
        {"a deal of a session without fights is out of scope",
         [](Store& s, const Sessions& id) {
             s.set_deal(id.first, "Alpha", storage::DealKind::both, 100, "first");
             // If this deal were counted, the fee would be 1000 and the kind "mixed". The session
             // has no fights, so neither it nor its settling reaches the row.
             s.set_deal(id.empty, "Alpha", storage::DealKind::fee, 900);
             s.set_settled(id.empty, "Alpha");
         },
         "both", 100, false, false, "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s(":memory:");
        s.set_character_role("Tallyra", storage::Role::self);
        Sessions id{};
        id.first = s.start_session("one");
        // Alpha drops nothing in either fight, so the fold has to work from the deals and not
        // depend on owed items.
        s.add_fight(fight(T, {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 50)}), id.first);
        id.second = s.start_session("two");
        s.add_fight(fight(T + 100, {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 50)}), id.second);
        id.empty = s.start_session("no fights");
        c.deals(s, id);
        const auto alpha = s.ledger().clients.at(0);
        EXPECT_EQ(to_string(alpha.kind), c.kind);
        EXPECT_EQ(alpha.fee_kamas, c.fee);
        EXPECT_EQ(alpha.settled, c.settled);
        EXPECT_EQ(alpha.settled_at.has_value(), c.settled_at);
        EXPECT_EQ(alpha.note, c.note);
    }
}

TEST(LedgerDeals, SetDealWritesOnlyTheFieldsGiven) {
    test::TempDir dir;
    // A file is needed because an in-memory SQLite database is private to its connection, and the
    // raw handle below must read what the store wrote. The directory is declared first and so
    // outlives both handles.
    Store store(dir.file("t.db"));
    auto db = test::open_raw(dir.file("t.db"));
    const auto session = store.start_session("s");
    store.set_character_role("Tallyra", storage::Role::self);
    store.add_fight(fight(T, {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 50, 0, {{5, 1}})}),
                    session);
    // The steps build on one another: each call changes the same deal, and the want fields
    // describe its state after that call, including what earlier steps left in place.
    struct Step {
        std::optional<DealKind> kind;
        std::optional<std::int64_t> fee;
        std::optional<std::string> note;
        DealKind want_kind;
        std::int64_t want_fee;
        std::optional<std::string> want_note;
    } steps[] = {
        {DealKind::both, 300, "cash", DealKind::both, 300, "cash"},
        {std::nullopt, 450, std::nullopt, DealKind::both, 450, "cash"},  // only a fee
        {DealKind::fee, std::nullopt, std::nullopt, DealKind::fee, 450, "cash"},  // only a kind
        {std::nullopt, 0, "", DealKind::fee, 0, std::nullopt},  // 0 and an empty note are given
        {std::nullopt, std::nullopt, std::nullopt, DealKind::fee, 0, std::nullopt},
    };
    for (const auto& s : steps) {
        store.set_deal(session, "Alpha", s.kind, s.fee, s.note);
        const auto alpha = store.ledger(session).clients.at(0);
        EXPECT_EQ(alpha.kind, s.want_kind);
        EXPECT_EQ(alpha.fee_kamas, s.want_fee);
        // The ledger shows the first non-empty note; the stored note is empty text, not null.
        EXPECT_EQ(alpha.note, s.want_note);
    }
    // The stored note is empty text, not null.
    EXPECT_EQ(test::rows(db, "SELECT kind, fee_kamas, note IS NULL, note FROM deal"),
              std::vector<std::string>{"fee|0|0|"});
}

TEST_F(Ledger, AnUnknownDealKindIsRefusedAndNothingIsWritten) {
    // Text from outside is read at its edge; the shown-only kind is no deal, as text or as a value.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"x", [&] { store.set_deal(session, "Alpha", parse_deal_kind("x"), 100); }},
        {"mixed", [&] { store.set_deal(session, "Alpha", parse_deal_kind("mixed"), 100); }},
        {"mixed", [&] { store.set_deal(session, "Alpha", DealKind::mixed, 100); }},
    };
    for (const auto& [kind, act] : cases) {
        try {
            act();
            // Reached only if nothing was thrown. The first two cases throw in parse_deal_kind,
            // before set_deal is entered; the third passes the enum value straight to set_deal,
            // which must refuse it with the same message.
            ADD_FAILURE() << "accepted " << kind;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown deal kind '") + kind + "'");
        }
    }
    EXPECT_EQ(store.session_contents(session).deals, 0);
    // Each listed kind must survive the trip through text. Since parsing refuses "mixed", that
    // kind cannot be in DEAL_KINDS without failing here.
    for (const DealKind kind : DEAL_KINDS) EXPECT_EQ(parse_deal_kind(to_string(kind)), kind);
}

TEST_F(Ledger, UnsettlingSendsTheClientBackToTheTop) {
    with_self();
    fight_with({player(5300000002, "Alpha", 50, 0, {{5, 9}}), player(5300000003, "Bravo", 50, 0, {{5, 1}})});
    store.set_settled(session, "Alpha");
    // Alpha owes nine items to Bravo's one, but being settled outranks quantity, so Bravo leads
    // until the settling is undone.
    EXPECT_EQ(names_of(store.ledger(session).clients), (Names{"Bravo", "Alpha"}));
    store.set_settled(session, "Alpha", false);
    const auto ledger = store.ledger(session);
    EXPECT_EQ(names_of(ledger.clients), (Names{"Alpha", "Bravo"}));
    EXPECT_FALSE(ledger.clients[0].settled_at);
    EXPECT_EQ(ledger.totals.pending, 2);
}

TEST_F(Ledger, SettlingAgainMovesTheTime) {
    with_self();
    fight_with({player(5300000002, "Alpha", 50)});
    store.set_settled(session, "Alpha");
    const auto first = store.ledger(session).clients.at(0).settled_at;
    store.set_settled(session, "Alpha");
    const auto second = store.ledger(session).clients.at(0).settled_at;
    ASSERT_TRUE(first && second);
    // Greater or equal, since the clock may give the same reading for two calls this close
    // together.
    EXPECT_GE(*second, *first);
}

TEST_F(Ledger, ClientsOrderBySettlementThenItemsOwedThenName) {
    with_self();
    fight_with({player(5300000002, "Delta", 50, 0, {{5, 2}}), player(5300000003, "Bravo", 50, 0, {{5, 2}}),
                player(5300000004, "Alpha", 50, 0, {{5, 1}}), player(5300000005, "Echo", 50, 0, {{5, 7}}),
                player(5300000006, "Charlie", 50, 0, {{5, 3}})});
    store.set_settled(session, "Echo");
    // Echo has the most items, 7, but is settled and goes last. The open ones follow by 3, 2, 2
    // and 1, with the names deciding between Bravo and Delta.
    EXPECT_EQ(names_of(store.ledger(session).clients), (Names{"Charlie", "Bravo", "Delta", "Alpha", "Echo"}));
}

TEST_F(Ledger, AnEmptyOrUnknownSessionHasNoClients) {
    with_self();
    fight_with({player(5300000002, "Alpha", 50, 0, {{5, 2}})});
    const auto empty = store.start_session("empty");
    // An id that was never created is treated like a session without fights, not as an error.
    // Roles are not tied to a session, so self is still reported for both.
    for (auto id : {empty, std::int64_t{999}}) {
        const auto ledger = store.ledger(id);
        EXPECT_TRUE(ledger.clients.empty());
        EXPECT_EQ(ledger.totals, LedgerTotals{});
        EXPECT_TRUE(ledger.roles_known);
        EXPECT_EQ(ledger.self, Names{"Tallyra"});
    }
}

// Charlie has no drops and no fee, so being unsettled is not enough to be listed. Delta has no
// drops either but stays for the fee of 200.
TEST_F(Ledger, PendingSkipsTheSettledAndThoseWhoOweNothing) {
    with_self();
    fight_with({player(5300000002, "Alpha", 50, 0, {{5, 2}}), player(5300000003, "Bravo", 50, 0, {{5, 1}}),
                player(5300000004, "Charlie", 50), player(5300000005, "Delta", 50),
                player(5300000006, "Echo", 50, 0, {{5, 1}})});
    store.set_settled(session, "Alpha");
    store.set_deal(session, "Delta", storage::DealKind::fee, 200);
    store.set_deal(session, "Echo", storage::DealKind::fee);  // no fee set, but drops: still owing them
    Names got;
    for (const auto& p : store.pending()) got.push_back(p.name);
    // Bravo and Echo each have one item and sort by name; Delta has none and follows, so the fee
    // does not lift a client in the order.
    EXPECT_EQ(got, (Names{"Bravo", "Echo", "Delta"}));
}

}  // namespace
}  // namespace tallywick::storage
