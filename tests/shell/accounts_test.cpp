/*
 * Checks the text that the account views give for a store, from single numbers and names up to
 * whole command lines. Most view tests share a fixture that fills a file database with one evening
 * of fights and pins its times, then compares rendered tables character by character. CSV output
 * is compared with the storage export functions, and JSON is parsed and probed by field. The last
 * test runs the same views through the command line on the same file, so it also covers option
 * handling and exit status.
 */
#include "tallywick/shell/accounts.h"
#include "tallywick/shell/format.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "evening.h"
#include "scoped_env.h"
#include "run_cli.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/storage/export.h"
#include "tallywick_test/temp_dir.h"
#include "test_db.h"

namespace tallywick::accounts {
namespace {

// U+202F, the narrow no-break space that groups digits and precedes the K. It is spliced into the
// expected strings by name because it looks like a plain space in an editor.
const std::string NB = "\u202F";

TEST(AccountsFormat, NumbersAndKamasAsTheWindowWritesThem) {
    struct Case {
        std::int64_t value;
        std::string number;
    } cases[] = {{1234567, "1" + NB + "234" + NB + "567"}, {999, "999"}, {-1234, "-1" + NB + "234"}, {0, "0"},
                 {1000, "1" + NB + "000"}, {-999999, "-999" + NB + "999"}};
    // Grouping counts digits only and leaves the sign out: -999999 gives -999, a separator, then
    // 999, with no separator straight after the minus. Zero is written as a digit, not as a dash.
    for (const auto& c : cases) {
        EXPECT_EQ(format::number(c.value), c.number);
        EXPECT_EQ(format::kamas(c.value), c.number + NB + "K");
    }
}

TEST(AccountsPrintable, ControlCharactersNeverReachTheTerminal) {
    // Made a std::string so that the chains of + with literals below compile.
    const std::string R = std::string(console::REPLACEMENT);
    // One replacement stands for each control code point, or for each byte where the UTF-8 is
    // invalid, so the overlong \xe0\x80\x9b yields three. Tab and newline count as controls too.
    // The literals are split after \x9b because a hex escape would swallow the following 2, and
    // the NUL case needs its explicit length of 4 to keep the zero byte.
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"\x1b]0;title\x07", R + "]0;title" + R},
        {"\x1b[2J", R + "[2J"},
        {"tab\tline\nend\r", "tab" + R + "line" + R + "end" + R},
        {std::string("nul\0", 4) + "\x7f", "nul" + R + R},
        {"c1 \xc2\x9b" "2J \xc2\x85", "c1 " + R + "2J " + R},        // CSI and NEL as code points
        {"raw \x9b" "2J", "raw " + R + "2J"},                       // a lone byte that is not UTF-8
        {"\xe0\x80\x9b", R + R + R},                                // an overlong form of a C1 control
        {"Éléa \u00a0\u202F Ω 🐉", "Éléa \u00a0\u202F Ω 🐉"},  // ordinary text, spaces that are not controls
        {"", ""},
    };
    // A failure message prints the expected text, not the input, which would send the raw controls
    // to the terminal.
    for (const auto& c : cases) EXPECT_EQ(console::printable(c.text), c.shown) << c.shown;
}

