// `tallywick replay` asked to stop mid-way by a signal: it stops reading, keeps every fight read so
// far whole, exits with 128 plus the signal's number, and a second replay of the file stores the rest
// without a copy of any fight.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "tallywick/storage/store.h"
#include "tallywick_binary.h"
#include "tallywick_test/temp_dir.h"
#include "tallywick_test/truth_checks.h"
#include "trafficgen/trafficgen.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;

// Enough fights that replaying them takes several seconds after the first batch is committed.
constexpr int FIGHTS = 3000;

const trafficgen::Scenario& long_evening() {
    static const trafficgen::Scenario s = [] {
        trafficgen::Options o;
        o.seed = 77;
        o.fights = FIGHTS;
        o.clients = 2;
        o.noise = 1.0;
        return trafficgen::generate(o);
    }();
    return s;
}

// The fights committed so far, read beside the replay without taking its write lock; nothing while
// the database or its schema is not there yet.
std::optional<long> committed_fights(const std::string& db) {
    sqlite3* handle = nullptr;
    std::optional<long> count;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM fight", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return count;
}

// Every stored fight is one of the evening's, once, with every fighter and every loot line.
void expect_whole_fights(const std::string& db, const trafficgen::Scenario& s, std::size_t expected_count,
                         test::NameAt names) {
    storage::Store store(db);
    const auto rows = store.list_fights(std::nullopt, FIGHTS * 2);
    ASSERT_EQ(rows.size(), expected_count);
    for (const auto& row : rows) {
        const auto truth = std::find_if(s.fights.begin(), s.fights.end(), [&row](const trafficgen::TruthFight& f) {
            return row.flow_label == f.flow_label && std::abs(row.ended_at - f.ended_at) < 1e-6;
        });
        ASSERT_NE(truth, s.fights.end()) << "fight " << row.id << " is none of the evening's";
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                [&row](const storage::FightRow& other) {
                                    return other.flow_label == row.flow_label &&
                                           std::abs(other.ended_at - row.ended_at) < 1e-6;
                                }),
                  1);
        const auto detail = store.fight_detail(row.id);
        ASSERT_TRUE(detail.has_value());
        std::vector<trafficgen::TruthFighter> order = truth->fighters;
        std::stable_partition(order.begin(), order.end(), [](const auto& f) { return f.is_player; });
        ASSERT_EQ(detail->fighters.size(), order.size()) << "fight " << row.id;
        for (std::size_t k = 0; k < order.size(); ++k) test::expect_fighter_is(detail->fighters[k], order[k], names);
    }
}

struct StopCase {
    int signal;
    int status;
};

class ReplaySignals : public testing::TestWithParam<StopCase> {};

TEST_P(ReplaySignals, StopKeepsWholeFightsAndTheNextReplayStoresTheRest) {
    const trafficgen::Scenario& s = long_evening();
    test::TempDir home;
    const std::string capture = home.file("long.pcap");
    trafficgen::write_pcap(s, capture);
    const std::string db = home.file("t.db");

    {
        test::ChildProcess child({TALLYWICK_BINARY, "replay", capture, "--db", db},
                                 test::tallywick_options(home, test::CLOSED_DOFUSDB_URL));
        // Mid-way: once a first batch is committed, while the rest is still being read.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        std::optional<long> stored;
        while (std::chrono::steady_clock::now() < deadline && !child.try_wait()) {
            stored = committed_fights(db);
            if (stored && *stored > 0) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(stored && *stored > 0) << "no fight was committed while the replay ran";
        child.kill(GetParam().signal);
        const std::string output = child.read_all();
        const int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself\n" << output;
        EXPECT_EQ(WEXITSTATUS(status), GetParam().status) << output;
        EXPECT_NE(output.find("Stopped by signal " + std::to_string(GetParam().signal) + ": "), std::string::npos)
            << output;
    }
    const std::optional<long> kept = committed_fights(db);
    ASSERT_TRUE(kept.has_value());
    EXPECT_GT(*kept, 0);
    EXPECT_LT(*kept, static_cast<long>(s.fights.size())) << "the replay was not stopped mid-way";
    expect_whole_fights(db, s, static_cast<std::size_t>(*kept), test::NameAt::either);

    const test::Finished again = test::run_tallywick(home, {"replay", capture, "--db", db});
    EXPECT_EQ(again.exit_code(), 0) << again.output;
    expect_whole_fights(db, s, s.fights.size(), test::NameAt::stored);
}

INSTANTIATE_TEST_SUITE_P(EachStopSignal, ReplaySignals,
                         testing::Values(StopCase{SIGTERM, 143}, StopCase{SIGINT, 130}, StopCase{SIGHUP, 129}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.signal == SIGTERM ? "SIGTERM"
                                                : info.param.signal == SIGINT ? "SIGINT"
                                                                              : "SIGHUP");
                         });

}  // namespace
}  // namespace tallywick
