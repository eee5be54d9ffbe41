/*
 * Checks the text of a client's bill twice: straight from the text function, with hand-made
 * records, and through the bill command, run on a database filled with a small evening of fights.
 * The first tests pin the wording, spacing and order of parts for French, English and Spanish in
 * the full and compact forms. The fixture then writes the store, closes it and runs the command
 * inside the test process, comparing status, standard output and standard error. The current
 * language is shared by the whole process, so whatever changes it must put French back before the
 * next test.
 */
#include "tallywick/shell/bill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evening.h"
#include "scoped_env.h"
#include "run_cli.h"
#include "tallywick/shell/config.h"
#include "tallywick/shell/console.h"
#include "tallywick/shell/i18n.h"
#include "tallywick_test/temp_dir.h"

namespace tallywick::bill {
namespace {

// A narrow no-break space looks like a plain space in an editor, so it is named here. Amounts use
// it between thousands and before the K: 5000 comes out as 5, NB, 000, NB, K.
const std::string NB = "\u202F";

// Puts French back, the tests' language, whatever happens.
struct Language {
    explicit Language(const char* code) { i18n::use(code); }
    ~Language() { i18n::use("fr"); }
    // A copy would run the destructor a second time and bring French back while the first object
    // is still in use.
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;
};

// The name is taken by value and moved into the record; the last two fields are the same for all
// items built here.
storage::ItemLine item(std::int64_t gid, std::int64_t quantity, std::string name) {
    return {gid, quantity, std::move(name), std::nullopt, true};
}

storage::ClientRecord client(std::string name, std::int64_t fights, std::vector<storage::ItemLine> items = {},
                             std::vector<storage::ItemLine> kept = {}, std::int64_t fee = 0) {
    storage::ClientRecord c;
    // Must come before the move on the next line, which may leave name empty. "#5300000009" gives
    // named = false, "Alpha" gives true.
    c.named = !name.starts_with('#');
    c.name = std::move(name);
    c.fights = fights;
    c.items = std::move(items);
    c.kept = std::move(kept);
    c.fee_kamas = fee;
    return c;
}

// Sets just the two fields these tests vary; the others keep the record's defaults.
storage::ClientPackRecord pack(bool tracked, std::int64_t remaining) {
    storage::ClientPackRecord p;
    p.tracked = tracked;
    p.remaining = remaining;
    return p;
}

// Each row gives one bill and its exact text. Between them the rows cover the parts that can be
// missing: a zero fee, no kept items and no tracked pack each leave their line out, while an empty
// list of owed items is still stated in words.
TEST(BillText, EachVariantInEachLanguage) {
    // Owed in the ledger's order (the most first is the store's business, not the bill's).
    const auto owed = std::vector{item(1, 3, "Plume d'Arakne"), item(2, 12500, "Bave \"fraîche\""), item(9000, 1, "#9000")};
    const auto kept = std::vector{item(3, 2, "Dofus Émeraude")};
    struct Case {
        const char* what;
        const char* language;
        storage::ClientRecord client;
        // Without a value the bill covers all sessions and says so in its own language.
        std::optional<std::string> session;
        // A tracked pack shows what remains: 3 is printed as 3, 0 adds that the pack is used up,
        // and -2 is printed as 0 with 2 fights won beyond it. No pack, or one with tracked =
        // false, prints nothing.
        std::optional<storage::ClientPackRecord> pack;
        // The full form puts each part on its own line. The compact form joins them with middle
        // dots on one line and leaves out the items the client keeps, as the row with everything
        // shows.
        Variant variant;
        std::string expected;
    } cases[] = {
        {"named, items, fee, French", "fr", client("Alpha", 2, owed, {}, 5000), "Vendredi", std::nullopt, Variant::full,
         "Facture pour Alpha\n"
         "Session : Vendredi\n"
         "Combats : 2\n"
         "Objets dus :\n"
         "3 × Plume d'Arakne\n"
         "12" + NB + "500 × Bave \"fraîche\"\n"
         "1 × #9000\n"
         "Tarif : 5" + NB + "000" + NB + "K"},
        {"known by id, nothing owed, all sessions, English", "en", client("#5300000009", 1), std::nullopt,
         std::nullopt, Variant::full,
         "Bill for #5300000009\n"
         "Session: all sessions\n"
         "Fights: 1\n"
         "Items owed: none"},
        {"items left to the client, Spanish", "es", client("Bravo", 4, {item(1, 1, "Plume")}, kept), "Samedi",
         std::nullopt, Variant::full,
         "Factura para Bravo\n"
         "Sesión: Samedi\n"
         "Combates: 4\n"
         "Objetos debidos:\n"
         "1 × Plume\n"
         "Objetos que se queda Bravo:\n"
         "2 × Dofus Émeraude"},
        {"only items left, a pack with fights left, French", "fr", client("Bravo", 4, {}, kept), "Samedi",
         pack(true, 3), Variant::full,
         "Facture pour Bravo\n"
         "Session : Samedi\n"
         "Combats : 4\n"
         "Objets dus : aucun\n"
         "Objets que garde Bravo :\n"
         "2 × Dofus Émeraude\n"
         "Combats payés restants : 3"},
        {"a pack used up, English", "en", client("Alpha", 2, {}, {}, 1000), std::nullopt, pack(true, 0), Variant::full,
         "Bill for Alpha\n"
         "Session: all sessions\n"
         "Fights: 2\n"
         "Items owed: none\n"
         "Fee: 1" + NB + "000" + NB + "K\n"
         "Paid fights left: 0 (pack used up)"},
        {"a pack overrun, Spanish", "es", client("Alpha", 2), "Vendredi", pack(true, -2), Variant::full,
         "Factura para Alpha\n"
         "Sesión: Vendredi\n"
         "Combates: 2\n"
         "Objetos debidos: ninguno\n"
         "Combates pagados restantes: 0 (2 ganados más allá del pack)"},
        {"a pack no longer tracked is not shown", "fr", client("Alpha", 2), "Vendredi", pack(false, 4), Variant::full,
         "Facture pour Alpha\n"
         "Session : Vendredi\n"
         "Combats : 2\n"
         "Objets dus : aucun"},
        {"compact with everything, French", "fr", client("Alpha", 2, owed, kept, 5000), "Vendredi", pack(true, 3),
         Variant::compact,
         "Facture pour Alpha · Vendredi · combats : 2 · 3 × Plume d'Arakne, 12" + NB + "500 × Bave \"fraîche\", "
         "1 × #9000 · tarif : 5" + NB + "000" + NB + "K · combats payés restants : 3"},
        {"compact with nothing owed, all sessions, English", "en", client("#5300000009", 1), std::nullopt,
         std::nullopt, Variant::compact, "Bill for #5300000009 · all sessions · fights: 1 · no items owed"},
        {"compact, a pack used up, Spanish", "es", client("Bravo", 4, {item(1, 1, "Plume")}, kept), "Samedi",
         pack(true, 0), Variant::compact,
         "Factura para Bravo · Samedi · combates: 4 · 1 × Plume · pack agotado"},
        {"compact, a pack overrun, English", "en", client("Bravo", 4), "Samedi", pack(true, -1), Variant::compact,
         "Bill for Bravo · Samedi · fights: 4 · no items owed · pack used up (1 won beyond it)"},
    };
    for (const auto& c : cases) {
        // Lives for one turn of the loop, so French is back before the next row even when this one
        // fails.
        const Language language(c.language);
        // The text ends without a line feed; the command's expected output below has one more at
        // its end.
        EXPECT_EQ(text(c.client, c.session, c.pack, c.variant), c.expected) << c.what;
    }
}

TEST(BillText, OutsideTextGoesInAsItIs) {
    // A clipboard takes plain text: nothing is escaped or dropped (the console strips controls itself).
    const auto c = client("<b>Al\tpha</b>", 1, {item(1, 1, "a & b\nc")});
    // The session is called "{name}" to prove that text put into the bill is not itself searched
    // for placeholders. No language is chosen here, so the expected words rely on French being
    // current.
    EXPECT_EQ(text(c, "{name}", std::nullopt, Variant::compact),
              "Facture pour <b>Al\tpha</b> · {name} · combats : 1 · 1 × a & b\nc");
}

// The evening of the storage tests in a file, with a pack sold to Alpha before the first fight.
struct BillCommand : testing::Test {
    // Declared first because path and data are built from it, and members are initialised in the
    // order of their declaration.
    test::TempDir dir;
    std::string path = dir.file("t.db");
    test::Evening evening;
    // Points the data folder into the temporary one, so the settings of whoever runs the tests
    // neither change the results nor get overwritten.
    test::ScopedEnv data{"LOCALAPPDATA", dir.path().string()};

