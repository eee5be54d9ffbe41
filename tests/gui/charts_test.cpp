/*
 * Checks the charts in two layers. The first tests call the shaping functions on hand-made records
 * and compare whole result lists, so ranking, grouping and time steps are pinned down without a
 * window. The later tests put fights in a store, let a ChartsWindow draw them, and read bar sets,
 * axis labels and line points back out of the QChart objects. Those tests depend on order: a
 * session is started before its fights are stored, and after an event that reaches the window
 * indirectly they wait for a visible sign before reading the charts.
 */
#include <gtest/gtest.h>

#include <QAbstractBarSeries>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QComboBox>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QValueAxis>
#include <optional>
#include <tuple>

#include "screens_support.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/views/charts.h"
#include "tallywick/gui/views/charts_data.h"

namespace tallywick::gui {
namespace {

using charts::PackBar;
using charts::Ranked;
using charts::SessionBar;
using charts::Step;
using storage::QuarterHour;
using test::Haul;
using test::tq;

// ---------------------------------------------------------------- shaping

TEST(ChartsData, RankingsPutTheLargestFirstAndTheRestTogether) {
    // Bob and Cid tie at 5 and are given in the wrong order to show the tie-break by name. Dan's
    // zero counts neither as a bar nor among the grouped: with a limit of 3 the last bar is 5 + 5
    // = 10 for 2 clients, and with a limit of 2 it is 20 + 5 + 5 = 30 for 3.
    const std::vector<Ranked> five{{"Cid", 5}, {"Ana", 50}, {"Bob", 5}, {"Dan", 0}, {"Eve", 20}};
    const struct {
        const char* what;
        std::size_t limit;
        std::vector<Ranked> expected;
    } cases[] = {
        {"under the limit: all, largest first, ties by name, zeros left out", 12,
         {{"Ana", 50}, {"Eve", 20}, {"Bob", 5}, {"Cid", 5}}},
        {"exactly at the limit: nothing grouped", 4, {{"Ana", 50}, {"Eve", 20}, {"Bob", 5}, {"Cid", 5}}},
        {"past the limit: the last bar holds the rest", 3, {{"Ana", 50}, {"Eve", 20}, {"", 10, 2}}},
        {"a limit of two", 2, {{"Ana", 50}, {"", 30, 3}}},
    };
    for (const auto& c : cases) EXPECT_EQ(charts::ranked(five, c.limit), c.expected) << c.what;
    EXPECT_TRUE(charts::ranked({}).empty());

    // Fifty clients: twelve bars, the twelfth the thirty-nine others.
    std::vector<Ranked> fifty;
    // Clients 39 to 49 fill the first eleven bars with 149 down to 139, which leaves clients 0 to
    // 38 for the twelfth. Their sum is 39 * 100 + 741 = 4641.
    std::int64_t rest = 0;
    for (int i = 0; i < 50; ++i) {
        fifty.push_back({"client " + std::to_string(i), 100 + i});
        if (i < 39) rest += 100 + i;
    }
    const auto bars = charts::ranked(fifty);
    // Must stop the test on a wrong size, because bars[10] and back() below would otherwise read
    // outside the vector.
    ASSERT_EQ(bars.size(), charts::RANKED_BARS);
    EXPECT_EQ(bars.front(), (Ranked{"client 49", 149}));
    EXPECT_EQ(bars[10], (Ranked{"client 39", 139}));
    EXPECT_EQ(bars.back(), (Ranked{"", rest, 39}));
}

// Items won are owed plus kept, so Bravo's 1 + 9 = 10 overtakes Alpha's 6. Charlie has no kamas
// and is therefore missing from the first ranking but present in the second. With a limit of 2 the
// grouped bar also reaches 6 + 4 = 10 and still comes last.
TEST(ChartsData, ClientsByKamasAndByItemsWon) {
    storage::LedgerRecord ledger;
    ledger.clients.resize(3);
    ledger.clients[0].name = "Alpha";
    ledger.clients[0].kamas_looted = 150;
    ledger.clients[0].items_owed = 6;
    ledger.clients[1].name = "Bravo";
    ledger.clients[1].kamas_looted = 80;
    ledger.clients[1].items_owed = 1;
    ledger.clients[1].items_kept = 9;  // kept items were won too
    ledger.clients[2].name = "Charlie";
    ledger.clients[2].items_owed = 4;
    EXPECT_EQ(charts::client_kamas(ledger), (std::vector<Ranked>{{"Alpha", 150}, {"Bravo", 80}}));
    EXPECT_EQ(charts::client_items(ledger), (std::vector<Ranked>{{"Bravo", 10}, {"Alpha", 6}, {"Charlie", 4}}));
    EXPECT_EQ(charts::client_items(ledger, 2), (std::vector<Ranked>{{"Bravo", 10}, {"", 10, 2}}));
}

// A quarter hour goes in as its index since the epoch, its fights and its kamas. A step comes out
// as its start in seconds, the quarter hours it spans, its fights, its kamas and the running total
// of kamas.
TEST(ChartsData, TheEveningByQuarterHour) {
    constexpr double QS = storage::QUARTER_HOUR_S;
    const struct {
        const char* what;
        std::vector<QuarterHour> quarters;
        std::size_t max_steps;
        std::vector<Step> expected;
    } cases[] = {
        {"an empty session", {}, 96, {}},
        {"one quarter hour", {{100, 2, 30}}, 96, {{100 * QS, 1, 2, 30, 30}}},
        {"the quarter hours between fights are there, at zero",
         {{100, 2, 30}, {103, 1, 5}},
         96,
         {{100 * QS, 1, 2, 30, 30}, {101 * QS, 1, 0, 0, 30}, {102 * QS, 1, 0, 0, 30}, {103 * QS, 1, 1, 5, 35}}},
        {"too long for the steps: two quarter hours a step, aligned",
         {{101, 1, 10}, {102, 1, 20}, {105, 3, 1}},
         3,
         {{100 * QS, 2, 1, 10, 10}, {102 * QS, 2, 1, 20, 30}, {104 * QS, 2, 3, 1, 31}}},
    };
    // In the last case quarters 101 to 105 are five, too many for 3 steps, so each step takes two.
    // Steps start at multiples of two, hence 100, 102 and 104 although the first fight is in 101.
    // The kamas 10, 20 and 1 add up to 10, 30 and 31.
    for (const auto& c : cases) EXPECT_EQ(charts::evening(c.quarters, c.max_steps), c.expected) << c.what;

    // A session left open for a week: seven quarter hours a step, no more steps than asked for.
    const auto week = charts::evening({{0, 1, 1}, {671, 1, 1}});
    // Indices 0 to 671 are 672 quarter hours, and 672 / 7 gives 96 steps.
    EXPECT_EQ(week.size(), charts::EVENING_STEPS);
    EXPECT_EQ(week.front().quarters, 7);
    EXPECT_EQ(week.back().cumulative_kamas, 2);

    // A fight stamped by a clock gone years ahead: still at most the steps asked for, found at once.
    const auto jumped = charts::evening({{100, 1, 1}, {100 + 1'000'000'000'000, 1, 1}});
    // The span here is a million million quarter hours, so the step width has to be computed. Code
    // that walked or stored every quarter hour would not finish or would run out of memory.
    EXPECT_LE(jumped.size(), charts::EVENING_STEPS);
    EXPECT_EQ(jumped.front().fights, 1);
    EXPECT_EQ(jumped.back().cumulative_kamas, 2);
}

// Bars are ordered by start time, then by id, whatever the order of the rows. Tallies are joined
// by session id, and a session without one, such as Jeudi, still gets a bar of zeros.
TEST(ChartsData, SessionsOldestFirstAndTheEarliestTogether) {
    const std::vector<storage::SessionRow> rows{
        {3, "Samedi", 3000, std::nullopt, 1, 0, true},
        {2, "Vendredi", 2000, 2500.0, 2, 0, false},
        {1, "Jeudi", 1000, 1500.0, 0, 0, false},
        {4, "Doublon", 2000, 2100.0, 1, 0, false},  // started with Vendredi: by id
    };
    const std::vector<storage::SessionTally> tallies{{2, 2, 245, 14}, {3, 1, 0, 1}, {4, 1, 7, 0}};
    EXPECT_EQ(charts::sessions(rows, tallies),
              (std::vector<SessionBar>{{1, "Jeudi", 1000, 0, 0, 0},
                                       {2, "Vendredi", 2000, 2, 245, 14},
                                       {4, "Doublon", 2000, 1, 7, 0},
                                       {3, "Samedi", 3000, 1, 0, 1}}));
    // The three earliest sessions merge into one bar with id 0 and no name, which keeps the
    // earliest start, 1000. Its sums are 0 + 2 + 1 = 3 fights, 0 + 245 + 7 = 252 kamas and 0 + 14
    // + 0 = 14 items, and the final 3 is the number of sessions merged.
    EXPECT_EQ(charts::sessions(rows, tallies, 2),
              (std::vector<SessionBar>{{0, "", 1000, 3, 252, 14, 3}, {3, "Samedi", 3000, 1, 0, 1}}));
    EXPECT_TRUE(charts::sessions({}, {}).empty());
}

// Covers what can't be drawn directly: a client without tracking gets no bar, and an overdrawn
// pack must not give a negative length.
TEST(ChartsData, PacksUsedAndLeft) {
    storage::PacksRecord record;
    const auto client = [](std::string name, bool tracked, std::int64_t paid, std::int64_t used) {
        storage::ClientPackRecord c;
        c.name = std::move(name);
        c.tracked = tracked;
        c.fights_paid = paid;
        c.fights_used = used;
        c.remaining = paid - used;
        return c;
    };
    record.clients = {client("Over", true, 5, 7), client("None", false, 0, 3), client("Half", true, 10, 5),
                      client("Fresh", true, 3, 0)};
    // Over has used 7 of 5, so its remainder of -2 becomes 0 left with the overdrawn mark set. The
    // bars are 10, 7 and 3 long in all, longest first.
    EXPECT_EQ(charts::packs(record), (std::vector<PackBar>{{"Half", 5, 5}, {"Over", 7, 0, true}, {"Fresh", 0, 3}}));
    // Over and Fresh merge into 7 + 0 used and 0 + 3 left. The grouped bar does not take on Over's
    // overdrawn mark.
    EXPECT_EQ(charts::packs(record, 2), (std::vector<PackBar>{{"Half", 5, 5}, {"", 7, 3, false, 2}}));
    EXPECT_TRUE(charts::packs({}).empty());
}

// A QBarCategoryAxis keeps a category text only once, so two equal names would leave fewer labels
// than bars and shift the rest.
TEST(ChartsData, RepeatedLabelsAreMadeDistinct) {
    using Labels = std::vector<std::string>;
    EXPECT_EQ(charts::distinct({"a", "b", "a", "a"}), (Labels{"a", "b", "a (2)", "a (3)"}));
    // The second "a" would become "a (2)", but that text belongs to a later label, so it moves on
    // to "a (3)". The suffix therefore has to be checked against the whole input, not just the
    // labels already handled.
    EXPECT_EQ(charts::distinct({"a", "a", "a (2)"}), (Labels{"a", "a (3)", "a (2)"})) << "never another label's text";
}

// ---------------------------------------------------------------- the window

// What a chart draws: the labels of its category axis (in axis order, bottom up for horizontal bars)
// and the values of its bar set named `set`.
struct Drawn {
    QStringList labels;
    QList<qreal> values;
};
// Reads a chart without knowing how it was put together: axes and series of other kinds fail the
// cast and are passed over. A missing axis or bar set gives an empty list, not a failure, which
// lets the tests ask any chart for any set.
Drawn drawn(QChart* chart, const QString& set) {
    Drawn out;
    for (QAbstractAxis* axis : chart->axes()) {
        if (auto* categories = qobject_cast<QBarCategoryAxis*>(axis)) out.labels = categories->categories();
    }
    for (QAbstractSeries* series : chart->series()) {
        auto* bars = qobject_cast<QAbstractBarSeries*>(series);
        if (bars == nullptr) continue;
        for (QBarSet* s : bars->barSets()) {
            if (s->label() != set) continue;
            for (int i = 0; i < s->count(); ++i) out.values << s->at(i);
        }
    }
    return out;
}

// The y values of the line points in series order, empty for a chart without a line. It
// complements drawn(), which sees only bars.
QList<qreal> line_values(QChart* chart) {
    QList<qreal> out;
    for (QAbstractSeries* series : chart->series()) {
        if (auto* line = qobject_cast<QLineSeries*>(series)) {
            for (const QPointF& point : line->points()) out << point.y();
        }
    }
    return out;
}

class ChartsTest : public test::ScreenTest {
protected:
    // Opens the charts window through the main window's menu.
    ChartsWindow* open_charts() {
        QAction* entry = nullptr;
        for (QAction* action : window_->menu()->actions()) {
            if (action->text() == tq("menu.charts")) entry = action;
        }
        // An ASSERT macro can't be used here since it returns without a value, so the failure is
        // recorded and a null pointer goes back. Callers assert on that before they use the
        // window.
        EXPECT_NE(entry, nullptr);
        if (entry == nullptr) return nullptr;
        entry->trigger();
        return window_->charts_window();
    }
};

constexpr double T = 1765800000.0;  // the start of a quarter hour

TEST_F(ChartsTest, OpenedFromTheMenuItDrawsTheChosenSession) {
    store_->start_session("Jeudi");
    // A day before T, so this fight lies outside Vendredi. Its 50 items must stay out of the first
    // charts and turn up once every session is chosen.
    store_fight(T - 86400, {{"Tallyra"}, {"Alpha", {{1, 50}}}});
    store_->start_session("Vendredi");
    store_->set_character_role("Tallyra", storage::Role::self);
    // Each player wins 10 kamas a fight. Alpha: 2 fights, 4 items; Bravo: 1 fight, 9 items; <b>Cid</b>:
    // 1 fight, nothing.
    store_fight(T + 60, {{"Tallyra"}, {"Alpha", {{1, 3}}}, {"Bravo", {{2, 9}}}});
    // T is an exact multiple of 900, so this fight at +120 shares a quarter hour with the one at
    // +60. The next, at +1805, falls two quarter hours later and leaves the one between them
    // empty.
    store_fight(T + 120, {{"Tallyra"}, {"Alpha", {{1, 1}}}});
    store_fight(T + 2 * 900 + 5, {{"Tallyra"}, {"<b>Cid</b>"}});
    store_->add_pack("Alpha", 5);
    open();
    EXPECT_EQ(window_->charts_window(), nullptr) << "made when first asked for";
    ChartsWindow* charts = open_charts();
    ASSERT_NE(charts, nullptr);
    TW_TRY_VERIFY(charts->isVisible());
    EXPECT_TRUE(charts->isWindow());
    EXPECT_EQ(charts->heading()->text(), "Vendredi");
    EXPECT_EQ(charts->heading()->textFormat(), Qt::PlainText);

    const Drawn kamas = drawn(charts->kamas_chart(), tq("charts.kamas"));
    // Bravo and Cid tie at 10. The ranking puts "<" before "B", and the axis runs bottom up, so
    // Bravo ends up lowest. The label is expected in escaped form, whereas the heading above
    // relies on plain text format instead.
    EXPECT_EQ(kamas.labels, (QStringList{"Bravo", "&lt;b&gt;Cid&lt;/b&gt;", "Alpha"})) << "largest at the top, names as text";
    EXPECT_EQ(kamas.values, (QList<qreal>{10, 10, 20}));
    const Drawn items = drawn(charts->items_chart(), tq("charts.items"));
    EXPECT_EQ(items.labels, (QStringList{"Alpha", "Bravo"}));
    EXPECT_EQ(items.values, (QList<qreal>{4, 9}));

    // The evening: three quarter hours, the middle one without a fight.
    EXPECT_TRUE(charts->time_chart()->title().contains(tq("charts.evening").toHtmlEscaped()));
    EXPECT_EQ(drawn(charts->time_chart(), tq("charts.fights")).values, (QList<qreal>{2, 0, 1}));
    // These kamas include those of Tallyra, who has no bar in the client charts: three players and
    // then two make 30 + 20 = 50 in the first quarter hour, and two more make 20 in the third. The
    // line below is their running total.
    EXPECT_EQ(drawn(charts->time_chart(), tq("charts.kamas")).values, (QList<qreal>{50, 0, 20}));
    EXPECT_EQ(line_values(charts->time_chart()), (QList<qreal>{50, 50, 70}));

    // Alpha's pack of five: the two fights since it was bought count, none here (bought after them).
    const Drawn packs = drawn(charts->packs_chart(), tq("charts.left"));
    EXPECT_EQ(packs.labels, (QStringList{"Alpha"}));
    EXPECT_EQ(packs.values, (QList<qreal>{5}));

    // Every session: the sessions side by side, oldest first.
    window_->session_picker()->setCurrentIndex(0);
    TW_TRY_VERIFY(charts->heading()->text() == tq("session.all"));
    // The same chart object that held the quarter hours now holds one group of bars per session.
    // Vendredi's 13 items are 3 + 9 + 1.
    const Drawn sessions = drawn(charts->time_chart(), tq("charts.items"));
    EXPECT_EQ(sessions.labels, (QStringList{"Jeudi", "Vendredi"}));
    EXPECT_EQ(sessions.values, (QList<qreal>{50, 13}));
    EXPECT_EQ(drawn(charts->time_chart(), tq("charts.kamas")).values, (QList<qreal>{20, 70}));
    // Bravo's 9 lies below Alpha's 50 + 3 + 1 = 54.
    EXPECT_EQ(drawn(charts->items_chart(), tq("charts.items")).values, (QList<qreal>{9, 54})) << "Alpha's of both sessions";
}

TEST_F(ChartsTest, FollowsNewFightsAndRebuildsOnlyWhenShown) {
    store_->start_session("Vendredi");
    store_->set_character_role("Tallyra", storage::Role::self);
    store_fight(T + 60, {{"Tallyra"}, {"Alpha", {{1, 3}}}});
    open();
    ChartsWindow* charts = open_charts();
    ASSERT_NE(charts, nullptr);
    TW_TRY_VERIFY(charts->isVisible());
    EXPECT_EQ(drawn(charts->items_chart(), tq("charts.items")).values, (QList<qreal>{3}));

    // A fight arrives while the window is open: drawn at once.
    const int before = charts->rebuilds();
    arrive(T + 900 + 30, {{"Tallyra"}, {"Alpha", {{1, 2}}}, {"Bravo", {{2, 7}}}});
    // Alpha rises to 3 + 2 = 5 and Bravo enters with 7. The bars run bottom up, so the smaller
    // value comes first.
    TW_TRY_VERIFY(drawn(charts->items_chart(), tq("charts.items")).values == (QList<qreal>{5, 7}));
    EXPECT_EQ(drawn(charts->time_chart(), tq("charts.fights")).values, (QList<qreal>{1, 1}));
    EXPECT_GT(charts->rebuilds(), before);

    // Closed, it only takes note of the next fight...
    charts->close();
    TW_TRY_VERIFY(!charts->isVisible());
    // Both counters are read only once the window is known to be hidden, so that a rebuild made
    // while it was still open can't be mistaken for one made after closing.
    const int hidden = charts->rebuilds();
    const int asked = charts->refreshes();
    arrive(T + 2 * 900 + 30, {{"Tallyra"}, {"Bravo", {{2, 4}}}});
    // Nothing visible changes in a hidden window, so the refresh counter is the sign that the
    // fight has been noticed. Without this wait the checks below could pass simply because they
    // ran too early.
    TW_TRY_VERIFY(charts->refreshes() > asked);
    EXPECT_TRUE(charts->stale());
    EXPECT_EQ(charts->rebuilds(), hidden);
    EXPECT_EQ(drawn(charts->items_chart(), tq("charts.items")).values, (QList<qreal>{5, 7}));

    // ...and draws it once shown again.
    charts->show();
    TW_TRY_VERIFY(!charts->stale());
    // Exactly one rebuild on showing, however the window learned of the change. Bravo then stands
    // at 7 + 4 = 11.
    EXPECT_EQ(charts->rebuilds(), hidden + 1);
    EXPECT_EQ(drawn(charts->items_chart(), tq("charts.items")).values, (QList<qreal>{5, 11}));
    EXPECT_EQ(drawn(charts->time_chart(), tq("charts.fights")).values, (QList<qreal>{1, 1, 1}));
}

// A chart keeps its series and axes from one rebuild to the next: whatever it showed before, a
// rebuild leaves exactly what a chart drawn afresh would show, no series or axis left over.
TEST_F(ChartsTest, ARebuildLeavesWhatAFreshChartShows) {
    const auto thursday = store_->start_session("Jeudi");
    store_->set_character_role("Tallyra", storage::Role::self);
    store_fight(T - 86400, {{"Tallyra"}, {"Alpha", {{1, 50}}}, {"Bravo", {{2, 1}}}});
    const auto friday = store_->start_session("Vendredi");
    store_fight(T + 60, {{"Tallyra"}, {"Cid", {{1, 3}}}});
    store_->add_pack("Alpha", 5);
    const auto empty = store_->start_session("Samedi");

    // Counts reveal a left-over series or axis that a comparison of values alone could miss.
    const auto shape = [](QChart* chart) {
        return std::make_tuple(chart->series().size(), chart->axes().size(), chart->title());
    };
    // Fixes the order of the four charts, so that index c means the same chart in both windows.
    const auto charts_of = [&](ChartsWindow& w) {
        std::vector<QChart*> all{w.kamas_chart(), w.items_chart(), w.time_chart(), w.packs_chart()};
        return all;
    };
    ChartsWindow kept(*store_, nullptr);
    // Every change of kind: one session to another, to none, to every session, to an empty one, back.
    const std::vector<std::optional<std::int64_t>> scopes{thursday, friday, std::nullopt, empty, friday, std::nullopt, thursday, empty, thursday};
    for (const auto& scope : scopes) {
        kept.set_session(scope);
        // Made anew for each scope and then dropped, so nothing from an earlier scope can be in
        // it. It serves as the reference for the window that is kept.
        ChartsWindow fresh(*store_, nullptr);
        fresh.set_session(scope);
        const std::string name = scope ? std::to_string(*scope) : "all";
        for (std::size_t c = 0; c < 4; ++c) {
            QChart* a = charts_of(kept)[c];
            QChart* b = charts_of(fresh)[c];
            EXPECT_EQ(shape(a), shape(b)) << "chart " << c << " of " << name;
            // Every set name is asked of every chart. Where a chart has no such set both sides
            // give empty values, so one loop fits all four charts.
            for (const QString& set : {tq("charts.kamas"), tq("charts.items"), tq("charts.fights"), tq("charts.used"), tq("charts.left")}) {
                const Drawn x = drawn(a, set), y = drawn(b, set);
                EXPECT_EQ(x.labels, y.labels) << "chart " << c << " of " << name;
                EXPECT_EQ(x.values, y.values) << "chart " << c << " of " << name << ", " << set.toStdString();
            }
            EXPECT_EQ(line_values(a), line_values(b)) << "chart " << c << " of " << name;
            for (QAbstractAxis* axis : b->axes()) {
                auto* values = qobject_cast<QValueAxis*>(axis);
                if (values == nullptr) continue;
                // Value axes are matched by side, maximum and tick count instead of by position,
                // since a rebuild may leave them in another order than a fresh chart has.
                bool same = false;
                for (QAbstractAxis* other : a->axes()) {
                    auto* o = qobject_cast<QValueAxis*>(other);
                    if (o != nullptr && o->alignment() == values->alignment() && o->max() == values->max() &&
                        o->tickCount() == values->tickCount())
                        same = true;
                }
                EXPECT_TRUE(same) << "a value axis of chart " << c << " of " << name;
            }
        }
    }
    // The evening drawn again after every session's bars: its three series and four axes.
    kept.set_session(friday);
    EXPECT_EQ(kept.time_chart()->series().size(), 3);
    EXPECT_EQ(kept.time_chart()->axes().size(), 4);
    EXPECT_EQ(drawn(kept.time_chart(), tq("charts.fights")).values, (QList<qreal>{1}));
}

TEST_F(ChartsTest, FiftyClientsReadAsTwelveBars) {
    const auto session = store_->start_session("Samedi");
    store_->set_character_role("Tallyra", storage::Role::self);
    std::vector<Haul> hauls{{"Tallyra"}};
    // Clients 100 to 149 win 1 to 50 items. The eleven largest are 139 to 149, and the other 39
    // share the lowest bar.
    for (int i = 0; i < 50; ++i) hauls.push_back({"Client " + std::to_string(100 + i), {{1, 1 + i}}});
    store_fight(T, hauls);
    ChartsWindow charts(*store_, nullptr);
    // The window is never shown, and the chart is read straight after this call. Choosing a
    // session must therefore draw by itself, unlike a fight that arrives while the window is
    // closed.
    charts.set_session(session);
    const Drawn items = drawn(charts.items_chart(), tq("charts.items"));
    ASSERT_EQ(items.labels.size(), static_cast<qsizetype>(charts::RANKED_BARS));
    EXPECT_EQ(items.labels.front(), tq("charts.others", {{"count", "39"}}));
    EXPECT_EQ(items.labels.back(), "Client 149");
    EXPECT_EQ(items.values.back(), 50);
}

}  // namespace
}  // namespace tallywick::gui