// Names from a shared database, with escape sequences that set the terminal's title and clear its
// screen, printed by every view's table: not one ESC or BEL byte comes out.
TEST(AccountsPrintable, EveryTableIsFreeOfEscapes) {
    // Declared before the store, so the directory is removed only after the database in it has
    // been closed.
    test::TempDir dir;
    const std::string path = dir.file("t.db");
    storage::Store store{path};
    // Three kinds of sequence: a title change ended by BEL, a clear-screen, and a bare BEL with
    // the C1 form of CSI written as UTF-8. They are then used as session, player and item names
    // and as notes, so that each view has some to print.
    const std::string title = "Ti\x1b]0;pwned\x07tle", clear = "Cl\x1b[2Jear", bell = "Be\x07ll\xc2\x9b";
    const auto session = store.start_session(title);
    store.add_fight(test::fight(test::EVENING_T,
                                {test::player(5300000001, title, 200),
                                 test::player(5300000002, clear, 50, 120, {{test::PLUME, 3}}),
                                 test::player(5300000003, bell, 60, 80, {{test::PLUME, 1}})}),
                    session);
    store.upsert_items({{test::PLUME, clear, title, 10, bell, std::nullopt}});
    // The ledger needs a known character of one's own. Without it the view prints a notice in
    // place of the client rows, and the search for the client's name below would fail.
    store.set_character_role(title, storage::Role::self);
    store.set_deal(session, clear, storage::DealKind::both, 5000, bell);
    store.add_pack(clear, 1, 1000, title);
    const console::Printer plain{stdout, false};
    for (const View view : {View::sessions, View::ledger, View::pending, View::packs, View::totals}) {
        const std::string text = accounts::render(view, store, Options{path, std::nullopt, Output::table}, plain);
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        // A search by byte, which also finds the second half of \xc2\x9b. An ordinary character
        // whose UTF-8 contains 9b would trip it as well, so keep such characters out of the test
        // data.
        EXPECT_EQ(text.find('\x9b'), std::string::npos) << text;
        // Guards against passing on empty output: the name must still be there in its cleaned
        // form. The sessions view shows the session's name, the others a client's.
        EXPECT_NE(text.find(console::printable(view == View::sessions ? title : clear)), std::string::npos) << text;
    }
    // Scripts read the JSON as it is stored: nlohmann writes the controls as \u escapes.
    const std::string json = accounts::render(View::ledger, store, Options{path, std::nullopt, Output::json}, plain);
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(json)["clients"][0]["name"], clear);
}

// The evening in a file store, its sessions moved to fixed times and read in UTC.
struct AccountsViews : testing::Test {
    // Member order matters here. Each initialiser uses the members above it, and destruction runs
    // the other way, closing the store before its directory goes.
    test::TempDir dir;
    std::string path = dir.file("t.db");
    storage::Store store{path};
    test::Evening evening = test::fill_evening(store);
    test::ScopedEnv tz{"TZ", "UTC"};
    console::Printer plain{stdout, false};

    void SetUp() override {
        // TZ is already set, since members are built before SetUp runs. This call makes the C
        // library read it, so that the expected local times hold on any machine.
        tzset();
        // A second connection to the same file, which is why the fixture cannot use a :memory:
        // store.
        auto db = test::open_raw(path);
        db.prepare("UPDATE session SET started_at = ?, ended_at = ? WHERE id = ?")
            .bind_all(test::EVENING_T, test::EVENING_T + 3600, evening.first)
            .run();
        // Only the start is moved, one day on. The end stays unset, which the sessions table shows
        // as "open".
        db.prepare("UPDATE session SET started_at = ? WHERE id = ?").bind_all(test::EVENING_T + 86400, evening.second).run();
        // The condition leaves unpaid deals null; without it they would turn into paid ones. The
        // two hours added give the 14:00 in Bravo's status.
        db.prepare("UPDATE deal SET settled_at = ? WHERE settled_at IS NOT NULL").bind_all(test::EVENING_T + 7200).run();
    }
    void TearDown() override { tzset(); }
    std::string render(View view, Output output = Output::table, std::optional<std::int64_t> session = {}) {
        return accounts::render(view, store, Options{path, session, output}, plain);
    }
};

// The newest session comes first, though its id is higher.
TEST_F(AccountsViews, Sessions) {
    EXPECT_EQ(render(View::sessions),
              "ID  Session   Started           Ended             Fights  Fighting\n"
              " 2  Samedi    16/12/2025 12:00  open                   1       42s\n"
              " 1  Vendredi  15/12/2025 12:00  15/12/2025 13:00       2    1m" + NB + "24s\n");
}

