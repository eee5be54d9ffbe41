// The storage commands driven through the real binary on a generated evening: replay (twice), dump,
// dedupe, rebuild and items sync, with DofusDB unreachable.
#include "tallywick/shell/storage_commands.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"
#include "trafficgen/trafficgen.h"

extern char** environ;

namespace tallywick::storage_commands {
namespace {

using testing::HasSubstr;

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the program with these arguments, its data folder in `home`, DofusDB on a closed local port.
Outcome run(const test::TempDir& home, std::vector<std::string> args) {
    std::vector<std::string> env_text = {"LOCALAPPDATA=" + home.path().string(), "TALLYWICK_DOFUSDB_URL=http://127.0.0.1:9",
                                         "HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    args.insert(args.begin(), TALLYWICK_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    Outcome result;
    if (posix_spawn(&pid, TALLYWICK_BINARY, &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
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

    Outcome empty = run(home, {"dump", "--db", db});
    EXPECT_EQ(empty.status, 1);
    EXPECT_THAT(empty.output, HasSubstr("No such fight."));

    Outcome first = run(home, {"replay", capture, "--db", db});
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_THAT(first.output, HasSubstr(n + " fights ingested, 0 already known"));
    EXPECT_THAT(first.output, HasSubstr("'messages': "));
    Outcome second = run(home, {"replay", capture, "--db", db});
    EXPECT_THAT(second.output, HasSubstr("0 fights ingested, " + n + " already known"));

    Outcome dumped = run(home, {"dump", "--db", db});
    EXPECT_EQ(dumped.status, 0) << dumped.output;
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
    Outcome rebuilt = run(home, {"rebuild", "--db", db});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.output;
    EXPECT_THAT(rebuilt.output, HasSubstr(n + " fights re-decoded"));
    EXPECT_EQ(snapshot(), before);

    Outcome sync = run(home, {"items", "sync", "--db", db});
    EXPECT_EQ(sync.status, 0) << sync.output;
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
