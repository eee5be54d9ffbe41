/*
 * Checks how sold packs of fights are counted, shown and changed: the client tree with its
 * movements, the warning banner, the sale dialog and the cells of a movement. Some tests build a
 * view directly over the store and refresh it by hand; others open the whole window and let fights
 * arrive through the service, which rebuilds the tree while something is selected or a dialog is
 * open. Fights count against a pack only when they are won and come after the purchase, so the
 * times given to fights and packs decide the expected numbers.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>

#include "screens_support.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"

namespace tallywick::gui {
namespace {

using test::Haul;
using test::tq;

class PacksViewTest : public test::ScreenTest {
protected:
    // Uses the store at once and does not call the base version, so the store has to exist before
    // SetUp() runs.
    void SetUp() override {
        store_->set_character_role("Tallyra", storage::Role::self);
        store_->start_session("Tonight");
    }

    // Looks the row up anew on each call. A refresh rebuilds the tree, so an item kept from before
    // it must not be used afterwards.
    QTreeWidgetItem* client_row(const QString& name) { return test::row_named(window_->packs_view()->tree(), name); }
};

TEST_F(PacksViewTest, TheBannerNamesWhoRunsOutAndWhoIsOnTheirLastFight) {
    // Two fights paid, then won one by one: status, colour and banner follow.
    store_->add_pack("Alice", 2, 500000, std::nullopt, 100.0);
    struct Case {
        int wins;
        const char* status;
        const char* colour;
        bool banner;
        bool error;
        const char* alert;
    };
    const Case cases[] = {
        {0, "packs.status_ok", theme::GOOD, false, false, nullptr},
        {1, "packs.status_last", theme::ACCENT, true, false, "packs.alert_last"},
        {2, "packs.status_over", theme::BAD, true, true, "packs.alert_over"},
    };
    // This view belongs to no window, so nothing refreshes it when a fight is stored; the loop
    // does so itself.
    PacksView view(*store_);
    // Carried from one case to the next, so the cases must stay in rising order of wins. One fight
    // is added per step, at 1001 and then 1002, which leaves 2, 1 and 0 of the two fights paid.
    int won = 0;
    for (const auto& c : cases) {
        while (won < c.wins) store_fight(1000 + ++won, {{"Tallyra"}, {"Alice"}});
        view.refresh();
        SCOPED_TRACE(c.status);
        auto* row = test::row_named(view.tree(), "Alice");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->text(6), tq(c.status));
        EXPECT_EQ(row->foreground(6).color(), QColor(c.colour));
        EXPECT_EQ(row->foreground(3).color(), QColor(c.colour));
        EXPECT_EQ(row->text(3), QString::number(2 - c.wins));
        // The view is never shown, so isVisible() would be false in every case; isHidden() tells
        // whether the banner itself was hidden.
        EXPECT_EQ(view.notice()->isHidden(), !c.banner);
        if (c.banner) {
            EXPECT_EQ(view.notice()->is_error(), c.error);
            EXPECT_EQ(view.notice()->text(), tq(c.alert, {{"names", "Alice"}}).toHtmlEscaped());
        }
        // The status cell has a tool tip just for the client who has used up the pack.
        EXPECT_EQ(row->toolTip(6).isEmpty(), !c.error);
    }
    // A lost fight uses nothing up.
    store_->add_pack("Bob", 3, 0, std::nullopt, 100.0);
    // Bob paid for three fights and this one is lost, so three remain.
    store_fight(2000, {{"Tallyra"}, {"Bob", {}, "RESULT_LOST"}});
    view.refresh();
    EXPECT_EQ(test::row_named(view.tree(), "Bob")->text(3), "3");
}

TEST_F(PacksViewTest, AClientOnNoPackShowsDashesAndOnlyResetApplies) {
    store_fight(1000, {{"Tallyra"}, {"Carol"}});
    PacksView view(*store_);
    view.refresh();
    auto* row = test::row_named(view.tree(), "Carol");
    ASSERT_NE(row, nullptr);
    // Carol has a row because she fought beside Tallyra, not because she bought anything. Columns
    // 1 to 5 describe a pack, so they show dashes and not zeros.
    for (int column = 1; column <= 5; ++column) EXPECT_EQ(row->text(column), tq("common.dash")) << column;
    EXPECT_EQ(row->text(6), tq("packs.status_none"));
    view.tree()->setCurrentItem(row);
    EXPECT_TRUE(view.reset_button()->isEnabled());
    // Delete applies to a single movement, and the selected row is a client.
    EXPECT_FALSE(view.delete_button()->isEnabled());
}

TEST_F(PacksViewTest, AMovementStaysSelectedThroughAFightArriving) {
    store_fight(1000, {{"Tallyra"}, {"Alice"}});
    // Bought after the first fight, which therefore does not count.
    store_->add_pack("Alice", 3, 0, std::nullopt, 2000.0);
    // The id is kept because it still identifies the movement after the tree has been rebuilt.
    const auto second = store_->add_pack("Alice", 2, 0, "again", 2100.0);
    open();
    show_tab(window_->packs_view());
    auto* alice = client_row("Alice");
    ASSERT_NE(alice, nullptr);
    alice->setExpanded(true);
    ASSERT_EQ(alice->childCount(), 2);
    EXPECT_EQ(alice->child(0)->text(6), "again") << "newest first";
    window_->packs_view()->tree()->setCurrentItem(alice->child(0));
    EXPECT_TRUE(window_->packs_view()->delete_button()->isEnabled());

    const int before = window_->packs_view()->refreshes();
    arrive(5000, {{"Tallyra"}, {"Alice"}});
    TW_TRY_VERIFY(window_->packs_view()->refreshes() > before);
    // The selection is compared by key, since the item selected before the fight may no longer
    // exist.
    const auto key = PacksView::key_of(window_->packs_view()->tree()->currentItem());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->movement, second);
    EXPECT_TRUE(client_row("Alice")->isExpanded());
    // Of the two fights only the one at 5000 follows the first purchase at 2000, so one is used
    // and not two.
    EXPECT_EQ(client_row("Alice")->text(2), "1") << "the fight was counted";

    QTest::mouseClick(window_->packs_view()->delete_button(), Qt::LeftButton);
    TW_TRY_VERIFY(client_row("Alice")->childCount() == 1);
    // The selection must not slide to the remaining purchase, or a second press would delete that
    // one too.
    EXPECT_TRUE(window_->packs_view()->tree()->selectedItems().isEmpty());
    EXPECT_FALSE(window_->packs_view()->delete_button()->isEnabled());
}

TEST_F(PacksViewTest, ResetKeepsTheHistoryBelowTheResetRow) {
    store_fight(1000, {{"Tallyra"}, {"Alice"}});
    store_->add_pack("Alice", 3, 0, std::nullopt, 100.0);
    open();
    show_tab(window_->packs_view());
    window_->packs_view()->tree()->setCurrentItem(client_row("Alice"));
    QString asked;
    test::on_next_modal<QMessageBox>([&asked](QMessageBox* box) {
        asked = box->text();
        QTest::keyClick(box, Qt::Key_Return);  // the reset button is the default
    });
    QTest::mouseClick(window_->packs_view()->reset_button(), Qt::LeftButton);
    EXPECT_EQ(asked, tq("packs.reset_confirm", {{"name", "Alice"}}));
    // The reset is added as a movement of its own and the purchase stays, hence two children,
    // newest first.
    TW_TRY_VERIFY(client_row("Alice")->childCount() == 2);
    auto* alice = client_row("Alice");
    EXPECT_EQ(alice->text(6), tq("packs.status_none"));
    EXPECT_EQ(alice->child(0)->text(0), tq("packs.movement_reset"));
    EXPECT_EQ(alice->child(1)->text(0), tq("packs.movement_purchase"));
}

TEST_F(PacksViewTest, AFightArrivingWhileTheSaleDialogIsOpenDoesNotDisturbTheSale) {
    store_fight(1000, {{"Tallyra"}, {"Alice"}, {"Bob"}});
    open();
    show_tab(window_->packs_view());
    auto* view = window_->packs_view();
    QSignalSpy changed(view, &PacksView::changed);
    QString chosen;
    // The whole sale happens in this handler, while the double click further down is still waiting
    // for the dialog to close.
    test::on_next_modal<PackDialog>([&](PackDialog* dialog) {
        chosen = dialog->client_box()->currentText();
        const int before = view->refreshes();
        // Bob, the client of the open dialog, is in this fight, so his own row is rebuilt while
        // the sale is being entered.
        arrive(5000, {{"Tallyra"}, {"Bob"}});
        // The dialog's own event loop delivers the fight: the tree is rebuilt under it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->refreshes() > before; }, 5000));
        dialog->fights_box()->setValue(3);
        dialog->kamas_box()->setValue(2000000000);
        EXPECT_EQ(dialog->kamas_box()->text(), qs(format::kamas(2000000000))) << "written as every amount";
        dialog->note_field()->setText("   ");
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    });
    test::double_click(view->tree(), client_row("Bob"));
    // Exactly one signal: the fight that arrived meanwhile must not be reported as a change made
    // in this view.
    TW_TRY_VERIFY(changed.count() == 1);
    EXPECT_EQ(chosen, "Bob");
    const auto moves = store_->pack_movements("Bob");
    ASSERT_EQ(moves.size(), 1U);
    EXPECT_EQ(moves[0].fights_paid, 3);
    EXPECT_EQ(moves[0].kamas_paid, 2000000000);
    EXPECT_FALSE(moves[0].note.has_value()) << "a note of spaces is no note";
    EXPECT_EQ(client_row("Bob")->text(1), "3");
}

// The note's hint is an example: it must be read whole, in every language, at the dialog's own size.
TEST(PackDialogLook, TheNoteHintIsWholeInEveryLanguage) {
    // The language is shared by the whole program. The destructor sets French again however the
    // test ends, so later tests do not inherit the last language of the loop.
    struct French {
        ~French() { i18n::use("fr"); }
    } restore;
    for (const char* language : {"fr", "en", "es"}) {
        i18n::use(language);
        // Built anew after each change of language, so that its texts and its size belong to that
        // language.
        PackDialog dialog({"Alice", "Maximiliano-Wolfgang"}, std::nullopt);
        dialog.show();
        dialog.adjustSize();
        // Lets the pending show and layout events run, so that the field has its final width when
        // it is measured.
        QApplication::processEvents();
        auto* note = dialog.note_field();
        QStyleOptionFrame option;
        option.initFrom(note);
        option.rect = note->rect();
        // The frame width is needed to work out the contents rectangle, and initFrom(), which
        // belongs to the base option class, does not fill it in.
        option.lineWidth = note->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, note);
        // Inside the frame and the padding, less the two pixels Qt keeps on each side of the text.
        const int room = note->style()->subElementRect(QStyle::SE_LineEditContents, &option, note).width() - 2 * 2;
        const QString hint = note->placeholderText();
        // Makes sure that the text measured is the hint of this language before its width is
        // judged.
        EXPECT_EQ(hint, tq("packs.field_note_hint"));
        EXPECT_GE(room, note->fontMetrics().horizontalAdvance(hint)) << language << ": " << hint.toStdString();
    }
}

// Movement rows share the tree's columns with client rows: here column 0 names the kind, 1 the
// fights paid, 4 the kamas and 6 the note.
TEST(PackRows, MovementCells) {
    storage::PackMovement purchase{1, "Alice", storage::PackMovementKind::purchase, 5, 1000000, 0, std::string("cash")};
    storage::PackMovement reset{2, "Alice", storage::PackMovementKind::reset, 0, 0, 0, std::nullopt};
    const auto dash = format::dash();
    const auto p = pack_movement_cells(purchase);
    EXPECT_EQ(p[0], i18n::t("packs.movement_purchase"));
    EXPECT_EQ(p[1], "5");
    // Fights used are counted per client, so a single purchase has no number of its own to show.
    EXPECT_EQ(p[2], dash);
    EXPECT_EQ(p[4], format::kamas(1000000));
    EXPECT_EQ(p[6], "cash");
    const auto r = pack_movement_cells(reset);
    // The zeros of a reset mean "does not apply", so they appear as dashes.
    EXPECT_EQ(r[1], dash);
    EXPECT_EQ(r[4], dash);
    // A missing note gives an empty cell, unlike the amounts.
    EXPECT_EQ(r[6], "");
}

}  // namespace
}  // namespace tallywick::gui