// Owed adds up as 6 + 4 + 1 = 11, of which Bravo's 1 is paid, leaving 10 unpaid. The 2 items left
// to Bravo count as kept, not owed. Rows without a note must end without trailing spaces, and a
// level that is not known shows as a dash.
TEST_F(AccountsViews, LedgerOfOneSession) {
    const std::string dash = i18n::t("common.dash");
    EXPECT_EQ(render(View::ledger, Output::table, evening.first),
              "Ledger, session 1\n"
              "You: Tallyra\n"
              "\n"
              "Client   Level  Fights  Deal       Fee  Owed  Kept  Status                 Note\n"
              "Alpha       51       2  both   5" + NB + "000" + NB + "K     6     0  unpaid                 paid half\n"
              "Charlie      " + dash + "       1  drops        " + dash + "     4     0  unpaid\n"
              "Bravo       60       1  drops        " + dash + "     1     2  paid 15/12/2025 14:00\n"
              "\n"
              "Alpha\n"
              "       3  Bave \"fraîche\"\n"
              "       3  Plume; d'Arakne\n"
              "\n"
              "Charlie\n"
              "       4  Laine\n"
              "\n"
              "Bravo\n"
              "       1  Plume; d'Arakne\n"
              "       2  Dofus (left to the client)\n"
              "\n"
              "3 clients, 2 unpaid. Items owed: 11 (10 unpaid). Fees: 5" + NB + "000" + NB + "K (5" + NB + "000" + NB +
                  "K unpaid).\n");
}

// With no character marked as one's own, a notice replaces the whole table. Default options carry
// no session, hence "all sessions".
TEST_F(AccountsViews, LedgerWithoutSelf) {
    storage::Store empty(":memory:");
    EXPECT_EQ(accounts::render(View::ledger, empty, Options{}, plain),
              "Ledger, all sessions\nYour own characters are not known yet: nobody is billed until they are.\n");
}

