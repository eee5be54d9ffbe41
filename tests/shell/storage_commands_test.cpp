// The storage commands driven through the real binary on a generated evening: replay (twice), dump,
// dedupe, rebuild and items sync, with DofusDB unreachable.
#include "tallywick/shell/storage_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/storage/store.h"
#include "tallywick_test/fights.h"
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

// A level the fight result does not carry came from a name message when the fight was recorded: a
// rebuild keeps it, while a level in the result wins.
TEST(StorageCommands, RebuildKeepsLevelsLearnedFromNameMessages) {
    test::TempDir home;
    const std::string db = home.file("t.db");
    constexpr std::uint64_t ANA = 5300000001;
    struct Case {
        std::optional<std::uint64_t> in_result;
        std::optional<std::int64_t> stored;
        std::optional<std::int64_t> rebuilt;
    } cases[] = {{std::nullopt, 57, 57}, {31, 57, 31}, {std::nullopt, std::nullopt, std::nullopt}};
    {
        storage::Store store(db);
        double ended_at = 1765800000;
        for (const auto& c : cases) {
            recognition::FightRecord r;
            r.source_client = "test-host";
            r.flow_label = "10.0.0.2:50000";
            r.ended_at = ended_at += 60;
            r.raw = test::result({test::player(ANA, 2, 13, {test::group(490, {test::item(17123, 3)})}, c.in_result), test::monster(-1)});
            recognition::FighterResult ana;
            ana.fighter_id = static_cast<std::int64_t>(ANA);
            ana.is_player = true;
            ana.name = "Ana";
            ana.level = c.stored;
            ana.kamas = 13;
            ana.loot = {{17123, 3}};
            r.fighters = {ana};
            ASSERT_TRUE(store.add_fight(r));
        }
    }
    EXPECT_EQ(rebuild(db, false), 0);
    storage::Store store(db);
    const auto rows = store.list_fights(std::nullopt, 10);  // newest first
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& c = cases[std::size(cases) - 1 - i];
        const auto detail = store.fight_detail(rows[i].id);
        ASSERT_TRUE(detail);
        ASSERT_FALSE(detail->fighters.empty());
        EXPECT_EQ(detail->fighters[0].name, "Ana");
        EXPECT_EQ(detail->fighters[0].level, c.rebuilt) << i;
    }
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
