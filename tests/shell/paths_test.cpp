/*
 * Tests where the program finds its folders and files, using real directory trees in a temporary
 * folder. Writable data goes below LOCALAPPDATA or, without it, the home folder; read-only data is
 * looked for beside the binary and then in the installed share folder. Lookups of writable data
 * change the disk, creating folders or renaming the legacy one, so tests with several cases clear
 * the tree in between where leftovers would hide a fault.
 */
#include "tallywick/shell/paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "scoped_env.h"
#include "tallywick_test/temp_dir.h"

namespace fs = std::filesystem;

namespace tallywick::paths {
namespace {

using test::ScopedEnv;

class Paths : public testing::Test {
protected:
    test::TempDir base_;
    ScopedEnv local_app_data_{"LOCALAPPDATA", base_.path().string()};
};

TEST_F(Paths, DataFolderIsCreatedUnderLocalAppData) {
    EXPECT_EQ(data_dir(), base_.path() / "Tallywick");
    EXPECT_TRUE(fs::is_directory(base_.path() / "Tallywick"));
}

TEST_F(Paths, WithoutLocalAppDataTheHomeFolderIsTheBase) {
    // An unset variable and an empty one must be treated alike; an empty base would otherwise give
    // a relative path.
    const std::optional<std::string> values[] = {std::nullopt, std::string()};
    for (const auto& value : values) {
        // Covers the fixture's value for this iteration only.
        ScopedEnv local("LOCALAPPDATA", value);
        ScopedEnv home("HOME", base_.path().string());
        EXPECT_EQ(data_dir(), base_.path() / ".local" / "share" / "Tallywick");
    }
}

TEST_F(Paths, FilesAndFoldersLiveInTheDataFolder) {
    const fs::path data = base_.path() / "Tallywick";
    const struct {
        fs::path (*function)();
        fs::path expected;
        bool is_folder;
    } cases[] = {
        {log_dir, data / "logs", true},
        {icon_cache_dir, data / "icons", true},
        {default_db_path, data / "tallywick.db", false},
        {config_path, data / "settings.json", false},
        {instance_lock_path, data / "instance.lock", false},
    };
    for (const auto& c : cases) {
        // Starting without the data folder makes each function prove that it creates the parent by
        // itself, not relying on the case before.
        fs::remove_all(data);
        EXPECT_EQ(c.function(), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected.parent_path())) << c.expected;
        // Folder functions create what they return, while file functions only name it: log_dir
        // leaves "logs" behind, but config_path leaves no settings.json.
        EXPECT_EQ(fs::exists(c.expected), c.is_folder) << c.expected;
    }
}

TEST_F(Paths, TheLegacyFolderIsRenamedOnce) {
    // The legacy name differs only in its capital W, so this test needs a file system that tells
    // case apart.
    fs::create_directories(base_.path() / "TallyWick");
    std::ofstream(base_.path() / "TallyWick" / "tallywick.db") << "data";

    // The first call renames the folder; the second finds no legacy folder and must leave the
    // moved database alone.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(data_dir(), base_.path() / "Tallywick");
        EXPECT_TRUE(fs::exists(base_.path() / "Tallywick" / "tallywick.db"));
        EXPECT_FALSE(fs::exists(base_.path() / "TallyWick"));
    }
}

TEST_F(Paths, AFailedRenameKeepsUsingTheLegacyFolder) {
    fs::create_directories(base_.path() / "TallyWick");
    // A dangling link under the new name: the folder does not exist, yet nothing can be renamed onto it.
    fs::create_symlink(base_.path() / "nowhere", base_.path() / "Tallywick");

    EXPECT_EQ(data_dir(), base_.path() / "TallyWick");
    EXPECT_TRUE(fs::is_directory(base_.path() / "TallyWick"));
    // The data folder must not be created through the link either.
    EXPECT_FALSE(fs::exists(base_.path() / "nowhere"));
}

TEST_F(Paths, ReadOnlyDataFoldersAndTheIconIsOnlyReportedWhenItExists) {
    // Whether an icon exists depends on where the test runs, so both outcomes are accepted as long
    // as the answer agrees with the disk.
    const std::optional<fs::path> icon = app_icon_path();
    EXPECT_EQ(asset_dir().filename(), "assets");
    EXPECT_EQ(locale_dir().filename(), "locales");
    if (icon) {
        EXPECT_EQ(*icon, asset_dir() / "icon.png");
        EXPECT_TRUE(fs::is_regular_file(*icon));
    } else {
        EXPECT_FALSE(fs::is_regular_file(asset_dir() / "icon.png"));
    }
}

// An installed or unpacked tree: the binary in <root>/usr/bin, its data in <root>/usr/share/tallywick.
TEST_F(Paths, ReadOnlyDataIsFoundBesideTheBinaryOrInTheInstalledDataFolder) {
    const fs::path bin = base_.path() / "usr" / "bin";
    const fs::path beside = bin / "locales";
    const fs::path installed = base_.path() / "usr" / "share" / "tallywick" / "locales";
    const struct {
        bool make_beside;
        bool make_installed;
        fs::path expected;
    } cases[] = {
        {false, true, installed},
        {true, true, beside},
        {true, false, beside},
    };
    for (const auto& c : cases) {
        fs::remove_all(base_.path() / "usr");
        // The binary's folder went with the rest of the tree, so it is made again even when
        // nothing lies beside it.
        fs::create_directories(bin);
        if (c.make_beside) fs::create_directories(beside);
        if (c.make_installed) fs::create_directories(installed);
        EXPECT_EQ(read_only_dir_for(bin, "locales"), c.expected) << c.make_beside << c.make_installed;
    }
}

TEST_F(Paths, AFileWhereTheDataFolderShouldBeIsPassedOver) {
    const fs::path bin = base_.path() / "usr" / "bin";
    const fs::path installed = base_.path() / "usr" / "share" / "tallywick" / "assets";
    fs::create_directories(bin);
    fs::create_directories(installed);
    // A mere existence check would stop at this file; the lookup must require a folder and go on
    // to the installed one.
    std::ofstream(bin / "assets") << "not a folder";
    EXPECT_EQ(read_only_dir_for(bin, "assets"), installed);
}

}  // namespace
}  // namespace tallywick::paths
