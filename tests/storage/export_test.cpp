/*
 * Compares the totals and ledger sheets with their expected CSV text, byte for byte. The first
 * test fills a store with the shared evening and exports the records the store computes. The
 * others build records by hand to reach the edge cases: empty records, quoting, fee lines, missing
 * levels and text that looks like a formula. Headings come from the evening's lookup function,
 * which returns an unknown key unchanged.
 */
#include "tallywick/storage/export.h"

#include <gtest/gtest.h>

#include "evening.h"
#include "tallywick/storage/store.h"

namespace tallywick::storage {
namespace {

// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of accented
// names. It is expected at the start of both sheets, even empty ones.
const std::string BOM = "\xEF\xBB\xBF";

TEST(Export, TheEveningsSheetsByteForByte) {
    Store store(":memory:");
    const auto e = test::fill_evening(store);
    // Only the first session counts: Alpha's kamas are 120 + 30 = 150 and the baves 1 + 2 = 3,
    // while the laine of the second session is left out. Item rows run by falling total, and the
    // uncached 9000 is labelled by its gid.
    EXPECT_EQ(totals_csv(store.totals(e.first), test::evening_heading),
              BOM +
                  "ID;Objet;Alpha;Charlie;Bravo;#-1;#-2;Tallyra;Total\r\n"
                  "1003;Laine;0;4;0;0;0;0;4\r\n"
                  "1001;\"Plume; d'Arakne\";3;0;1;0;0;0;4\r\n"
                  "1002;\"Bave \"\"fraîche\"\"\";3;0;0;0;0;0;3\r\n"
                  "2000;Dofus;0;0;2;0;0;0;2\r\n"
                  "9000;#9000;0;0;0;1;0;0;1\r\n"
                  ";Kamas;150;0;80;0;15;0;245\r\n");
    // Bravo's two excluded dofus are missing here though the totals sheet has them. Items owed are
    // Alpha 6, Charlie 4 and Bravo 1, which makes 11; those awaiting leave out the settled Bravo,
    // which makes 10. Charlie's level 0 prints as an empty field.
    EXPECT_EQ(ledger_csv(store.ledger(e.first), test::evening_heading),
              BOM +
                  "Client;Niveau;Statut;Accord;ID;Objet;Qté;Note\r\n"
                  "Alpha;51;En attente;both;1002;\"Bave \"\"fraîche\"\"\";3;paid half\r\n"
                  "Alpha;51;En attente;both;1001;\"Plume; d'Arakne\";3;paid half\r\n"
                  "Alpha;51;En attente;both;;Frais convenus;5000;paid half\r\n"
                  "Charlie;;En attente;drops;1003;Laine;4;\r\n"
                  "Bravo;60;Payé;drops;1001;\"Plume; d'Arakne\";1;\r\n"
                  "\r\n"
                  "TOTAL;;;;;Objets dus;11;\r\n"
                  "TOTAL;;En attente;;;Objets;10;\r\n"
                  "TOTAL;;;;;Frais dus;5000;\r\n");
}

TEST(Export, EmptyRecordsStillHaveTheirFrame) {
    EXPECT_EQ(totals_csv(TotalsRecord{}, test::evening_heading), BOM + "ID;Objet;Total\r\n;Kamas;0\r\n");
    EXPECT_EQ(ledger_csv(LedgerRecord{}, test::evening_heading),
              BOM +
                  "Client;Niveau;Statut;Accord;ID;Objet;Qté;Note\r\n"
                  "\r\n"
                  "TOTAL;;;;;Objets dus;0;\r\n"
                  "TOTAL;;En attente;;;Objets;0;\r\n"
                  "TOTAL;;;;;Frais dus;0;\r\n");
}

TEST(Export, FieldsAreQuotedOnlyWhenTheyMustBe) {
    // The delimiter is a semicolon, so a comma needs no quotes. A semicolon, a double quote, a
    // carriage return or a line feed does, and inner quotes are doubled.
    struct Case {
        std::string name;
        std::string field;
    } cases[] = {
        {"plain é", "plain é"},     {"a;b", "\"a;b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""}, {"lf\n", "\"lf\n\""}, {"comma, ok", "comma, ok"},
        {"", ""},
    };
    for (const auto& c : cases) {
        TotalsRecord t;
        t.players.push_back({c.name, 3, 0, 1, true, 0});
        t.total_kamas = 3;
        EXPECT_EQ(totals_csv(t, test::evening_heading), BOM + "ID;Objet;" + c.field + ";Total\r\n;Kamas;3;3\r\n")
            << c.name;
    }
}

TEST(Export, LedgerRowsOfFeesAndLevels) {
    // A fee of 0 gives no fee line, and a level of 0 prints like a missing one. A client owing
    // neither items nor a fee gets no row, even with a note.
    struct Case {
        const char* name;
        std::optional<std::int64_t> level;
        std::int64_t fee;
        bool with_item;
        std::optional<std::string> note;
        std::string rows;
    } cases[] = {
        {"fee and no item", 12, 300, false, std::nullopt, "C;12;En attente;fee;;Frais convenus;300;\r\n"},
        {"no level", std::nullopt, 0, true, "n", "C;;En attente;fee;7;#7;2;n\r\n"},
        {"level 0", 0, 0, true, std::nullopt, "C;;En attente;fee;7;#7;2;\r\n"},
        {"nothing owed", 5, 0, false, "n", ""},
    };
    for (const auto& c : cases) {
        LedgerRecord ledger;
        ClientRecord client;
        client.name = "C";
        client.level = c.level;
        client.kind = storage::DealKind::fee;
        client.fee_kamas = c.fee;
        client.note = c.note;
        if (c.with_item) client.items.push_back({7, 2, "#7", std::nullopt, false});
        ledger.clients.push_back(client);
        const std::string text = ledger_csv(ledger, test::evening_heading);
        const std::string header = BOM + "Client;Niveau;Statut;Accord;ID;Objet;Qté;Note\r\n";
        // The two extra characters take in the blank line before the totals, so a surplus client
        // row would fail the comparison too.
        EXPECT_EQ(text.substr(header.size(), c.rows.size() + 2), c.rows + "\r\n") << c.name;
    }
}

// Text from a shared database or the item server that a spreadsheet would run as a formula is kept as
// text; NUL bytes are dropped. Each case goes in as a player's name, an item's name, a client's name
// and a note, and must come out the same way in every place.
TEST(Export, OutsideTextNeverBecomesAFormula) {
    using namespace std::string_literals;
    // Only the first character decides on the apostrophe, so "Jean-Luc =2" stays as it is. NUL
    // bytes go before that check, which is why "\0=1" still gets one. The texts with a NUL need
    // the s suffix, since a plain literal would end at that byte.
    struct Case {
        std::string text;
        std::string field;
    } cases[] = {
        {"=HYPERLINK(\"http://x.invalid\")", "\"'=HYPERLINK(\"\"http://x.invalid\"\")\""},
        {"+1+2", "'+1+2"},
        {"-3+4", "'-3+4"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"Al\0ice"s, "Alice"},
        {"\0=1"s, "'=1"},
        {"Alice", "Alice"},
        {"Jean-Luc =2", "Jean-Luc =2"},
        {"", ""},
    };
    for (const auto& c : cases) {
        TotalsRecord totals;
        totals.players.push_back({c.text, -3, 0, 1, true, 2});
        ItemTotals item;
        item.gid = 7;
        // The key is the raw name, as in the player list. The expected cell of 2 shows that the
        // lookup must use the name before it is altered for output.
        item.per_player[c.text] = 2;
        item.total = 2;
        item.name = c.text;
        totals.items.push_back(item);
        // A negative number is not outside text: -3 must be written without an apostrophe, unlike
        // "-3+4".
        totals.total_kamas = -3;
        EXPECT_EQ(totals_csv(totals, test::evening_heading),
                  BOM + "ID;Objet;" + c.field + ";Total\r\n7;" + c.field + ";2;2\r\n;Kamas;-3;-3\r\n")
            << c.field;

        LedgerRecord ledger;
        ClientRecord client;
        client.name = c.text;
        client.level = 12;
        client.kind = storage::DealKind::both;
        client.fee_kamas = -5;
        client.note = c.text;
        client.items.push_back({7, 2, c.text, std::nullopt, true});
        ledger.clients.push_back(client);
        // The closing lines come from the record's own totals and are not summed from the clients,
        // so the fees stay 0 below despite the client's fee of -5.
        ledger.totals.items_owed = 2;
        EXPECT_EQ(ledger_csv(ledger, test::evening_heading),
                  BOM + "Client;Niveau;Statut;Accord;ID;Objet;Qté;Note\r\n" +
                      c.field + ";12;En attente;both;7;" + c.field + ";2;" + c.field + "\r\n" +
                      c.field + ";12;En attente;both;;Frais convenus;-5;" + c.field + "\r\n" +
                      "\r\n"
                      "TOTAL;;;;;Objets dus;2;\r\n"
                      "TOTAL;;En attente;;;Objets;0;\r\n"
                      "TOTAL;;;;;Frais dus;0;\r\n")
            << c.field;
    }
}

}  // namespace
}  // namespace tallywick::storage