    // The pack covers 5 fights and Alpha wins 3 over the evening, so 2 remain. The store is closed
    // before a test lets the command open the same file.
    void SetUp() override {
        storage::Store store{path};
        evening = test::fill_evening(store);
        store.add_pack("Alpha", 5, 10000, std::nullopt, test::EVENING_T);
        store.close();
    }
    // Runs after the test body, so it cannot hide a command that leaves another language behind:
    // the check on i18n::current() has been made by then.
    void TearDown() override { i18n::use("fr"); }

    struct Result {
        int status = -1;
        std::string out;
        std::string err;
    };
    // Wraps the arguments as "tallywick bill ... --db path", so a test names just the client and
    // its options. The status and standard error come back through the parameters, standard output
    // as the return value.
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), {"tallywick", "bill"});
        args.insert(args.end(), {"--db", path});
        Result result;
        result.out = test::run_cli(std::move(args), result.status, &result.err);
        return result;
    }
};

TEST_F(BillCommand, PrintsTheBillOfAClientInTheLanguageAsked) {
    // The ids come from the store, so the tests pass them on as text instead of assuming 1 and 2.
    const std::string first = std::to_string(evening.first), second = std::to_string(evening.second);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"Alpha", "--session", first, "--lang", "en"},
         "Bill for Alpha\n"
         "Session: Vendredi\n"
         "Fights: 2\n"
         "Items owed:\n"
         "3 × Bave \"fraîche\"\n"
         "3 × Plume; d'Arakne\n"
         "Fee: 5" + NB + "000" + NB + "K\n"
         "Paid fights left: 2\n"},
        // Without --lang nor a settings file: French. Every session by default.
        {{"Alpha"},
         "Facture pour Alpha\n"
         "Session : toutes les sessions\n"
         "Combats : 3\n"
         "Objets dus :\n"
         "3 × Bave \"fraîche\"\n"
         "3 × Plume; d'Arakne\n"
         "1 × Laine\n"
         "Tarif : 5" + NB + "000" + NB + "K\n"
         "Combats payés restants : 2\n"},
        {{"Bravo", "--session", first, "--lang", "es", "--compact"},
         "Factura para Bravo · Vendredi · combates: 1 · 1 × Plume; d'Arakne\n"},
        {{"Bravo", "--session", second, "--lang", "fr"},
         "Facture pour Bravo\n"
         "Session : Samedi\n"
         "Combats : 1\n"
         "Objets dus : aucun\n"},
    };
    for (const auto& c : cases) {
        // Alpha's two rows show that the session narrows the fights and items but not the pack: 2
        // fights in one session and 3 in all both leave 2 paid fights.
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 0) << c.args[0] << " " << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

