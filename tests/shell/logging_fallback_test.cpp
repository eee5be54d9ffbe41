// A log folder that cannot be written does not stop a command: `replay` of the sample evening with a
// plain file where the logs folder should be stores its fights and says once, on standard error, that
// it logs there only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tallywick/storage/store.h"
#include "tallywick_binary.h"
#include "tallywick_test/temp_dir.h"

namespace tallywick {
namespace {

using testing::HasSubstr;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

TEST(LoggingFallback, ReplayRunsWithAPlainFileWhereTheLogsFolderShouldBe) {
    test::TempDir home;
    std::filesystem::create_directories(home.path() / "Tallywick");
    std::ofstream(home.path() / "Tallywick" / "logs") << "not a folder";
    const std::string db = home.file("t.db");

    const test::Finished replay = test::run_tallywick(home, {"replay", TW_EXAMPLES_DIR "/sample-evening.pcap", "--db", db});

    EXPECT_EQ(replay.exit_code(), 0) << replay.output;
    EXPECT_THAT(replay.output, HasSubstr("10 fights ingested, 0 already known"));
    EXPECT_EQ(count(replay.output, "logging to standard error only"), 1u) << replay.output;
    EXPECT_THAT(replay.output, HasSubstr("WARNING tallywick.logging_setup: Cannot write the log file ("));
    storage::Store store(db);
    EXPECT_EQ(store.list_fights(std::nullopt, 100).size(), 10u);
}

}  // namespace
}  // namespace tallywick
