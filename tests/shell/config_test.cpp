/*
 * Checks how settings are read from and written to their JSON file, byte for byte, in a temporary
 * folder. Most tests write raw text, load it, perhaps save, then compare the fields, the files
 * left in the folder and the log, which the fixture captures in a string. Loading gives defaults
 * for content it cannot use. Text that is not JSON is also copied aside, at loading or at saving,
 * so a save does not lose it; a save that fails throws.
 */
#include "tallywick/shell/config.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>
#include <string>

#include "scoped_env.h"
#include "tallywick/common/log.h"
#include "tallywick_test/temp_dir.h"

namespace fs = std::filesystem;

namespace tallywick::config {
namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing file and an empty one look alike here.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the next call reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Pins the order of the keys, the indentation by two spaces and the absence of a line feed at the
// end.
const std::string DEFAULT_FILE =
    "{\n"
    "  \"interface\": null,\n"
    "  \"autostart_capture\": true,\n"
    "  \"database\": null,\n"
    "  \"check_for_updates\": false,\n"
    "  \"language\": \"fr\"\n"
    "}";

void expect_defaults(const Settings& s) {
    EXPECT_EQ(s.interface, std::nullopt);
    EXPECT_TRUE(s.autostart_capture);
    EXPECT_EQ(s.database, std::nullopt);
    EXPECT_FALSE(s.check_for_updates);
    EXPECT_EQ(s.language, "fr");
    // An empty object, not a JSON null. The unreadable field is not checked, so this helper also
    // serves for files that could not be parsed.
    EXPECT_EQ(s.unknown, nlohmann::ordered_json::object());
}

class Config : public testing::Test {
protected:
    Config() {
        // The sink keeps a reference to log_. Using it here is fine although log_ is declared
        // last, because all members exist once the constructor's body runs.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink->set_formatter(std::make_unique<log::LineFormatter>());
        log::set_outputs({sink});
    }
    // The body runs before the members are destroyed, so the sink is taken out of the log while
    // the stream it writes to still exists.
    ~Config() override { log::set_outputs({}); }

    std::string logged() {
        // Pushes out messages still waiting in the logger before the text is read.
        log::flush();
        return log_.str();
    }

