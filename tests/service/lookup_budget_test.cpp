// DofusDB that hangs, drips or floods: every request ends by its deadline or its size cap, and the
// lookups sharing a budget give up together once it is spent.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_dofusdb.h"
#include "tallywick/service/dofusdb.h"
#include "tallywick/service/items.h"
#include "tallywick/service/maps.h"

namespace tallywick::service {
namespace {

using namespace std::chrono_literals;

std::vector<std::int64_t> ids(std::int64_t from, std::int64_t count) {
    std::vector<std::int64_t> out;
    for (std::int64_t id = from; id < from + count; ++id) out.push_back(id);
    return out;
}

class LookupBudgets : public testing::Test {
protected:
    test::FakeDofusDb dofusdb_;
    test::Misbehaviours peer_does_;  // released before the stand-in stops
    test::CapturedLog log_;
    service::HttpClient client_{dofusdb::http_options(5s)};
};

TEST_F(LookupBudgets, APeerThatHangsOrDripsCostsTheSharedBudgetOnce) {
    struct Case {
        const char* name;
        test::Misbehaviours::Answer answer;
    };
    for (const Case& c : {Case{"hang", peer_does_.hang()}, Case{"drip", peer_does_.drip(100ms)}}) {
        SCOPED_TRACE(c.name);
        dofusdb_.misbehave("/items", -1, c.answer);
        dofusdb_.misbehave("/map-positions", -1, c.answer);
        const auto asked_before = dofusdb_.targets("/items").size();
        dofusdb::LookupBudget budget(1500ms);
        const auto start = std::chrono::steady_clock::now();
        // Three batches of items, then maps: only the first request is made.
        EXPECT_TRUE(fetch_items(ids(1, 120), &client_, &budget).empty());
        const MapLookup maps = lookup_maps({101, 102}, &client_, &budget);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(budget.spent());
        EXPECT_TRUE(maps.maps.empty());
        EXPECT_FALSE(maps.answered);
        EXPECT_EQ(dofusdb_.targets("/items").size(), asked_before + 1);
        EXPECT_TRUE(dofusdb_.targets("/map-positions").empty());
        // Without the budget: three requests held for the per-step time-out, at the least.
        EXPECT_LT(took, 12s);
    }
    EXPECT_EQ(log_.count("DofusDB gave no usable answer in"), 2);
    EXPECT_EQ(log_.count("the remaining lookups are skipped"), 2);
}

TEST_F(LookupBudgets, AnswersThatArriveCostNothing) {
    for (const std::int64_t gid : ids(1, 120)) dofusdb_.add("/items", gid, {{"name", {{"fr", "x"}}}});
    dofusdb::LookupBudget budget(2s);
    EXPECT_EQ(fetch_items(ids(1, 120), &client_, &budget).size(), 120u);
    // Nothing was charged: the whole allowance is left for the next request.
    EXPECT_EQ(budget.deadline_for(30s), 2s);
    EXPECT_FALSE(budget.spent());
    EXPECT_EQ(dofusdb_.targets("/items").size(), 3u);
}

TEST_F(LookupBudgets, AnAnswerOverTheSizeCapFailsItsBatchWithTheReason) {
    dofusdb_.add("/items", 2, {{"name", {{"fr", "deux"}}}});
    dofusdb_.misbehave("/items", 0, test::Misbehaviours::flood(50u << 20));
    const auto found = fetch_items({1, 2}, &client_);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(log_.count("DofusDB lookup failed for 2 ids: the answer is larger than " +
                         std::to_string(dofusdb::MAX_ANSWER_BYTES) + " bytes"),
              1);
    dofusdb_.misbehave("/map-positions", 0, test::Misbehaviours::flood(50u << 20));
    EXPECT_FALSE(lookup_maps({7}, &client_).answered);
    EXPECT_EQ(log_.count("DofusDB map lookup failed for 1 ids: the answer is larger than"), 1);
}

}  // namespace
}  // namespace tallywick::service
