// `tallywick fights --find WORDS`: any fight of the history by a name, an item or a map.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "evening.h"
#include "tallywick/shell/accounts.h"
#include "run_cli.h"
#include "tallywick/shell/format.h"
#include "tallywick/shell/i18n.h"
#include "tallywick_test/temp_dir.h"

namespace tallywick::accounts {
namespace {

// The narrow no-break space, U+202F, that stands between groups of digits and before the K of an
// amount. An ordinary space in an expected text would look the same and still not compare equal.
const std::string NB = "\u202F";

// Sets the language of the whole process for one scope. The destructor goes back to French rather
// than to the language that was in use before, so a test that stops early at a failed assertion
// still leaves French to the next one.
class Language {
public:
    explicit Language(const char* code) { i18n::use(code); }
    ~Language() { i18n::use("fr"); }
};

// The members are built in the order written, and each needs the one before: the folder gives the
// path, the store opens it, the evening fills the store. They go in reverse order, so the store is
// gone before its folder.
class FindCommand : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir.file("t.db");
    storage::Store store{path};
    test::Evening evening = test::fill_evening(store);
    console::Printer plain{stdout, false};

    // Calls the rendering directly and returns the text, without parsing a command line; the
    // CommandLine test covers that part. Without a session the search spans the whole history.
    std::string render(const std::string& words, Output output = Output::table,
                       std::optional<std::int64_t> session = std::nullopt) {
        Options options{path, session, output};
        options.find = words;
        return accounts::render(View::fights, store, options, plain);
    }
};

TEST_F(FindCommand, TableOfTheFightsFoundThenTheCount) {
    // The outcome and the count line come from the current language, so it is set before anything
    // is rendered. The title stays in English.
    const Language french("fr");
    const std::string dash = i18n::t("common.dash");
    // Bravo looted plumes in the first fight only; the words in any order, capitals and accents aside.
    for (const char* words : {"bravo plume", "PLUME  Bravo", "brâvo arakne"}) {
        // Each column is as wide as its widest cell, with two spaces between columns: "Session"
        // has three spaces after it here because "Vendredi" is one letter longer. IDs and kamas
        // are aligned to the right.
        EXPECT_EQ(render(words),
                  "Fights, all sessions\n"
                  "\n"
                  "ID  When              Session   Map  Players                Outcome   Items"
                  "                                                      Kamas\n"
                  " 1  15/12/2025 12:01  Vendredi  " + dash + "    Tallyra, Alpha, Bravo  Victoire  Plume; d'Arakne \u00d74, "
                  "Bave \"fraîche\" \u00d71, Dofus \u00d72, #9000 \u00d71  200" + NB + "K\n"
                  "\n"
                  "1 sur 3 combats\n")
            << words;
    }
    // Every word must match: "charlie" alone finds a fight, but nothing holds "zzz". With no fight
    // found, the column headings and the blank lines go too, and the count follows the title
    // directly.
    EXPECT_EQ(render("charlie zzz"), "Fights, all sessions\n0 sur 3 combats\n");
    // With a session given, the total counts that session's fights alone, hence 1 of 1 where the
    // whole history has 3.
    EXPECT_EQ(render("alpha", Output::table, evening.second),
              "Fights, session 2\n"
              "\n"
              "ID  When              Session  Map  Players                Outcome   Items     Kamas\n"
              " 3  16/12/2025 12:00  Samedi   " + dash + "    Tallyra, Alpha, Bravo  Victoire  Laine \u00d71    0" + NB + "K\n"
              "\n"
              "1 sur 1 combats\n");
}

TEST_F(FindCommand, TheCountInEachLanguage) {
    struct Case {
        const char* language;
        const char* found;
        std::string large;
        std::string limited;
    } cases[] = {
        {"fr", "2 sur 3 combats", "12 sur 100" + NB + "929 combats",
         "6" + NB + "000 sur 100" + NB + "929 combats, les 500 plus récents listés"},
        {"en", "2 of 3 fights", "12 of 100" + NB + "929 fights", "6" + NB + "000 of 100" + NB + "929 fights, the 500 newest listed"},
        {"es", "2 de 3 combates", "12 de 100" + NB + "929 combates",
         "6" + NB + "000 de 100" + NB + "929 combates, los 500 más recientes en la lista"},
    };
    for (const auto& c : cases) {
        const Language language(c.language);
        const std::string text = render("laine");
        // Takes the last line. The text ends with a newline, so the search starts one character
        // before it and finds the newline that ends the previous line; the count begins just after
        // that.
        EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), std::string(c.found) + "\n") << c.language;
        EXPECT_EQ(format::fights_found(12, 100929), c.large) << c.language;
        // The third argument is how many fights are listed. When it is below the number found, 500
        // of 6000 here, the text says so; when all 12 found are listed, as in the next check, the
        // text is the same as without it.
        EXPECT_EQ(format::fights_found(6000, 100929, 500), c.limited) << c.language;
        EXPECT_EQ(format::fights_found(12, 100929, 12), c.large) << c.language;
    }
}

