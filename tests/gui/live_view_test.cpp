#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QTabWidget>

#include "screens_support.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"

namespace tallywick::gui {
namespace {

using test::Haul;
using test::tq;

class LiveViewTest : public test::ScreenTest {};

TEST_F(LiveViewTest, AnEmptyDatabaseShowsTheEmptyMessage) {
    IconCache icons(icons_dir());
    LiveView view(*store_, icons);
    view.refresh();
    auto* empty = view.content()->findChild<Empty*>();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->label()->text(), tq("live.empty"));
    EXPECT_TRUE(view.cards().empty());
}

TEST_F(LiveViewTest, AMapArrivesAfterTheFightAndAnUnnamedItemShowsItsNumber) {
    store_->start_session("Tonight");
    const auto id = store_fight(1000, {{"Tallyra", {{17123, 2}}}, {"Alice"}});
    open();
    show_tab(window_->live_view());
    auto cards = window_->live_view()->cards();
    ASSERT_EQ(cards.size(), 1U);
    EXPECT_EQ(cards[0]->map_label()->text(), tq("live.map_pending"));
    ASSERT_EQ(cards[0]->loot_labels().size(), 2U) << "two players; the monster with nothing is left out";
    EXPECT_TRUE(cards[0]->loot_labels()[0]->text().contains(QStringLiteral("#17123"))) << cards[0]->loot_labels()[0]->text().toStdString();
    EXPECT_EQ(cards[0]->loot_labels()[1]->text(), tq("common.dash"));

    store_->upsert_maps({{88080896, 5, -3, 42, std::string("Astrub")}});
    store_->set_fight_map(id, 88080896);
    service_->publish(service::ServiceEvent{"fight_updated", store_->fight_detail(id), {}});
    TW_TRY_VERIFY(window_->live_view()->cards().at(0)->map_label()->text() == "[5,-3]");
}

TEST_F(LiveViewTest, FreshFightsKeepTheirBorderUntilTheSessionChanges) {
    const auto older = store_->start_session("Friday");
    store_fight(500, {{"Tallyra"}, {"Alice"}}, older);
    const auto tonight = store_->start_session("Tonight");
    const auto watched = store_fight(1000, {{"Tallyra"}, {"Alice"}}, tonight);
    open();
    show_tab(window_->live_view());
    auto* live = window_->live_view();
    const auto freshness = [live] {
        std::vector<bool> out;
        for (auto* card : live->cards()) out.push_back(card->fresh());
        return out;
    };
    EXPECT_EQ(freshness(), std::vector<bool>{false}) << "stored before the window watched";

    arrive(2000, {{"Tallyra"}, {"Alice"}});
    TW_TRY_VERIFY(live->cards().size() == 2);
    arrive(3000, {{"Tallyra"}, {"Bob"}});
    TW_TRY_VERIFY(live->cards().size() == 3);
    EXPECT_EQ(freshness(), (std::vector<bool>{true, true, false})) << "newest first; the border stays";
    EXPECT_EQ(live->cards().back()->fight_id(), watched);

    window_->session_picker()->setCurrentIndex(window_->session_picker()->findData(QVariant::fromValue<qlonglong>(older)));
    EXPECT_EQ(freshness(), std::vector<bool>{false});
    window_->session_picker()->setCurrentIndex(window_->session_picker()->findData(QVariant::fromValue<qlonglong>(tonight)));
    EXPECT_EQ(freshness(), (std::vector<bool>{false, false, false})) << "gone with the session change";
}

// A new fight must not cost forty new cards: the cards whose text did not change are kept, in their
// new places, and the one pushed out of the feed is deleted.
TEST_F(LiveViewTest, ANewFightAddsOneCardAndKeepsTheOthers) {
    store_->start_session("Tonight");
    for (int k = 0; k < MAX_FEED; ++k) store_fight(1000 + 10 * k, {{"Tallyra"}, {"Alice", {{17, 1 + k}}}});
    open();
    show_tab(window_->live_view());
    auto* live = window_->live_view();
    std::vector<QPointer<FightCard>> before;
    for (auto* card : live->cards()) before.emplace_back(card);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(MAX_FEED));

    arrive(5000, {{"Tallyra"}, {"Bob", {{18, 1}}}});
    TW_TRY_VERIFY(live->cards().at(0)->fight_id() != before[0]->fight_id());
    const auto after = live->cards();
    ASSERT_EQ(after.size(), static_cast<std::size_t>(MAX_FEED));
    EXPECT_TRUE(after[0]->fresh());
    for (int k = 0; k + 1 < MAX_FEED; ++k) EXPECT_EQ(after[k + 1], before[k].data()) << "card " << k << " kept";
    EXPECT_TRUE(before.back().isNull()) << "the oldest card left the feed";
}

TEST_F(LiveViewTest, HistoryReadsFightersOnlyWhenARowIsExpanded) {
    store_->start_session("Tonight");
    store_->upsert_items({{17123, "Plume", std::nullopt, 1, std::nullopt, std::nullopt}});
    store_fight(1000, {{"Tallyra", {{17123, 2}, {17124, 1}}}, {"Alice"}});
    store_fight(2000, {{"Tallyra"}});
    FightsView view(*store_);
    view.refresh();
    auto* tree = view.tree();
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(view.details_read(), 0);
    auto* older = tree->topLevelItem(1);
    EXPECT_EQ(older->text(3), tq("common.dash")) << "no map";
    EXPECT_EQ(older->text(4), "3");
    ASSERT_EQ(older->childCount(), 1);
    EXPECT_EQ(older->child(0)->text(0), QStringLiteral("\u2026"));

    older->setExpanded(true);
    EXPECT_EQ(view.details_read(), 1);
    ASSERT_EQ(older->childCount(), 2);
    EXPECT_EQ(older->child(0)->text(0), "Tallyra");
    EXPECT_EQ(older->child(0)->text(1), tq("common.level_short", {{"level", "50"}}));
    EXPECT_EQ(older->child(0)->text(3), QStringLiteral("Plume \u00d72 \u00b7 #17124 \u00d71"));
    EXPECT_EQ(older->child(0)->text(4), "3");
    EXPECT_EQ(older->child(1)->text(3), tq("common.dash"));

    older->setExpanded(false);
    older->setExpanded(true);
    EXPECT_EQ(view.details_read(), 1) << "read once";
    view.refresh();
    EXPECT_FALSE(tree->topLevelItem(1)->isExpanded());
    EXPECT_EQ(view.details_read(), 1);
}

TEST(LiveRows, LootChips) {
    EXPECT_EQ(loot_chip("Plume <rare>", 3, std::nullopt),
              QStringLiteral("Plume &lt;rare&gt; <b style=\"color:%1\">\u00d73</b>").arg(theme::ACCENT));
    EXPECT_TRUE(loot_chip("Plume", 1, QStringLiteral("/tmp/icons/1.png"))
                    .startsWith(QStringLiteral("<img src=\"file:///tmp/icons/1.png\" width=\"18\" height=\"18\"> Plume")));
    EXPECT_EQ(shown_item_name({{1, "Plume"}}, 1), "Plume");
    EXPECT_EQ(shown_item_name({}, 17123), "#17123");
}

}  // namespace
}  // namespace tallywick::gui
