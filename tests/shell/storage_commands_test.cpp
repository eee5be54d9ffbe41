// The storage commands driven through the real binary on a generated evening: replay (twice), dump,
// dedupe, rebuild and items sync, with DofusDB unreachable.
#include "tallywick/shell/storage_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/storage/store.h"
#include "tallywick_binary.h"
#include "tallywick_test/temp_dir.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::storage_commands {
namespace {

using testing::HasSubstr;

// Runs the program with these arguments, its data folder in `home`, DofusDB on a closed local port.
test::Finished run(const test::TempDir& home, const std::vector<std::string>& args) {
    return test::run_tallywick(home, args);
}

TEST(StorageCommands, ReplayDumpDedupeRebuildAndSync) {
    test::TempDir home;
    trafficgen::Options o;
    o.seed = 31;
    o.fights = 5;
    o.noise = 0.3;
    const trafficgen::Scenario s = trafficgen::generate(o);
    const std::string capture = home.file("evening.pcap");
    trafficgen::write_pcap(s, capture);
    const std::string db = home.file("t.db");
    const std::string n = std::to_string(s.fights.size());

    test::Finished missing = run(home, {"dump", "--db", db});
    EXPECT_EQ(missing.exit_code(), 1);
    EXPECT_THAT(missing.output, HasSubstr("There is no database at " + db + "."));

    test::Finished first = run(home, {"replay", capture, "--db", db});
    EXPECT_EQ(first.exit_code(), 0) << first.output;
    EXPECT_THAT(first.output, HasSubstr(n + " fights ingested, 0 already known"));
    EXPECT_THAT(first.output, HasSubstr("'messages': "));
    test::Finished second = run(home, {"replay", capture, "--db", db});
    EXPECT_THAT(second.output, HasSubstr("0 fights ingested, " + n + " already known"));

    test::Finished dumped = run(home, {"dump", "--db", db});
    EXPECT_EQ(dumped.exit_code(), 0) << dumped.output;
    EXPECT_THAT(dumped.output, HasSubstr("raw structure"));
    EXPECT_THAT(dumped.output, HasSubstr("  decoded: "));
    EXPECT_THAT(run(home, {"dump", "999", "--db", db}).output, HasSubstr("No such fight."));

    EXPECT_THAT(run(home, {"dedupe", "--db", db}).output, HasSubstr("No duplicate fights."));

    auto snapshot = [&db] {
        storage::Store store(db);
        std::vector<std::tuple<double, std::optional<std::int64_t>, std::optional<std::int64_t>, std::string, std::vector<std::string>>> rows;
        for (const auto& row : store.list_fights(std::nullopt, 100)) {
            const auto detail = store.fight_detail(row.id);
            std::vector<std::string> names;
            for (const auto& f : detail->fighters) names.push_back(f.display_name + "/" + std::to_string(f.kamas));
            rows.emplace_back(row.ended_at, row.session_id, row.map_id, row.flow_label.value_or(""), names);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const auto before = snapshot();
    ASSERT_EQ(before.size(), s.fights.size());
    test::Finished rebuilt = run(home, {"rebuild", "--db", db});
    EXPECT_EQ(rebuilt.exit_code(), 0) << rebuilt.output;
    EXPECT_THAT(rebuilt.output, HasSubstr(n + " fights re-decoded"));
    EXPECT_EQ(snapshot(), before);

    test::Finished sync = run(home, {"items", "sync", "--db", db});
    EXPECT_EQ(sync.exit_code(), 0) << sync.output;
    EXPECT_THAT(sync.output, HasSubstr("item ids via DofusDB\u2026"));
    EXPECT_THAT(sync.output, HasSubstr("0 resolved, "));
}

TEST(StorageCommands, CounterMappingAndIds) {
    const std::vector<std::pair<std::string, std::uint64_t>> counters = {{"packets", 3}, {"streams", 1}};
    EXPECT_EQ(format_counter_mapping(counters, 80), "{'packets': 3, 'streams': 1}");
    EXPECT_EQ(format_counter_mapping(counters, 10), "{\n    'packets': 3,\n    'streams': 1\n}");
    EXPECT_EQ(format_ids({3, 5, 8}), "[3, 5, 8]");
    EXPECT_EQ(format_ids({}), "[]");
}

}  // namespace
}  // namespace tallywick::storage_commands