    // Comes before the two members built from its path.
    test::TempDir dir_;
    test::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
    fs::path file_ = dir_.path() / "settings.json";
    std::ostringstream log_;
};

TEST_F(Config, AMissingFileGivesDefaultsQuietly) {
    expect_defaults(load(file_));
    expect_defaults(load());  // the data folder's settings.json, not there yet
    EXPECT_EQ(logged(), "");
}

// These texts are valid JSON, so they count as readable: defaults apply without a warning, and a
// save simply replaces them.
TEST_F(Config, ATopLevelValueOtherThanAnObjectGivesDefaultsAndIsLeftUntilSaved) {
    for (const std::string text : {"[1, 2]", "42", "\"fr\""}) {
        write_bytes(file_, text);
        expect_defaults(load(file_));
        EXPECT_EQ(read_bytes(file_), text);

        save(Settings{}, file_);
        EXPECT_EQ(read_bytes(file_), DEFAULT_FILE);
    }
    EXPECT_EQ(logged(), "");
}

TEST_F(Config, UnparsableTextGivesDefaultsWithAWarning) {
    // An empty file, an object cut short, and a byte that is not valid UTF-8 inside a string.
    for (const std::string text : {"", "{\"language\": ", "{\"language\": \"\xff\"}"}) {
        write_bytes(file_, text);
        // Empties the log, so the warning for one text cannot satisfy the check for the next.
        log_.str("");
        expect_defaults(load(file_));
        EXPECT_NE(logged().find("WARNING tallywick.config: Settings at " + file_.string() +
                                " are unreadable; using defaults\n"),
                  std::string::npos)
            << text;
    }
}

TEST_F(Config, AnUnparsableFileIsKeptAsideBeforeASaveAndReported) {
    // The language and database could be made out by eye, but the missing end makes the whole text
    // unusable, so not even those two are taken over.
    const std::string original = "{\"language\": \"es\", \"database\": \"D:/fights.db\",";
    write_bytes(file_, original);
    const Settings loaded = load(file_);
    expect_defaults(loaded);
    const fs::path bad = dir_.path() / "settings.json.bad";
    ASSERT_TRUE(loaded.unreadable.has_value());
    EXPECT_EQ(loaded.unreadable->file, file_);
    EXPECT_EQ(loaded.unreadable->kept_as, bad);
    EXPECT_NE(logged().find("WARNING tallywick.config: A copy of the unreadable settings is kept at " + bad.string() + "\n"),
              std::string::npos)
        << logged();

    // The settings saved here still carry the unreadable field; the plain default text shows that
    // it is not written to the file.
    save(loaded, file_);
    EXPECT_EQ(read_bytes(file_), DEFAULT_FILE);
    EXPECT_EQ(read_bytes(bad), original);
    // Loading the same bytes again makes no second copy.
    EXPECT_FALSE(fs::exists(dir_.path() / "settings.json.bad.2"));

    // A second, different bad file never replaces the first copy: it gets the next free name.
    const std::string second = "not json at all";
    write_bytes(file_, second);
    // The name ending in .bad is taken by different bytes, so the copy goes to .bad.2.
    EXPECT_EQ(load(file_).unreadable->kept_as, dir_.path() / "settings.json.bad.2");
    EXPECT_EQ(read_bytes(bad), original);
    EXPECT_EQ(read_bytes(dir_.path() / "settings.json.bad.2"), second);
}

TEST_F(Config, ASaveOverAnUnparsableFileNotLoadedFirstKeepsItAside) {
    // Written by someone else after the window loaded its settings: the save still keeps it.
    const std::string original = "{\"interface\": \"eth0\"";
    write_bytes(file_, original);
    // Takes the first name, so the save has to find the next free one by itself.
    write_bytes(dir_.path() / "settings.json.bad", "an older copy");
    save(Settings{}, file_);
    EXPECT_EQ(read_bytes(file_), DEFAULT_FILE);
    EXPECT_EQ(read_bytes(dir_.path() / "settings.json.bad"), "an older copy");
    EXPECT_EQ(read_bytes(dir_.path() / "settings.json.bad.2"), original);
}

TEST_F(Config, AReadableFileIsNeitherReportedNorKeptAside) {
    write_bytes(file_, R"({"language": "en"})");
    EXPECT_FALSE(load(file_).unreadable.has_value());
    save(Settings{}, file_);
    EXPECT_FALSE(fs::exists(dir_.path() / "settings.json.bad"));
}

// Known keys come first in their fixed order, the others after them in the order of the file. Here
// zeta stays before alpha, and language leaves its place between them.
TEST_F(Config, UnknownKeysSurviveARoundTripAfterTheKnownOnes) {
    write_bytes(file_, R"({"zeta": {"list": [1, 2]}, "language": "es", "alpha": "café"})");
    const Settings settings = load(file_);
    EXPECT_EQ(settings.language, "es");
    EXPECT_EQ(settings.interface, std::nullopt);
    EXPECT_TRUE(settings.autostart_capture);
    EXPECT_EQ(settings.database, std::nullopt);
    EXPECT_FALSE(settings.check_for_updates);
    EXPECT_EQ(settings.unknown.dump(), R"({"zeta":{"list":[1,2]},"alpha":"café"})");

    save(settings, file_);
    EXPECT_EQ(read_bytes(file_),
              "{\n"
              "  \"interface\": null,\n"
              "  \"autostart_capture\": true,\n"
              "  \"database\": null,\n"
              "  \"check_for_updates\": false,\n"
              "  \"language\": \"es\",\n"
              "  \"zeta\": {\n"
              "    \"list\": [\n"
              "      1,\n"
              "      2\n"
              "    ]\n"
              "  },\n"
              "  \"alpha\": \"café\"\n"
              "}");
}

TEST_F(Config, EveryKnownKeyIsReadAndWrittenBack) {
    // All five values differ from the defaults, so a key forgotten in reading or in writing shows
    // up.
    Settings written;
    written.interface = "eth0";
    written.autostart_capture = false;
    written.database = "/srv/loot.db";
    written.check_for_updates = true;
    written.language = "en";
    save(written, file_);
    const Settings read = load(file_);
    EXPECT_EQ(read.interface, "eth0");
    EXPECT_FALSE(read.autostart_capture);
    EXPECT_EQ(read.database, "/srv/loot.db");
    EXPECT_TRUE(read.check_for_updates);
    EXPECT_EQ(read.language, "en");
    EXPECT_EQ(read.db_path(), fs::path("/srv/loot.db"));
}

TEST_F(Config, KnownKeysOfTheWrongTypeKeepTheirDefaults) {
    // Values are not converted: the number 1 does not count as true, nor the text "no" as false.
    write_bytes(file_, R"({"interface": 5, "autostart_capture": "no", "database": [],
                           "check_for_updates": 1, "language": null})");
    expect_defaults(load(file_));
}

TEST_F(Config, AnEmptyDatabaseTextMeansTheDefaultDatabase) {
    const struct {
        std::optional<std::string> database;
        std::optional<fs::path> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"loot.db", fs::path("loot.db")},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.database = c.database;
        // No value leaves the choice of the default database to the caller; a relative path is
        // passed on unchanged.
        EXPECT_EQ(settings.db_path(), c.expected);
    }
}

TEST_F(Config, SavingCreatesTheFolderAndLeavesNoTemporaryFile) {
    const fs::path nested = dir_.path() / "a" / "b" / "settings.json";
    Settings settings;
    save(settings, nested);
    settings.language = "en";
    // The first save makes the missing folders, the second replaces an existing file. A temporary
    // file left by either would be a second entry.
    save(settings, nested);
    EXPECT_EQ(load(nested).language, "en");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(nested.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(Config, AFailedSaveReachesTheCallerAndLeavesNothingBehind) {
    // A folder with something in it cannot be replaced by a file, so the save fails whatever
    // rights the user has.
    fs::create_directories(file_ / "occupied");  // a folder where the file should go
    EXPECT_THROW(save(Settings{}, file_), fs::filesystem_error);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++entries;
    // The one entry is the folder named settings.json itself.
    EXPECT_EQ(entries, 1);
    EXPECT_TRUE(fs::is_directory(file_ / "occupied"));
}

}  // namespace
}  // namespace tallywick::config