// The same client and session as the compact row above, where the 2 Dofus are not mentioned; the
// full form lists them after the items owed.
TEST_F(BillCommand, ItemsLeftToTheClientAreListed) {
    const auto result = run({"Bravo", "--session", std::to_string(evening.first), "--lang", "en"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "Bill for Bravo\n"
              "Session: Vendredi\n"
              "Fights: 1\n"
              "Items owed:\n"
              "1 × Plume; d'Arakne\n"
              "Items Bravo keeps:\n"
              "2 × Dofus\n");
}

TEST_F(BillCommand, WithoutLangTheSettingsFileChoosesTheLanguage) {
    config::Settings settings;
    settings.language = "en";
    // Saved without a path, so it lands in the data folder, where the command looks for it.
    config::save(settings);
    EXPECT_EQ(run({"Charlie", "--compact"}).out, "Bill for Charlie · all sessions · fights: 1 · 4 × Laine\n");
    // The option wins over the settings file, which still says English.
    EXPECT_EQ(run({"Charlie", "--compact", "--lang", "es"}).out,
              "Factura para Charlie · todas las sesiones · combates: 1 · 4 × Laine\n");
    // Checked after an English and a Spanish run, so a language left over from either would show.
    EXPECT_EQ(i18n::current(), "fr") << "the process's language is put back";
}

// A client can exist and still be unknown in the scope asked: Charlie has a fight in the whole
// database but none in the second session. For session 99 the message is about the session,
// although Alpha is a known client.
TEST_F(BillCommand, AClientUnknownInTheScopeIsNamedOnStandardError) {
    const std::string second = std::to_string(evening.second);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"Zelda"}, "Aucun client nommé « Zelda » dans le bilan de toutes les sessions.\n"},
        {{"Charlie", "--session", second, "--lang", "en"}, "No client named “Charlie” in the ledger of session " + second + ".\n"},
        {{"Tallyra", "--lang", "es"}, "Ningún cliente llamado «Tallyra» en el balance de todas las sesiones.\n"},
        {{"Alpha", "--session", "99", "--lang", "en"}, "No session 99 in this database.\n"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 1) << c.args[0];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    // Only a failure is required here; neither the exact code nor the message is pinned.
    EXPECT_NE(run({"Alpha", "--lang", "de"}).status, 0) << "a language not offered";
}

TEST_F(BillCommand, TheTerminalGetsNoControlCharacter) {
    // ESC ]0; up to BEL sets a terminal's title, and ESC [2J further down clears its screen. A hex
    // escape runs on through every hex digit, so the letter after \x07 must not be one: "il" is
    // fine, "al" would be swallowed.
    const std::string name = "Ev\x1b]0;pwned\x07il";
    {
        // The block ends the store's life before the command opens the file.
        storage::Store store{path};
        store.add_fight(test::fight(test::EVENING_T + 90000,
                                    {test::player(5300000001, "Tallyra", 200),
                                     test::player(5300000009, name, 50, 0, {{test::LAINE, 1}})}));
        store.upsert_items({{test::LAINE, "La\x1b[2Jine", std::nullopt, 5, std::nullopt, std::nullopt}});
        store.close();
    }
    const std::string R(console::REPLACEMENT);
    // The raw name finds the client, so the store keeps the control bytes and they are replaced on
    // output only. One REPLACEMENT stands for each control byte, and the printable rest of the
    // sequence stays.
    const auto result = run({name, "--compact"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Facture pour Ev" + R + "]0;pwned" + R + "il · toutes les sessions · combats : 1 · 1 × La" +
                              R + "[2Jine\n");
    // The error message repeats the argument, so standard error needs the same replacement.
    const auto unknown = run({"No\x1b[2Jbody"});
    EXPECT_EQ(unknown.err, "Aucun client nommé « No" + R + "[2Jbody » dans le bilan de toutes les sessions.\n");
}

}  // namespace
}  // namespace tallywick::bill
