// The one-click actions that change what is billed are taken back from the notice and with Ctrl+Z,
// and an undo whose rows were changed since refuses and says so.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include "screens_support.h"
#include "tallywick/gui/notices.h"
#include "tallywick/gui/undo.h"
#include "tallywick/gui/views/ledger.h"

namespace tallywick::gui {
namespace {

using test::tq;

constexpr std::int64_t PLUME = 17123;

class UndoTest : public test::ScreenTest {
protected:
    // With Tallyra as the user's own character, the others in the fights are the clients to bill,
    // and Alice can be read as the first client below.
    void SetUp() override { store_->set_character_role("Tallyra", storage::Role::self); }

    // Reads the store anew at each call, so it sees what was written and not what a panel shows.
    // An unknown client also gives false, just like an unpaid one.
    bool settled(std::int64_t session, const std::string& name) {
        for (const auto& c : store_->ledger(session).clients) {
            if (c.name == name) return c.settled;
        }
        return false;
    }
    // The notice's action button now shown with this label, if any.
    QPushButton* notice_button(const QString& label) {
        for (auto* b : window_->notices().buttons()) {
            if (b->text() == label) return b;
        }
        return nullptr;
    }
};

TEST_F(UndoTest, TickingPaidIsTakenBackFromTheNoticeAndWithCtrlZ) {
    const auto session = store_->start_session("Tonight");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 2}}}, {"Bob"}});
    open();
    panel("Alice")->settled_box()->click();
    TW_TRY_VERIFY(panel("Alice")->settled_box()->isChecked());
    EXPECT_TRUE(settled(session, "Alice"));
    EXPECT_EQ(window_->notices().passing(), tq("undo.settled", {{"name", "Alice"}}));

    // From the notice's button.
    QPushButton* undo = notice_button(tq("undo.action"));
    ASSERT_NE(undo, nullptr);
    undo->click();
    TW_TRY_VERIFY(!settled(session, "Alice"));
    // The ledger may rebuild its panels after an undo, so the panel is looked up again on each try
    // and tested for null first.
    TW_TRY_VERIFY(panel("Alice") != nullptr && !panel("Alice")->settled_box()->isChecked());
    EXPECT_EQ(window_->notices().passing(), tq("undo.undone", {{"what", tq("undo.settled", {{"name", "Alice"}}).toStdString()}}));

    // With Ctrl+Z while no text field has the focus.
    panel("Bob")->settled_box()->click();
    TW_TRY_VERIFY(settled(session, "Bob"));
    // Key presses reach shortcuts only in the active window. The focus then goes to the tab bar,
    // which has no text undo of its own to take Ctrl+Z.
    QApplication::setActiveWindow(window_.get());
    window_->tabs()->setFocus();
    TW_TRY_VERIFY(window_->tabs()->hasFocus());
    QTest::keyClick(window_->tabs(), Qt::Key_Z, Qt::ControlModifier);
    TW_TRY_VERIFY(!settled(session, "Bob"));

    // A text field keeps Ctrl+Z for its own undo: nothing billed is taken back.
    panel("Bob")->settled_box()->click();
    TW_TRY_VERIFY(settled(session, "Bob"));
    // A QPointer becomes null if a refresh deletes the panel, where a plain pointer would be left
    // dangling.
    QPointer<ClientPanel> bob = panel("Bob");
    // A widget hidden in a folded panel cannot take the focus, so the panel is opened first.
    if (!bob->expanded()) bob->toggle_fold();
    bob->fee_box()->setFocus();
    TW_TRY_VERIFY(bob->fee_box()->hasFocus());
    QTest::keyClick(bob->fee_box(), Qt::Key_Z, Qt::ControlModifier);
    // Gives a wrongly triggered undo the chance to run; without it the check could pass too early.
    QApplication::processEvents();
    EXPECT_TRUE(settled(session, "Bob"));
}

TEST_F(UndoTest, AnUndoWhoseRowsChangedSinceRefusesAndChangesNothing) {
    const auto session = store_->start_session("Tonight");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 2}}}});
    open();
    panel("Alice")->settled_box()->click();
    TW_TRY_VERIFY(settled(session, "Alice"));
    // Another program agrees a fee with Alice meanwhile.
    storage::Store(dir_.path() / "tallywick.db").set_deal(session, "Alice", std::nullopt, 9000);
    const QString label = tq("undo.settled", {{"name", "Alice"}});
    // Called on the stack directly, so the refusal can be checked at once, without waiting.
    window_->undo_actions().stack().undo();
    EXPECT_EQ(window_->notices().passing(),
              tq("undo.refused", {{"what", label.toStdString()}, {"why", tq("undo.changed_since").toStdString()}}));
    EXPECT_TRUE(settled(session, "Alice"));
    // The fee agreed in between survives: a refused undo restores neither the paid mark nor the
    // older deal.
    EXPECT_EQ(store_->ledger(session).clients.at(0).fee_kamas, 9000);
    EXPECT_EQ(window_->undo_actions().stack().count(), 0) << "the action leaves the stack";
}

TEST_F(UndoTest, ADeletedSessionComesBackWithItsFightsAndDeals) {
    const auto friday = store_->start_session("Friday");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 2}}}});
    store_->set_deal(friday, "Alice", storage::DealKind::fee, 5000);
    // The whole ledger is kept for comparison, so a fight, item or deal lost on the way back would
    // show.
    const auto before = store_->ledger(friday);
    open();
    // The answer is set up beforehand, because delete_session does not return until its modal box
    // is closed.
    test::on_next_modal<QMessageBox>([](QMessageBox* box) { EXPECT_TRUE(test::click_box_button(box, tq("session.delete"))); });
    window_->delete_session();
    ASSERT_TRUE(store_->list_sessions().empty());
    EXPECT_EQ(window_->notices().passing(), tq("undo.session_deleted", {{"name", "Friday"}}));
    // The box and the deletion are over by now, so the undo finds Friday on top of the stack.
    window_->undo_actions().stack().undo();
    ASSERT_EQ(store_->list_sessions().size(), 1u);
    EXPECT_EQ(store_->ledger(friday), before);
    TW_TRY_VERIFY(window_->session_picker()->count() == 2);  // all sessions, and Friday again
}

}  // namespace
}  // namespace tallywick::gui