TEST_F(FindCommand, JsonCarriesEveryFightFound) {
    const auto found = nlohmann::json::parse(render("alpha bave", Output::json));
    EXPECT_EQ(found["words"], "alpha bave");
    EXPECT_TRUE(found["session_id"].is_null());
    EXPECT_EQ(found["found"], 2);
    EXPECT_EQ(found["total"], 3);
    ASSERT_EQ(found["fights"].size(), 2u);
    // The newest fight comes first, so fight 2 precedes fight 1.
    const auto& newest = found["fights"][0];
    EXPECT_EQ(newest["id"], 2);
    EXPECT_EQ(newest["ended_at"], test::EVENING_T + 120);
    EXPECT_EQ(newest["session_id"], evening.first);
    EXPECT_EQ(newest["session_name"], "Vendredi");
    // JSON keeps raw values where the table has display texts: null for an unknown map instead of
    // a dash, and RESULT_VICTORY instead of "Victoire".
    EXPECT_TRUE(newest["map_label"].is_null());
    EXPECT_EQ(newest["players"], (nlohmann::json{"Tallyra", "Alpha", "Charlie"}));
    EXPECT_EQ(newest["outcome"], "RESULT_VICTORY");
    EXPECT_EQ(newest["items"][0]["name"], "Bave \"fraîche\"");
    EXPECT_EQ(newest["items"][0]["quantity"], 2);
    EXPECT_EQ(newest["item_count"], 6);
    EXPECT_EQ(newest["kamas"], 45);
    EXPECT_EQ(found["fights"][1]["id"], 1);
}

TEST_F(FindCommand, CommandLine) {
    const auto run = [](std::vector<std::string> args, int& status) { return test::run_cli(std::move(args), status); };
    // Starts at a value that is neither success nor a usual failure, so a status never filled in
    // does not pass for 0.
    int status = -1;
    // The words may come as one argument or several.
    for (const auto& words : {std::vector<std::string>{"Alpha laine"}, std::vector<std::string>{"Alpha", "laine"}}) {
        // --find stands last so that the words appended below all belong to it, whether they come
        // as one argument or two. Both forms must give the same words, joined by a space.
        std::vector<std::string> args{"tallywick", "fights", "--db", path, "--json", "--find"};
        args.insert(args.end(), words.begin(), words.end());
        const auto found = nlohmann::json::parse(run(args, status));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(found["words"], "Alpha laine");
        EXPECT_EQ(found["found"], 2);
    }
    // Here another option follows the words: --session ends the list and is not taken for a word
    // to find.
    const auto one = nlohmann::json::parse(
        run({"tallywick", "fights", "--db", path, "--find", "alpha", "--session", std::to_string(evening.second), "--json"},
            status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(one["found"], 1);
    EXPECT_EQ(one["total"], 1);
    const std::string table = run({"tallywick", "fights", "--db", path, "--find", "charlie"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(table.find("Tallyra, Alpha, Charlie"), std::string::npos) << table;
    // Without words there is nothing to find: the option is required.
    testing::internal::CaptureStderr();
    run({"tallywick", "fights", "--db", path}, status);
    // Ends the capture begun above. The text is dropped, since the status alone is checked.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace tallywick::accounts
