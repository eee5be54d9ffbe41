// The "find a fight" dialog, driven through its widgets.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QTableView>

#include "screens_support.h"
#include "tallywick/gui/dialogs/find.h"
#include "tallywick/gui/views/fights.h"

namespace tallywick::gui {
namespace {

using test::Haul;

constexpr double T = 1765800000.0;
// The first two are item ids, used in the hauls and named in SetUp, and the last is a map id.
constexpr std::int64_t LAINE = 1003, PLUME = 1001, PLAINE = 88080896;

// Gives each test the same four fights in two sessions, small enough that every expected row,
// order and count can be worked out by hand from SetUp.
class FindDialogTest : public test::ScreenTest {
protected:
    std::int64_t friday = 0, saturday = 0;
    std::int64_t a = 0, b = 0, c = 0, d = 0;  // oldest first; each player gains 10 kamas

    void SetUp() override {
        friday = store_->start_session("Vendredi");
        // The searches rest on this layout: Alpha is in a, b and c, Charlie in c and d, and the
        // wool named "Laine de Bouftou" in a and c. With 10 kamas a player the totals are 20, 30,
        // 40 and 20. Changing a fight here shifts the expected results of several tests.
        a = store_fight(T + 60, {{"Tallyra"}, {"Alpha", {{LAINE, 1}}}}, friday);
        b = store_fight(T + 120, {{"Tallyra"}, {"Alpha"}, {"Bravo", {{PLUME, 2}}}}, friday);
        saturday = store_->start_session("Samedi");
        c = store_fight(T + 86400, {{"Tallyra"}, {"Alpha", {{LAINE, 3}}}, {"Bravo"}, {"Charlie"}}, saturday);
        d = store_fight(T + 86460, {{"Tallyra", {}, "RESULT_LOST"}, {"Charlie"}}, saturday);
        store_->upsert_items({{LAINE, "Laine de Bouftou", "Gobball Wool", 5, std::nullopt, std::nullopt},
                              {PLUME, "Plume", std::nullopt, 5, std::nullopt, std::nullopt}});
        store_->upsert_maps({{PLAINE, 3, -5, 450, "Plaine des Scarafeuilles"}});
        // Only this fight has a map, so "[3,-5]" in a cell also shows that the row belongs to c.
        store_->set_fight_map(c, PLAINE);
        store_->set_character_role("Tallyra", storage::Role::self);
    }

    // The fight ids of the table's rows, in the order shown.
    static std::vector<std::int64_t> shown_ids(const FindDialog& dialog) {
        // Reads through the proxy, not the model behind it, because the proxy holds the order the
        // user sees after sorting. The id comes from a data role and so does not depend on any
        // cell text.
        std::vector<std::int64_t> ids;
        auto* proxy = dialog.proxy();
        for (int row = 0; row < proxy->rowCount(); ++row) {
            ids.push_back(proxy->index(row, 0).data(FoundFightsModel::ID_ROLE).toLongLong());
        }
        return ids;
    }

    // The wording for a search that lists everything it found. A test for a cut-off list has to
    // pass the limit as a third argument itself.
    static QString count_of(std::int64_t found, std::int64_t total) { return qs(format::fights_found(found, total)); }

    // Clicks the middle of the heading as a user would, so the sorting set up in the dialog is
    // exercised too. The section position is relative to the viewport, which is why the click goes
    // there and not to the header.
    static void click_heading(QTableView* table, int column) {
        QHeaderView* header = table->horizontalHeader();
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }

    // An item view accepts a double click only on the cell that was pressed just before, so a
    // plain click has to come first. The dialog must be shown, or the row has no usable place on
    // screen.
    static void double_click(QTableView* table, int row) {
        const QPoint at = table->visualRect(table->model()->index(row, FOUND_SESSION)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
    }
};

TEST_F(FindDialogTest, OpensFromTheMenuAndWithCtrlFOnTheWindowsSession) {
    open();
    EXPECT_TRUE(window_->menu()->actions().contains(window_->find_action()));
    auto* picker = window_->session_picker();
    picker->setCurrentIndex(picker->findData(QVariant::fromValue<qlonglong>(friday)));
    window_->find_action()->trigger();
    TW_TRY_VERIFY(window_->find_dialog() != nullptr && window_->find_dialog()->isVisible());
    EXPECT_EQ(window_->find_dialog()->session_id(), friday);
    window_->find_dialog()->close();
    // Closing must leave no dialog behind. The next opening then makes a new one, which takes up
    // the session chosen at that time.
    TW_TRY_VERIFY(window_->find_dialog() == nullptr);

    picker->setCurrentIndex(0);  // all sessions
    // A window shortcut fires only in the active window, so the key press has to wait for
    // activation.
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    QTest::keyClick(window_.get(), Qt::Key_F, Qt::ControlModifier);
    TW_TRY_VERIFY(window_->find_dialog() != nullptr && window_->find_dialog()->isVisible());
    EXPECT_EQ(window_->find_dialog()->session_id(), std::nullopt);
    // Nothing has been typed yet, so no fight is found, but the total already counts the four in
    // scope.
    EXPECT_EQ(window_->find_dialog()->count_label()->text(), count_of(0, 4));
}

TEST_F(FindDialogTest, TypedWordsGiveTheRowsAndTheCountSortedByAColumn) {
    FindDialog dialog(*store_, std::nullopt);
    dialog.show();
    // Typed in capitals while the stored name is "Alpha", so the search has to ignore case.
    QTest::keyClicks(dialog.field(), QStringLiteral("ALPHA"));
    TW_TRY_VERIFY(dialog.model()->rowCount() == 3);
    EXPECT_EQ(shown_ids(dialog), (std::vector<std::int64_t>{c, b, a}));  // newest first
    EXPECT_EQ(dialog.count_label()->text(), count_of(3, 4));
    EXPECT_EQ(dialog.proxy()->index(0, FOUND_MAP).data().toString(), QStringLiteral("[3,-5]"));
    EXPECT_EQ(dialog.proxy()->index(0, FOUND_PLAYERS).data().toString(), QStringLiteral("Tallyra, Alpha, Bravo, Charlie"));

    // Kamas: 20, 30 and 40 for two, three and four players.
    click_heading(dialog.table(), FOUND_KAMAS);
    // The first click sorts upwards and the second downwards. The upward order a, b, c differs
    // from the newest-first order before it, so it can't pass unless the click took effect.
    TW_TRY_VERIFY(shown_ids(dialog) == (std::vector<std::int64_t>{a, b, c}));
    click_heading(dialog.table(), FOUND_KAMAS);
    TW_TRY_VERIFY(shown_ids(dialog) == (std::vector<std::int64_t>{c, b, a}));
    click_heading(dialog.table(), FOUND_SESSION);  // Samedi before Vendredi
    // Only the first row is compared, because a and b are both in Vendredi and tie in this column.
    TW_TRY_VERIFY(shown_ids(dialog).front() == c);
    EXPECT_EQ(dialog.proxy()->index(2, FOUND_SESSION).data().toString(), QStringLiteral("Vendredi"));

    // A second word narrows the rows; Enter searches at once.
    QTest::keyClicks(dialog.field(), QStringLiteral(" bouftou"));
    QTest::keyClick(dialog.field(), Qt::Key_Return);
    TW_TRY_VERIFY(dialog.model()->rowCount() == 2);
    EXPECT_EQ(dialog.count_label()->text(), count_of(2, 4));
    // Enter in a dialog's field can also press a default button, so this makes sure the search did
    // not close the dialog.
    EXPECT_TRUE(dialog.isVisible());

    // One session: its fights and its count.
    dialog.session_choice()->setCurrentIndex(dialog.session_choice()->findData(QVariant::fromValue<qlonglong>(saturday)));
    TW_TRY_VERIFY(dialog.model()->rowCount() == 1);
    EXPECT_EQ(shown_ids(dialog), std::vector<std::int64_t>{c});
    // The total follows the chosen session too: c matches out of the two fights of Samedi.
    EXPECT_EQ(dialog.count_label()->text(), count_of(1, 2));

    dialog.field()->clear();
    QTest::keyClicks(dialog.field(), QStringLiteral("zzz"));
    TW_TRY_VERIFY(dialog.count_label()->text() == count_of(0, 2));
    EXPECT_EQ(dialog.model()->rowCount(), 0);
}

// Past its limit the dialog lists the newest fights and says how many more matched.
TEST_F(FindDialogTest, PastItsLimitTheNewestAreListedAndTheCountSaysSo) {
    FindDialog dialog(*store_, std::nullopt, nullptr, 2);
    dialog.show();
    QTest::keyClicks(dialog.field(), QStringLiteral("alpha"));
    TW_TRY_VERIFY(dialog.model()->rowCount() == 2);
    EXPECT_EQ(shown_ids(dialog), (std::vector<std::int64_t>{c, b}));
    // Three of four fights match, but only two are listed, so the oldest match, a, is dropped. The
    // next check makes sure this text differs from the one for a complete list.
    EXPECT_EQ(dialog.count_label()->text(), qs(format::fights_found(3, 4, 2)));
    EXPECT_NE(dialog.count_label()->text(), count_of(3, 4));
    dialog.field()->clear();
    QTest::keyClicks(dialog.field(), QStringLiteral("alpha bouftou"));
    // Two matches just fill the limit, and the ordinary wording returns. The table had two rows
    // before as well, so the count is what proves that the new search has run.
    TW_TRY_VERIFY(dialog.model()->rowCount() == 2 && dialog.count_label()->text() == count_of(2, 4));
}

TEST_F(FindDialogTest, AResultOpensAsTheHistoryShowsIt) {
    FindDialog dialog(*store_, std::nullopt);
    dialog.show();
    QTest::keyClicks(dialog.field(), QStringLiteral("charlie"));
    TW_TRY_VERIFY(dialog.model()->rowCount() == 2);
    EXPECT_EQ(dialog.proxy()->index(0, FOUND_OUTCOME).data().toString(), test::tq("find.outcome_lost"));
    EXPECT_EQ(dialog.proxy()->index(1, FOUND_OUTCOME).data().toString(), test::tq("find.outcome_victory"));

    // Row 1 is c, the older of Charlie's two fights, as the newest comes first.
    double_click(dialog.table(), 1);
    TW_TRY_VERIFY(dialog.detail() != nullptr && dialog.detail()->isVisible());
    FightDetailDialog* detail = dialog.detail();
    EXPECT_EQ(detail->fight_id(), c);
    QTreeWidgetItem* row = detail->tree()->topLevelItem(0);
    // Stops here if the tree is empty, because every line below reads through this pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(3), QStringLiteral("[3,-5]"));
    EXPECT_EQ(row->text(4), QStringLiteral("3"));
    EXPECT_TRUE(row->isExpanded());
    QStringList fighters;
    for (int i = 0; i < row->childCount(); ++i) fighters << row->child(i)->text(0);
    EXPECT_EQ(fighters, (QStringList{"Tallyra", "Alpha", "Bravo", "Charlie"}));
    EXPECT_EQ(row->child(1)->text(3), QStringLiteral("Laine de Bouftou \u00d73"));

    // Enter on a row opens it in place of the one open.
    dialog.activateWindow();
    dialog.table()->setFocus();
    dialog.table()->setCurrentIndex(dialog.proxy()->index(0, FOUND_WHEN));
    QTest::keyClick(dialog.table(), Qt::Key_Return);
    // The fight is read through dialog.detail() again, not through the pointer held above, which
    // belongs to the window that has been replaced.
    TW_TRY_VERIFY(dialog.detail() != nullptr && dialog.detail()->fight_id() == d);
    EXPECT_TRUE(dialog.isVisible());
}

// Checks the text of a row without a store or a dialog. The two halves complement each other: what
// is missing in the first is filled in the second, and the other way round, so each optional cell
// is seen both with a value and as a dash.
TEST(FoundRowCells, WhatEachColumnShows) {
    storage::FoundFight fight;
    fight.id = 7;
    fight.ended_at = T;
    fight.players = {"Tallyra", "Alpha"};
    fight.outcome = recognition::Outcome::victory;
    // The second item has no proper name and carries its id as its label, which must appear in the
    // cell unchanged.
    fight.items = {{LAINE, 3, "Laine", std::nullopt, true}, {PLUME, 1, "#1001", std::nullopt, false}};
    fight.item_count = 4;
    fight.kamas = 1500;
    const std::string dash = format::dash();
    EXPECT_EQ(found_row_cells(fight),
              (std::array<std::string, FOUND_COLUMNS>{format::date_time(T), dash, dash, "Tallyra, Alpha",
                                                      i18n::t("find.outcome_victory"),
                                                      "Laine \u00d73 \u00b7 #1001 \u00d71", format::kamas(1500)}));
    fight.session_name = "Samedi";
    fight.map_label = "[3,-5]";
    fight.players.clear();
    fight.outcome.reset();
    fight.items.clear();
    EXPECT_EQ(found_row_cells(fight), (std::array<std::string, FOUND_COLUMNS>{format::date_time(T), "Samedi", "[3,-5]",
                                                                             dash, dash, dash, format::kamas(1500)}));
}

}  // namespace
}  // namespace tallywick::gui