TEST_F(AccountsViews, CsvIsTheExportText) {
    const auto t = [](std::string_view key) { return i18n::t(key); };
    const std::string ledger = render(View::ledger, Output::csv, evening.first);
    EXPECT_EQ(ledger, storage::ledger_csv(store.ledger(evening.first), t));
    // rfind from position 0 is a starts-with test: the text must open with the UTF-8 byte order
    // mark.
    EXPECT_EQ(ledger.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(render(View::totals, Output::csv), storage::totals_csv(store.totals(), t));
    // Pending has no CSV form and render throws; on the command line the same request ends in a
    // non-zero status.
    EXPECT_THROW(render(View::pending, Output::csv), std::invalid_argument);
}

TEST_F(AccountsViews, JsonCarriesTheRecords) {
    const auto ledger = nlohmann::json::parse(render(View::ledger, Output::json));
    EXPECT_TRUE(ledger["session_id"].is_null());
    EXPECT_EQ(ledger["clients"][0]["name"], "Alpha");
    EXPECT_EQ(ledger["clients"][0]["items"][0]["name"], "Bave \"fraîche\"");
    // All sessions together: the 11 items of the first plus the 1 of the second.
    EXPECT_EQ(ledger["totals"]["items_owed"], 12);
    const auto pending = nlohmann::json::parse(render(View::pending, Output::json));
    // An ASSERT, because indexing a const JSON array past its end is undefined and pending[2] is
    // read next.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[2]["session_name"], "Samedi");
    EXPECT_EQ(pending[2]["items_owed"], 1);
    const auto totals = nlohmann::json::parse(render(View::totals, Output::json, evening.first));
    EXPECT_EQ(totals["total_kamas"], 245);
    EXPECT_EQ(totals["items"][1]["per_player"]["Bravo"], 1);
    // Alpha fought 3 times over both sessions, so a pack of 3 is used to the last fight.
    store.add_pack("Alpha", 3, 1000, std::nullopt, test::EVENING_T);
    const auto packs = nlohmann::json::parse(render(View::packs, Output::json));
    EXPECT_EQ(packs["totals"]["tracked"], 1);
    EXPECT_EQ(packs["clients"][0]["name"], "Alpha");
    EXPECT_EQ(packs["clients"][0]["fights_used"], 3);
    const auto sessions = nlohmann::json::parse(render(View::sessions, Output::json));
    EXPECT_EQ(sessions[1]["fights"], 2);
}

TEST_F(AccountsViews, PendingPacksAndTotals) {
    const std::string dash = i18n::t("common.dash");
    // One row per client and session, so Alpha appears twice. Bravo's deal is settled and he is
    // not listed.
    EXPECT_EQ(render(View::pending),
              "ID  Session   Started           Client   Deal   Owed      Fee  Note\n"
              " 1  Vendredi  15/12/2025 12:00  Alpha    both      6  5" + NB + "000" + NB + "K  paid half\n"
              " 1  Vendredi  15/12/2025 12:00  Charlie  drops     4        " + dash + "\n"
              " 2  Samedi    16/12/2025 12:00  Alpha    drops     1        " + dash + "\n"
              "\n"
              "3 unpaid. Items owed: 11. Fees: 5" + NB + "000" + NB + "K.\n");

    store.add_pack("Alpha", 5, 2000000, std::nullopt, test::EVENING_T);
    // With 2 fights paid and 1 used, Charlie has 1 left and gets the status "last", ahead of
    // Alpha, who has 5 - 3 = 2 left. A price of 0 prints as an amount; dashes are for Bravo, who
    // has no pack.
    store.add_pack("Charlie", 2, 0, std::nullopt, test::EVENING_T);
    EXPECT_EQ(render(View::packs),
              "Fight packs\n"
              "\n"
              "Client   Level  Fights  Status  Paid  Used  Left   Kamas paid  Since\n"
              "Charlie      " + dash + "       1  last       2     1     1          0" + NB + "K  15/12/2025 12:00\n"
              "Alpha       52       3  ok         5     3     2  2" + NB + "000" + NB + "000" + NB + "K  15/12/2025 12:00\n"
              "Bravo       61       2  none       " + dash + "     " + dash + "     " + dash + "            " + dash + "  " + dash + "\n"
              "\n"
              "2 on a pack, 3 fights left, 0 used up, 1 on their last. Kamas received: 2" + NB + "000" + NB + "000" + NB +
                  "K.\n");

    // Limited to the second session, yet players who looted nothing there keep a column with
    // zeros.
    EXPECT_EQ(render(View::totals, Output::table, evening.second),
              "Totals, session 2 (fights: 1)\n"
              "\n"
              "  ID  Item   Alpha  Bravo  Tallyra  Total\n"
              "1003  Laine      1      0        0      1\n"
              "      Kamas    0" + NB + "K    0" + NB + "K      0" + NB + "K    0" + NB + "K\n"
              "\n"
              "Items: 1. Kamas: 0" + NB + "K.\n");
}

// The commands as the command line runs them.
TEST_F(AccountsViews, CommandLine) {
    const auto run = [](std::vector<std::string> args, int& status) { return test::run_cli(std::move(args), status); };
    // Starts at -1 so that the first check for 0 passes only if run_cli has written a status.
    int status = -1;
    const std::string json = run({"tallywick", "totals", "--db", path, "--session", std::to_string(evening.first), "--json"}, status);
    EXPECT_EQ(status, 0);
    // Shows that --session took effect: the store holds 3 fights, 2 of them in this session.
    EXPECT_EQ(nlohmann::json::parse(json)["fights"], 2);
    const std::string csv = run({"tallywick", "ledger", "--db", path, "--csv"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(csv, storage::ledger_csv(store.ledger(), [](std::string_view k) { return i18n::t(k); }));
    // Two output formats at once are refused instead of one silently winning.
    run({"tallywick", "ledger", "--db", path, "--csv", "--json"}, status);
    EXPECT_NE(status, 0);
    run({"tallywick", "pending", "--db", path, "--csv"}, status);
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace tallywick::accounts
