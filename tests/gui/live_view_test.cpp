/*
 * Checks the live feed of fight cards and the history of fights, then how names from outside are
 * displayed across the screens. Fights reach an open window as events after they are stored, so
 * those tests wait until the cards have changed; views built directly on the store are read right
 * after a refresh. The history loads a fight's fighters only when its row is expanded, and a
 * counter of those reads proves it. The tests on outside text fill the store with names that look
 * like markup, or with very long ones, and read back what Qt would really display.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QMessageBox>
#include <QTabWidget>
#include <QTextDocument>
#include <algorithm>
#include <set>

#include "screens_support.h"
#include "tallywick/gui/dialogs/roles.h"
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
    // Stored without a map, as a fight is when its map is not known yet.
    const auto id = store_fight(1000, {{"Tallyra", {{17123, 2}}}, {"Alice"}});
    open();
    show_tab(window_->live_view());
    auto cards = window_->live_view()->cards();
    ASSERT_EQ(cards.size(), 1U);
    EXPECT_EQ(cards[0]->map_label()->text(), tq("live.map_pending"));
    ASSERT_EQ(cards[0]->loot_labels().size(), 2U) << "two players; the monster with nothing is left out";
    EXPECT_TRUE(cards[0]->loot_labels()[0]->text().contains(QStringLiteral("#17123"))) << cards[0]->loot_labels()[0]->text().toStdString();
    // Alice took part and looted nothing: a player keeps a line with a dash, unlike the monster,
    // which is left out.
    EXPECT_EQ(cards[0]->loot_labels()[1]->text(), tq("common.dash"));

    store_->upsert_maps({{88080896, 5, -3, 42, std::string("Astrub")}});
    store_->set_fight_map(id, 88080896);
    // Writing to the store does not by itself change the open window. The event carries the fight
    // as read again after both writes, so the new map is in it.
    service_->publish(service::ServiceEvent{service::EventType::fight_updated, store_->fight_detail(id), {}});
    // The card is fetched again at each try, because an update may replace it with a new one.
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
    // Reads the marks in the order of the cards, so the result also shows where each fight stands
    // in the feed.
    const auto freshness = [live] {
        std::vector<bool> out;
        for (auto* card : live->cards()) out.push_back(card->fresh());
        return out;
    };
    EXPECT_EQ(freshness(), std::vector<bool>{false}) << "stored before the window watched";

    // Each arrival is awaited before the next one, so the first card has had the chance to lose
    // its border when the second comes.
    arrive(2000, {{"Tallyra"}, {"Alice"}});
    TW_TRY_VERIFY(live->cards().size() == 2);
    arrive(3000, {{"Tallyra"}, {"Bob"}});
    TW_TRY_VERIFY(live->cards().size() == 3);
    EXPECT_EQ(freshness(), (std::vector<bool>{true, true, false})) << "newest first; the border stays";
    EXPECT_EQ(live->cards().back()->fight_id(), watched);

    // The entry is found by the session's id stored as its data, not by its label or its place in
    // the list.
    window_->session_picker()->setCurrentIndex(window_->session_picker()->findData(QVariant::fromValue<qlonglong>(older)));
    EXPECT_EQ(freshness(), std::vector<bool>{false});
    // Back in the same session the same three fights are shown, but as stored ones: changing
    // session forgets which were fresh.
    window_->session_picker()->setCurrentIndex(window_->session_picker()->findData(QVariant::fromValue<qlonglong>(tonight)));
    EXPECT_EQ(freshness(), (std::vector<bool>{false, false, false})) << "gone with the session change";
}

// A new fight must not cost forty new cards: the cards whose text did not change are kept, in their
// new places, and the one pushed out of the feed is deleted.
TEST_F(LiveViewTest, ANewFightAddsOneCardAndKeepsTheOthers) {
    store_->start_session("Tonight");
    // Fills the feed to its limit. The time and the loot count differ from fight to fight, so no
    // two cards carry the same text.
    for (int k = 0; k < MAX_FEED; ++k) store_fight(1000 + 10 * k, {{"Tallyra"}, {"Alice", {{17, 1 + k}}}});
    open();
    show_tab(window_->live_view());
    auto* live = window_->live_view();
    // QPointer shows at the end which cards were deleted, where a plain pointer would dangle.
    std::vector<QPointer<FightCard>> before;
    for (auto* card : live->cards()) before.emplace_back(card);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(MAX_FEED));

    arrive(5000, {{"Tallyra"}, {"Bob", {{18, 1}}}});
    TW_TRY_VERIFY(live->cards().at(0)->fight_id() != before[0]->fight_id());
    const auto after = live->cards();
    ASSERT_EQ(after.size(), static_cast<std::size_t>(MAX_FEED));
    EXPECT_TRUE(after[0]->fresh());
    // Each kept card moves down by one: the card at 0 is now at 1, and so on. The bound stops
    // before the last old card, which has no place left. Pointers are compared, so an equal copy
    // would not pass.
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
    // Newest first, so the fight stored at 1000 is the second row.
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(view.details_read(), 0);
    auto* older = tree->topLevelItem(1);
    EXPECT_EQ(older->text(3), tq("common.dash")) << "no map";
    // Two of one item and one of the other make 3, and this total is known without reading the
    // fighters.
    EXPECT_EQ(older->text(4), "3");
    ASSERT_EQ(older->childCount(), 1);
    // A single placeholder child lets the row be expanded before its fighters have been read.
    EXPECT_EQ(older->child(0)->text(0), QStringLiteral("\u2026"));

    older->setExpanded(true);
    // The fighters are read during the expansion itself, so no waiting is needed, and they take
    // the placeholder's place.
    EXPECT_EQ(view.details_read(), 1);
    ASSERT_EQ(older->childCount(), 2);
    EXPECT_EQ(older->child(0)->text(0), "Tallyra");
    EXPECT_EQ(older->child(0)->text(1), tq("common.level_short", {{"level", "50"}}));
    // The named item shows its name and the other its number, each followed by its count.
    EXPECT_EQ(older->child(0)->text(3), QStringLiteral("Plume \u00d72 \u00b7 #17124 \u00d71"));
    EXPECT_EQ(older->child(0)->text(4), "3");
    EXPECT_EQ(older->child(1)->text(3), tq("common.dash"));

    older->setExpanded(false);
    older->setExpanded(true);
    EXPECT_EQ(view.details_read(), 1) << "read once";
    view.refresh();
    // The row is fetched from the tree again, since a refresh may have replaced the old one. Rows
    // come back folded, so the refresh costs no reading of fighters.
    EXPECT_FALSE(tree->topLevelItem(1)->isExpanded());
    EXPECT_EQ(view.details_read(), 1);
}

TEST(LiveRows, LootChips) {
    // The item's name is escaped because the chip is rich text; the bold count is the chip's own
    // markup.
    EXPECT_EQ(loot_chip("Plume <rare>", 3, std::nullopt),
              QStringLiteral("Plume &lt;rare&gt; <b style=\"color:%1\">\u00d73</b>").arg(theme::ACCENT));
    EXPECT_TRUE(loot_chip("Plume", 1, QStringLiteral("/tmp/icons/1.png"))
                    .startsWith(QStringLiteral("<img src=\"file:///tmp/icons/1.png\" width=\"18\" height=\"18\"> Plume")));
    EXPECT_EQ(shown_item_name({{1, "Plume"}}, 1), "Plume");
    // An item missing from the map of names falls back to its number.
    EXPECT_EQ(shown_item_name({}, 17123), "#17123");
}

// ---------------------------------------------------------------- text from outside

// What Qt shows of a label's text or a tool tip: the markup rendered when the label says rich text,
// or says nothing and the text looks like markup (a tool tip always says nothing).
QString shown(const QString& text, Qt::TextFormat format = Qt::AutoText) {
    const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    // Plain text is returned untouched, so markup in it stays visible as characters.
    if (!rich) return text;
    QTextDocument document;
    document.setHtml(text);
    // The raw text keeps no-break spaces (French puts them before ":"); line breaks as "\n".
    QString raw = document.toRawText();
    // A rich text document separates lines and paragraphs with Unicode characters of its own; both
    // become "\n" so that the result compares with ordinary strings.
    raw.replace(QChar::LineSeparator, u'\n').replace(QChar::ParagraphSeparator, u'\n');
    return raw;
}
// Uses the label's own format, because the same text displays differently in a label set to plain
// text and in one left on automatic.
QString shown(const QLabel* label) { return shown(label->text(), label->textFormat()); }

// Names as a shared database or a server may hold them.
const std::vector<std::string> MARKUP = {
    "<b>x</b>",
    "<img src=\"/etc/x.png\">",
    "<a href=\"file:///x\">y</a>",
    "<i>Zed</i> & co",
};

class OutsideTextTest : public test::ScreenTest {
protected:
    // Tallyra (self) and one client per name, twice each, on a map and with an item of the same name;
    // every client bought a pack of one fight before, so each has used it up.
    void fill() {
        store_->set_character_role("Tallyra", storage::Role::self);
        for (std::size_t i = 0; i < MARKUP.size(); ++i) {
            // Each name gets an item and a map id of its own: the four names use 7001 to 7004 and
            // 9001 to 9004.
            const auto gid = static_cast<std::int64_t>(7001 + i);
            const auto map = static_cast<std::int64_t>(9001 + i);
            store_->upsert_items({{gid, MARKUP[i], std::nullopt, 1, std::nullopt, std::nullopt}});
            // The map has no coordinates, so the card has to show the sub-area, which is where the
            // name under test goes.
            store_->upsert_maps({{map, std::nullopt, std::nullopt, 4242, MARKUP[i]}});
            store_->add_pack(MARKUP[i], 1, 0, std::nullopt, 100.0);
            for (int round = 0; round < 2; ++round) {
                // Times are 10 apart for each name and 1 apart for each round, so no two fights
                // share one: the second name's fights are at 1010 and 1011.
                auto record = test::fight_of(1000.0 + 10.0 * static_cast<double>(i) + round,
                                             {{"Tallyra"}, {MARKUP[i], {{gid, 2}}}});
                record.map_id = map;
                // An ASSERT here leaves fill only; the test that called it goes on with what was
                // stored so far.
                ASSERT_TRUE(store_->add_fight(record).has_value());
            }
        }
    }
};

TEST_F(OutsideTextTest, MarkupInNamesIsShownAsWritten) {
    fill();
    IconCache icons(icons_dir());
    std::set<QString> expected;
    for (const auto& name : MARKUP) expected.insert(qs(name));
    const auto has_all = [&](const std::set<QString>& texts) {
        // std::includes needs both ranges sorted in the same order, which std::set provides. It
        // allows further texts beside the expected ones.
        return std::includes(texts.begin(), texts.end(), expected.begin(), expected.end());
    };

    // The live feed: the map's sub-area, the fighter, the item in its chip.
    LiveView live(*store_, icons);
    live.refresh();
    std::set<QString> maps, fighters, loot;
    for (const FightCard* card : live.cards()) {
        maps.insert(shown(card->map_label()));
        for (const QLabel* name : card->name_labels()) fighters.insert(shown(name));
        for (const QLabel* label : card->loot_labels()) {
            for (const auto& name : MARKUP) {
                // A search inside the text, not an equality, because the chip also holds the
                // count.
                if (shown(label).contains(qs(name))) loot.insert(qs(name));
            }
        }
    }
    EXPECT_EQ(maps, expected);
    // Tallyra is among the fighters as well, so the set holds more than the expected names and
    // cannot be compared for equality.
    EXPECT_TRUE(has_all(fighters));
    EXPECT_EQ(loot, expected);

    // The ledger's client headers.
    LedgerView ledger(*store_, icons);
    ledger.refresh();
    std::set<QString> clients;
    for (const ClientPanel* panel : ledger.panels()) clients.insert(shown(panel->name_label()));
    // Equality is possible here: Tallyra has the self role and gets no panel.
    EXPECT_EQ(clients, expected);

    // The roles dialog's names.
    RolesDialog roles(*store_);
    std::set<QString> listed;
    // Takes every label of the dialog, its headings included, so the names only need to be among
    // them.
    for (const QLabel* label : roles.findChildren<QLabel*>()) listed.insert(shown(label));
    EXPECT_TRUE(has_all(listed));

    // The totals' column tool tips.
    TotalsView totals(*store_, icons);
    totals.refresh();
    std::set<QString> tips;
    for (int column = 0; column < totals.model()->columnCount(); ++column) {
        tips.insert(shown(totals.model()->headerData(column, Qt::Horizontal, Qt::ToolTipRole).toString()));
    }
    EXPECT_TRUE(has_all(tips));

    // The packs' status tool tips, and the question before a reset.
    PacksView packs(*store_);
    packs.refresh();
    for (const auto& name : MARKUP) {
        SCOPED_TRACE(name);
        auto* row = test::row_named(packs.tree(), qs(name));
        ASSERT_NE(row, nullptr);
        // Two fights against a pack of one put each client over, which is what this status tells.
        EXPECT_EQ(shown(row->toolTip(6)), tq("packs.status_over_tip", {{"name", name}}));
        // reset_selected works on the current row, so the row is chosen first.
        packs.tree()->setCurrentItem(row);
        QString question;
        // Set up before reset_selected, which does not return until the question is answered.
        // Rejecting it leaves the pack as it was.
        test::on_next_modal<QMessageBox>([&](QMessageBox* box) {
            question = shown(box->text(), box->textFormat());
            box->reject();
        });
        packs.reset_selected();
        EXPECT_EQ(question, tq("packs.reset_confirm", {{"name", name}}));
    }
}

// A name of 10 000 characters (from a shared database, or a map or item server) is cut with "…" on
// the card, whole in the tool tip; the card keeps the width it is given and its kamas on it.
TEST_F(OutsideTextTest, AVeryLongNameIsCutAndTheKamasStayOnTheCard) {
    // One name without a single space, so it offers no place to break a line, and below one made
    // of short words that does. Both stop at the first length of 10,000 or more.
    std::string huge;
    while (huge.size() < 10000) huge += "Wagnagnamarre";
    std::string spaced;
    while (spaced.size() < 10000) spaced += "Grand Bois ";
    spaced.pop_back();
    store_->upsert_items({{7001, huge, std::nullopt, 1, std::nullopt, std::nullopt},
                          {7002, spaced, std::nullopt, 1, std::nullopt, std::nullopt}});
    store_->upsert_maps({{9001, std::nullopt, std::nullopt, 4242, huge}});
    // The first fighter bears the long name and holds both long items, so the card meets the worst
    // case in every label at once; Alice is the ordinary line to compare with.
    auto record = test::fight_of(1000.0, {{huge, {{7001, 1}, {7002, 3}}}, {"Alice", {{7002, 1}}}});
    record.map_id = 9001;
    ASSERT_TRUE(store_->add_fight(record).has_value());

    IconCache icons(icons_dir());
    LiveView view(*store_, icons);
    view.resize(760, 500);
    view.show();
    view.refresh();
    ASSERT_EQ(view.cards().size(), 1U);
    FightCard* card = view.cards()[0];
    // Widths and positions are final only after the card has been laid out on a visible view.
    TW_TRY_VERIFY(card->isVisible() && card->width() > 0);
    QApplication::processEvents();

    // The minimum width matters as much as the actual one: a label that demanded room for its
    // whole text would force the card wider than the view.
    EXPECT_LE(card->minimumSizeHint().width(), view.width());
    EXPECT_LE(card->width(), view.width());
    ASSERT_EQ(card->kamas_labels().size(), 2U);
    for (const QLabel* kamas : card->kamas_labels()) {
        EXPECT_TRUE(kamas->isVisible());
        EXPECT_EQ(kamas->width(), KAMAS_PX);
        EXPECT_GE(kamas->geometry().left(), 0);
        EXPECT_LE(kamas->geometry().right(), card->contentsRect().right()) << "the kamas stay on the card";
        // The label's last pixel is mapped into the view's coordinates, so this also catches a
        // card that itself sticks out of the view.
        EXPECT_LT(kamas->mapTo(&view, QPoint(kamas->width() - 1, 0)).x(), view.width()) << "and on screen";
    }
    const QString ellipsis(QChar(0x2026));
    for (const QLabel* label : {card->map_label(), card->name_labels()[0]}) {
        EXPECT_TRUE(label->text().endsWith(ellipsis)) << label->text().left(40).toStdString();
        // Far below 10,000 characters: the text itself is shortened, not just clipped when drawn.
        EXPECT_LT(label->text().size(), 200);
        EXPECT_LE(label->geometry().right(), card->contentsRect().right());
        EXPECT_EQ(shown(label->toolTip()), qs(huge)) << "the whole name in the tool tip";
    }
    const QLabel* loot = card->loot_labels()[0];
    EXPECT_LE(loot->geometry().right(), card->contentsRect().right());
    // The loot's tool tip lists the items one per line, each with its whole name.
    EXPECT_EQ(shown(loot->toolTip()), qs(huge + "\n" + spaced));
    // Measured on the rendered text, so the chip's own markup does not count.
    EXPECT_LT(shown(loot).size(), 200) << "both names cut in their chips";
    // A name that fits is shown whole, without a tool tip.
    EXPECT_EQ(card->name_labels()[1]->text(), "Alice");
    EXPECT_TRUE(card->name_labels()[1]->toolTip().isEmpty());
}

}  // namespace
}  // namespace tallywick::gui
