/*
 * Drives the totals table and the pending tree as a user would, by header clicks, double clicks
 * and tab changes, and checks what they show against the fixture's store. Sessions and fights are
 * stored first, then either a view is built on the store or the whole window is opened. The totals
 * layout tests need just a TotalsView, while settling and stale tabs involve several screens and
 * so need the window. Results that arrive through the event loop are awaited with TW_TRY_VERIFY
 * before the plain checks that depend on them.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTableView>

#include "screens_support.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/views/totals.h"

namespace tallywick::gui {
namespace {

using test::Haul;
using test::tq;

// Adds nothing to ScreenTest; it names the suite and is the base that ManyFighters combines with a
// parameter.
class TotalsPendingTest : public test::ScreenTest {};

// The proxy's column as the table shows it, top to bottom.
QStringList column_texts(const QAbstractItemModel* model, int column) {
    QStringList out;
    // data() without a role gives the display text, and rows are read in the model's own order, so
    // passing the proxy yields the sorted order and not the source's.
    for (int row = 0; row < model->rowCount(); ++row) out << model->index(row, column).data().toString();
    return out;
}

// Clicks the middle of a section, because a press near its edge would start a resize instead of a
// sort. The position is relative to the header's viewport, which is also the widget that receives
// the mouse event, so a scrolled header is handled too.
void click_header(QTableView* table, int column) {
    auto* header = table->horizontalHeader();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

TEST_F(TotalsPendingTest, TotalsSortNumbersAsNumbersAndGreyTheZeros) {
    const auto session = store_->start_session("Tonight");
    // Alice: 9 of item 1, 10 of item 2; Bob: 1 of item 1 and 2 of item 3 (Alice has none of it).
    store_fight(1000, {{"Alice", {{1, 9}, {2, 10}}}, {"Bob", {{1, 1}, {3, 2}}}});
    // Item 3 gets no name here, which is why its row reads "#3" below.
    store_->upsert_items({{1, "Plume", std::nullopt, 1, std::nullopt, std::nullopt},
                          {2, "Bave", std::nullopt, 1, std::nullopt, std::nullopt}});
    IconCache icons(icons_dir());
    TotalsView view(*store_, icons);
    view.resize(900, 500);
    view.show();
    view.set_session(session);
    auto* proxy = view.proxy();
    ASSERT_EQ(proxy->columnCount(), 4);
    EXPECT_EQ(proxy->headerData(1, Qt::Horizontal).toString(), "Alice");
    EXPECT_EQ(proxy->headerData(1, Qt::Horizontal, Qt::ToolTipRole).toString(), "Alice") << "whole, when cut";
    EXPECT_EQ(proxy->headerData(3, Qt::Horizontal).toString(), tq("totals.column_total"));
    EXPECT_EQ(column_texts(proxy, 0), (QStringList{"Plume", "Bave", "#3"})) << "by name, descending, at first";
    // Plume is 9 + 1 = 10, Bave is 10 from Alice alone, and item 3 is Bob's 2. The card adds these
    // up to 22.
    EXPECT_EQ(column_texts(proxy, 3), (QStringList{"10", "10", "2"})) << "the total column sums the players";
    EXPECT_EQ(view.cards()->card("items")->value(), "22");

    // Item 3: Alice looted none of it, shown 0 in the zero colour; the unresolved name says so.
    EXPECT_EQ(proxy->index(2, 1).data().toString(), "0");
    EXPECT_EQ(proxy->index(2, 1).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(theme::ZERO));
    // Bob's 2 of item 3 is not zero, so the model gives no brush and the cell keeps the table's
    // ordinary text colour.
    EXPECT_FALSE(proxy->index(2, 2).data(Qt::ForegroundRole).isValid());
    EXPECT_EQ(proxy->index(2, 0).data(Qt::ToolTipRole).toString(), tq("ledger.unresolved_tip"));

    // Alice's column by number: 0, 9, 10 (as text "10" would come before "9").
    click_header(view.table(), 1);
    const auto order = view.table()->horizontalHeader()->sortIndicatorOrder();
    // The first click on a new column may sort either way, so a second one brings it to ascending.
    // From that known state the next click has to reverse the order.
    if (order == Qt::DescendingOrder) click_header(view.table(), 1);
    EXPECT_EQ(column_texts(proxy, 1), (QStringList{"0", "9", "10"}));
    click_header(view.table(), 1);
    EXPECT_EQ(column_texts(proxy, 1), (QStringList{"10", "9", "0"})) << "a second click reverses";
    view.refresh();
    EXPECT_EQ(column_texts(proxy, 1), (QStringList{"10", "9", "0"})) << "the sort survives a refresh";
}

// The parameter is the number of fighters, and so the number of columns between the item names and
// the total.
class ManyFighters : public TotalsPendingTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyFighters, EveryNumberFitsItsColumnAndTheTableScrollsSideways) {
    const int fighters = GetParam();
    const auto session = store_->start_session("Tonight");
    std::vector<Haul> hauls;
    std::vector<std::string> names;
    for (int i = 0; i < fighters; ++i) {
        // "Zéphyrin", "Zéphyrin-Aa", ...: the long ones are wider than a heading may be.
        std::string name = "Z\u00e9phyrin";
        // Between zero and four suffixes are added, then the index, which keeps the names
        // distinct: i = 7 gives two suffixes and ends in "-7".
        for (int k = 0; k < i % 5; ++k) name += "-Aldebaran";
        name += "-" + std::to_string(i);
        names.push_back(name);
        // The quantities cycle through five, three, two and one digits, so neighbouring columns
        // need different widths.
        const std::int64_t quantity = i % 4 == 0 ? 12345 : i % 4 == 1 ? 999 : i % 4 == 2 ? 42 : 7;
        // Three times the quantity goes to item 2, 3 or 4 in turn. Fighter 0 has 12345 of item 1
        // and 37035 of item 2, a sum of 49380. The table thus has four rows, with much wider
        // numbers in the total column.
        hauls.push_back({name, {{1, quantity}, {2 + i % 3, quantity * 3}}});
    }
    store_fight(1000, hauls);
    IconCache icons(icons_dir());
    TotalsView view(*store_, icons);
    view.resize(900, 500);
    view.show();
    view.set_session(session);
    auto* table = view.table();
    auto* proxy = view.proxy();
    auto* header = table->horizontalHeader();
    // The two extra columns are the item names and the total. The loops below index columns by
    // this count, so a mismatch ends the test here.
    ASSERT_EQ(proxy->columnCount(), fighters + 2);

    // The cells' padding of the style sheet, on each side.
    constexpr int CELL_PADDING_PX = 8;
    const QFontMetrics metrics(table->font());
    for (int column = 0; column < proxy->columnCount(); ++column) {
        for (int row = 0; row < proxy->rowCount(); ++row) {
            const QString text = proxy->index(row, column).data().toString();
            // The room a cell needs is its text, the padding on both sides and, in the item
            // column, the icon as well.
            const int needed = metrics.horizontalAdvance(text) + 2 * CELL_PADDING_PX + (column == 0 ? ICON_SIZE : 0);
            EXPECT_LE(needed, table->columnWidth(column)) << "column " << column << " row " << row << ": " << text.toStdString();
        }
        // Interactive is the mode in which a section can be dragged. A stretched or
        // fit-to-contents section would ignore the resizeSection call further down.
        EXPECT_EQ(header->sectionResizeMode(column), QHeaderView::Interactive) << "column " << column;
    }
    // The columns come in the store's order of the fighters (most items first): each heading's tool tip
    // is its fighter's whole name.
    QStringList tips;
    QStringList expected;
    for (const auto& name : names) expected << QString::fromStdString(name);
    for (int column = 1; column <= fighters; ++column) {
        const QString tip = proxy->headerData(column, Qt::Horizontal, Qt::ToolTipRole).toString();
        const QString shown = proxy->headerData(column, Qt::Horizontal).toString();
        // The heading shows the name whole, or its two ends around an ellipsis, within its room.
        QFont font = header->font();
        // Text width depends on size and weight, so the header's font is given the heading's own
        // values before measuring.
        font.setPixelSize(HEADING_FONT_PX);
        font.setWeight(QFont::DemiBold);
        EXPECT_LE(QFontMetrics(font).horizontalAdvance(shown), PLAYER_HEADER_MAX_PX - 2 * HEADING_PADDING_PX) << shown.toStdString();
        if (shown != tip) {
            const auto ellipsis = shown.indexOf(QChar(0x2026));
            // indexOf gives -1 when there is no ellipsis, and 0 would mean that nothing of the
            // name's start was kept. Both must stop the test before the position is used to cut
            // the text.
            ASSERT_GT(ellipsis, 0) << shown.toStdString();
            // Should "Zéph…-4" be shown, for example, the ellipsis is at 4: the tip must start
            // with "Zéph" and end with "-4".
            EXPECT_TRUE(tip.startsWith(shown.left(ellipsis)) && tip.endsWith(shown.mid(ellipsis + 1))) << shown.toStdString();
        }
        tips << tip;
        // The cast is needed because QTableView makes sizeHintForColumn protected, while the base
        // class has it public; the call is virtual, so the table's version still answers. The
        // larger bound applies because a column of wide numbers may exceed the heading's limit.
        EXPECT_LE(header->sectionSize(column), std::max(PLAYER_HEADER_MAX_PX, static_cast<const QAbstractItemView*>(table)->sizeHintForColumn(column)))
            << "a long name is elided rather than widening its column";
    }
    // Sorting both lists takes the store's column order out of the comparison, yet a missing,
    // repeated or altered name still shows.
    tips.sort();
    expected.sort();
    EXPECT_EQ(tips, expected);
    EXPECT_EQ(header->textElideMode(), Qt::ElideMiddle);

    // A column dragged wider stays so; with many fighters the table scrolls sideways.
    const int before = header->sectionSize(3);
    header->resizeSection(3, before + 60);
    EXPECT_EQ(header->sectionSize(3), before + 60);
    int total = 0;
    for (int column = 0; column < proxy->columnCount(); ++column) total += header->sectionSize(column);
    // Whether twelve fighters overflow the viewport depends on the font, so the scroll bar is
    // checked only when they do. It appears after the layout has run, hence the wait.
    if (total > table->viewport()->width()) {
        TW_TRY_VERIFY(table->horizontalScrollBar()->isVisible());
        EXPECT_GT(table->horizontalScrollBar()->maximum(), 0);
    }
    // Without this check, a layout that squeezed the 58 columns of the larger run into the
    // viewport would skip the test above unnoticed.
    if (fighters > 40) {
        EXPECT_GT(total, table->viewport()->width()) << "fifty columns of numbers do not fit in 900 pixels";
    }
}

// Twelve fighters make 14 columns and 56 make 58; only the second run reaches the check that
// demands an overflow.
INSTANTIATE_TEST_SUITE_P(TotalsPending, ManyFighters, ::testing::Values(12, 56));

// With few fighters the item column takes the room left, and gives it back when a fighter's column is
// dragged wider.
TEST_F(TotalsPendingTest, TheItemColumnFillsTheRoomTheNumbersLeave) {
    const auto session = store_->start_session("Tonight");
    store_fight(1000, {{"Alice", {{1, 9}}}, {"Bob", {{1, 1}}}});
    IconCache icons(icons_dir());
    TotalsView view(*store_, icons);
    view.resize(900, 500);
    view.show();
    view.set_session(session);
    auto* table = view.table();
    auto* header = table->horizontalHeader();
    const auto width_of_all = [&] {
        int total = 0;
        for (int column = 0; column < header->count(); ++column) total += header->sectionSize(column);
        return total;
    };
    // The viewport gets its final width once the pending layout events are handled, so the filled
    // state is awaited before its sizes are taken as the starting point.
    TW_TRY_VERIFY(width_of_all() == table->viewport()->width());
    const int item = header->sectionSize(0);
    // Resizing the section from code stands for the drag. The item column must give up exactly
    // these 50 pixels, so the sum still equals the viewport's width and no scroll bar is needed.
    header->resizeSection(1, header->sectionSize(1) + 50);
    EXPECT_EQ(header->sectionSize(0), item - 50);
    EXPECT_EQ(width_of_all(), table->viewport()->width());
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
}

TEST_F(TotalsPendingTest, SettlingByDoubleClickRemovesTheRowAndRefreshesTheLedger) {
    store_->set_character_role("Tallyra", storage::Role::self);
    const auto older = store_->start_session("Friday");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{1, 2}}}, {"Bob", {{1, 1}}}});
    store_->set_deal(older, "Bob", storage::DealKind::fee, 3000);
    store_->start_session("Tonight");
    store_fight(5000, {{"Tallyra"}, {"Alice", {{1, 4}}}});
    open();
    auto* pending = window_->pending_view();
    show_tab(pending);
    auto* tree = pending->tree();
    // There is one row for each client in each session: Alice and Bob on Friday, and Alice again
    // tonight. Tallyra has the self role and owes nothing. The summary counts 2 + 1 + 4 = 7 items
    // and Bob's fee of 3000.
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    EXPECT_EQ(tree->topLevelItem(0)->text(1), "Friday") << "oldest session first";
    EXPECT_EQ(tree->topLevelItem(2)->text(1), "Tonight");
    EXPECT_EQ(pending->summary()->text(), tq("pending.summary", {{"count", "3"},
                                                                   {"items", "7"},
                                                                   {"kamas", format::kamas(3000)}}));

    // Alice has no deal row in the older session: settling there creates one, settled.
    auto* alice = tree->topLevelItem(0);
    ASSERT_EQ(alice->text(0), "Alice");
    const int ledger_before = window_->ledger_view()->refreshes();
    test::double_click(tree, alice);
    TW_TRY_VERIFY(tree->topLevelItemCount() == 2);
    // Compares with "greater than", since one settlement may refresh the ledger more than once.
    EXPECT_GT(window_->ledger_view()->refreshes(), ledger_before);
    const auto ledger = store_->ledger(older);
    // Looks in the store rather than on the screen, so a row that merely vanished from the tree
    // would not pass.
    const auto settled = std::find_if(ledger.clients.begin(), ledger.clients.end(),
                                      [](const auto& c) { return c.name == "Alice"; });
    ASSERT_NE(settled, ledger.clients.end());
    EXPECT_TRUE(settled->settled);

    // The button settles the selected row; with nothing left, only the empty message shows.
    for (int left = 2; left > 0; --left) {
        tree->setCurrentItem(tree->topLevelItem(0));
        QTest::mouseClick(pending->settle_button(), Qt::LeftButton);
        TW_TRY_VERIFY(tree->topLevelItemCount() == left - 1);
    }
    // isHidden tells whether the widget itself was hidden, whatever the state of its parents.
    EXPECT_TRUE(tree->isHidden());
    EXPECT_TRUE(pending->settle_button()->isHidden());
    EXPECT_FALSE(pending->empty()->isHidden());
    EXPECT_TRUE(pending->summary()->text().isEmpty());
}

// The pending columns are fitted by measuring each distinct text once; they must come out as Qt's own
// fit to contents would size them, so that no name, date or amount is cut.
TEST_F(TotalsPendingTest, PendingColumnsFitTheirWidestCellAsQtWould) {
    store_->set_character_role("Tallyra", storage::Role::self);
    const auto friday = store_->start_session("Friday");
    // The widest texts are spread over different rows: the long name has the large quantity, while
    // the short "Al" has the large fee. A fit based on a single row would cut something.
    store_fight(1000, {{"Tallyra"}, {"Al", {{1, 2}}}, {"Maximiliano-Wolfgang", {{1, 123456}}}});
    store_->set_deal(friday, "Al", storage::DealKind::fee, 1234567);
    store_->set_deal(friday, "Maximiliano-Wolfgang", storage::DealKind::both, 5);
    store_->start_session("Tonight");
    store_fight(5000, {{"Tallyra"}, {"Bo", {{1, 4}}}});
    open();
    auto* pending = window_->pending_view();
    show_tab(pending);
    auto* tree = pending->tree();
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    // Column 1 holds the session's name and is not part of this comparison.
    for (const int column : {0, 2, 3, 4, 5}) {
        // Public on the base class only; the tree's own version answers.
        const auto* view = static_cast<const QAbstractItemView*>(tree);
        // Qt's fit to contents takes the larger of the widest cell and the heading, so both hints
        // are needed.
        const int qt_fit = std::max(view->sizeHintForColumn(column), tree->header()->sectionSizeHint(column));
        EXPECT_EQ(tree->header()->sectionSize(column), qt_fit) << "column " << column;
    }
}

TEST_F(TotalsPendingTest, AScreenOutOfSightCatchesUpWhenItsTabIsShown) {
    store_->set_character_role("Tallyra", storage::Role::self);
    store_->start_session("Tonight");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{1, 2}}}});
    open();
    auto* totals = window_->totals_view();
    show_tab(totals);
    ASSERT_EQ(totals->proxy()->rowCount(), 1);
    show_tab(window_->ledger_view());

    // The counter also rises for refreshes that merely mark a hidden screen as stale. That makes
    // it possible to wait until the request has arrived and then check that nothing was rebuilt.
    const int asked = totals->refreshes();
    arrive(2000, {{"Tallyra"}, {"Alice", {{2, 5}}}});
    TW_TRY_VERIFY(totals->refreshes() > asked);
    EXPECT_TRUE(totals->stale());
    EXPECT_EQ(totals->proxy()->rowCount(), 1) << "not rebuilt while out of sight";
    EXPECT_FALSE(window_->ledger_view()->stale());
    // Alice is now owed 2 + 5 = 7 items. The ledger shows this already, while the totals behind it
    // still have their single row.
    EXPECT_EQ(window_->ledger_view()->panels().at(0)->client().items_owed, 7) << "the current tab follows at once";

    show_tab(totals);
    // Showing the tab triggers the postponed rebuild, which brings the second item's row and the
    // same sum of 7.
    TW_TRY_VERIFY(!totals->stale());
    EXPECT_EQ(totals->proxy()->rowCount(), 2);
    EXPECT_EQ(totals->cards()->card("items")->value(), "7");
}

}  // namespace
}  // namespace tallywick::gui
