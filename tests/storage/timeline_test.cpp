#include <gtest/gtest.h>

#include "evening.h"
#include "sample_fights.h"
#include "tallywick/storage/store.h"

namespace tallywick::storage {
namespace {

using test::fight;
using test::monster;
using test::player;

constexpr double T = test::EVENING_T;  // the start of a quarter hour
constexpr std::int64_t Q = static_cast<std::int64_t>(T) / QUARTER_HOUR_S;

TEST(Timeline, FightsAndKamasPerQuarterHourOfOneSession) {
    Store store(":memory:");
    const auto other = store.start_session("other");
    store.add_fight(fight(T + 10, {player(5300000001, "Alpha", 50, 999)}), other);
    const auto id = store.start_session("evening");
    const struct {
        double ended_at;
        std::int64_t kamas_a, kamas_b;
    } fights[] = {
        {T + 10, 100, 20},              // the first quarter hour, twice
        {T + 899, 5, 0},
        {T + 900, 7, 0},                // the next one starts exactly on its boundary
        {T + 3 * 900 + 60, 0, 0},       // a quarter hour without kamas, after one without fights
        {T + 4 * 900, 3'000'000'000, 1},  // beyond what the game hands out: left out of the sums
    };
    for (const auto& f : fights) {
        store.add_fight(fight(f.ended_at, {player(5300000001, "Alpha", 50, f.kamas_a), monster(-1, f.kamas_b)}), id);
    }
    EXPECT_EQ(store.quarter_hours(id),
              (std::vector<QuarterHour>{{Q, 2, 125}, {Q + 1, 1, 7}, {Q + 3, 1, 0}, {Q + 4, 1, 1}}));
    EXPECT_EQ(store.quarter_hours(other), (std::vector<QuarterHour>{{Q, 1, 999}}));
}

TEST(Timeline, AnEmptyOrUnknownSessionHasNoQuarterHour) {
    Store store(":memory:");
    const auto id = store.start_session("empty");
    EXPECT_TRUE(store.quarter_hours(id).empty());
    EXPECT_TRUE(store.quarter_hours(id + 1).empty());
}

TEST(Timeline, EachSessionsTallyIsItsTotals) {
    Store store(":memory:");
    const auto e = test::fill_evening(store);
    // A session without fights has no tally.
    store.start_session("empty");
    const auto last = store.start_session("last");
    store.add_fight(fight(T + 6000, {player(5300000002, "Alpha", 50, 40, {{test::LAINE, 9}})}));

    const auto expected = [&store](std::int64_t session) {
        const TotalsRecord t = store.totals(session);
        return SessionTally{session, t.fights, t.total_kamas, t.total_items};
    };
    EXPECT_EQ(store.session_tallies(), (std::vector<SessionTally>{expected(e.first), expected(e.second), expected(last)}));
    EXPECT_EQ(store.session_tallies()[0], (SessionTally{e.first, 2, 245, 14}));

    // A new fight changes its own session's tally only.
    store.add_fight(fight(T + 86400 + 60, {player(5300000002, "Alpha", 52, 10, {{test::PLUME, 2}})}), e.second);
    EXPECT_EQ(store.session_tallies(), (std::vector<SessionTally>{expected(e.first), expected(e.second), expected(last)}));
    EXPECT_EQ(store.session_tallies()[1].items, 3);
}

}  // namespace
}  // namespace tallywick::storage
