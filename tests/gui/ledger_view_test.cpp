/*
 * Drives the ledger screen, which shows one panel per client of a session, through clicks, keys
 * and menus, and compares what it shows with the store. An edit made in a panel goes to the store,
 * and the screen follows in a later turn of the event loop with a changed signal, so the tests
 * wait on a signal count before they read the panels again. Changes written straight to the store
 * need a call to refresh. Panels are deleted and built anew when their client changes, so the
 * tests hold them through QPointer or look them up again by name.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QPointer>
#include <QSignalSpy>
#include <QSpinBox>
#include <QPushButton>
#include <QToolButton>

#include "screens_support.h"
#include "tallywick/gui/dialogs/roles.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/iconcache.h"
#include "tallywick/gui/notices.h"
#include "tallywick/gui/views/ledger.h"
#include "tallywick/service/icons.h"
#include "tallywick/shell/paths.h"
#include "test_db.h"

namespace tallywick::gui {
namespace {

using test::Haul;
using test::tq;

// The tests that need a readable name give one to PLUME only. BAVE stays unnamed, so its rows and
// its lines in a bill read "#17124".
constexpr std::int64_t PLUME = 17123;
constexpr std::int64_t BAVE = 17124;

// Tallyra is stored as the user's own character before each test, so she gets no panel and the
// other fighters are the clients.
class LedgerViewTest : public test::ScreenTest {
protected:
    void SetUp() override { store_->set_character_role("Tallyra", storage::Role::self); }


    // The item rows of a client's tree: first column texts.
    QStringList rows_of(const std::string& name) {
        // Meant for a panel that is or has been unfolded: one that starts folded has not built its
        // items yet.
        QStringList out;
        auto* tree = panel(name)->items_tree();
        for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(0);
        return out;
    }
};

TEST_F(LedgerViewTest, QuickEditsGiveOneRebuildAndReturnInTheFeeBoxWritesTheFee) {
    const auto session = store_->start_session("Tonight");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 2}}}});
    open();
    auto* ledger = window_->ledger_view();
    QSignalSpy rebuilt(ledger, &LedgerView::changed);
    // The QPointer becomes null when the panel is deleted, which is how the checks below tell a
    // rebuilt panel from a kept one.
    QPointer<ClientPanel> alice = panel("Alice");
    ASSERT_NE(alice, nullptr);

    // Two edits in one turn of the event loop, the second ending with Return in the fee box: the
    // panel delivering that key press outlives it, and the screen is rebuilt once.
    alice->kind_box()->setCurrentIndex(alice->kind_box()->findData(static_cast<int>(storage::DealKind::both)));
    alice->fee_box()->setFocus();
    alice->fee_box()->setValue(5000);
    QTest::keyClick(alice->fee_box(), Qt::Key_Return);
    EXPECT_FALSE(alice.isNull()) << "no rebuild inside the signal";
    TW_TRY_VERIFY(rebuilt.count() == 1);
    // Two more rounds of events give a second rebuild, if one were queued, the time to happen
    // before the count is read again.
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_TRUE(alice.isNull()) << "the panels were rebuilt";

    // Alice is the first client because Tallyra has the self role. Reading the store shows that
    // both edits were written, not just the last one.
    const auto client = store_->ledger(session).clients.at(0);
    EXPECT_EQ(to_string(client.kind), "both");
    EXPECT_EQ(client.fee_kamas, 5000);
    EXPECT_EQ(panel("Alice")->fee_box()->value(), 5000);
    EXPECT_EQ(panel("Alice")->fee_box()->text(), qs(format::kamas(5000))) << "written as every amount";
    // Alice is the only client with a fee, so the total on the card equals her 5000.
    EXPECT_EQ(ledger->cards()->card("fees")->value(), qs(format::kamas(5000)));
}

TEST_F(LedgerViewTest, AFoldChosenByHandSurvivesRebuildsAndSessions) {
    const auto first = store_->start_session("Friday");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 2}}}, {"Bob", {{BAVE, 1}}}});
    // Bob is settled in the first session only; Alice is settled in neither, so her panels start
    // unfolded unless a choice by hand says otherwise.
    store_->set_settled(first, "Bob");
    const auto second = store_->start_session("Saturday");
    store_fight(2000, {{"Tallyra"}, {"Alice", {{PLUME, 1}}}});
    open();
    window_->ledger_view()->set_session(first);

    // Unsettled opens unfolded, settled folded with its summary.
    EXPECT_TRUE(panel("Alice")->expanded());
    EXPECT_FALSE(panel("Bob")->expanded());
    EXPECT_TRUE(panel("Alice")->summary_label()->isHidden());
    EXPECT_FALSE(panel("Bob")->summary_label()->isHidden());
    // Bob looted a single BAVE, hence a count of 1.
    EXPECT_EQ(panel("Bob")->summary_label()->text(), tq("ledger.summary_owed", {{"count", "1"}}));

    QTest::mouseClick(panel("Alice")->fold_button(), Qt::LeftButton);
    EXPECT_TRUE(panel("Alice")->body()->isHidden());
    EXPECT_EQ(panel("Alice")->fold_button()->toolTip(), tq("ledger.unfold"));
    window_->ledger_view()->refresh();
    EXPECT_FALSE(panel("Alice")->expanded()) << "kept through a rebuild";
    window_->ledger_view()->set_session(second);
    // Alice is unsettled on Saturday too and would open unfolded by default, so the folded state
    // can only come from the click made in Friday's session.
    EXPECT_FALSE(panel("Alice")->expanded()) << "kept for the same client in another session";
}

TEST_F(LedgerViewTest, AnItemLeftToTheClientAppliesToEveryoneAndIsTakenBackFromTheSameMenu) {
    const auto first = store_->start_session("Friday");
    // Alice and Bob both hold the plume, so one choice must change two panels. Carol has no loot
    // and gets a placeholder row.
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 3}, {BAVE, 1}}}, {"Bob", {{PLUME, 1}}}, {"Carol"}});
    const auto second = store_->start_session("Saturday");
    store_fight(2000, {{"Tallyra"}, {"Dan", {{PLUME, 4}}}});
    store_->upsert_items({{PLUME, "Plume", "Feather", 1, std::nullopt, std::nullopt}});
    open();
    auto* ledger = window_->ledger_view();
    ledger->set_session(first);
    QSignalSpy rebuilt(ledger, &LedgerView::changed);

    // No menu on the row of a client who looted nothing.
    auto* carol = panel("Carol")->items_tree();
    ASSERT_EQ(carol->topLevelItemCount(), 1);
    EXPECT_EQ(carol->topLevelItem(0)->text(0), tq("ledger.nothing_looted"));
    test::context_click(carol, carol->topLevelItem(0));
    QApplication::processEvents();
    // Events were processed after the click, so a menu that was merely late would have shown by
    // now.
    EXPECT_EQ(test::open_menu(), nullptr);

    auto* alice = panel("Alice")->items_tree();
    test::context_click(alice, test::row_named(alice, "Plume"));
    TW_TRY_VERIFY(test::open_menu() != nullptr);
    // value(0) gives null for an empty menu, so the ASSERT below reports it instead of an index
    // out of range.
    QAction* leave = test::open_menu()->actions().value(0);
    ASSERT_NE(leave, nullptr);
    EXPECT_EQ(leave->text(), tq("ledger.leave_to_client"));
    EXPECT_EQ(leave->toolTip(), tq("ledger.exclusion_tip"));
    leave->trigger();
    test::open_menu()->close();
    // The rebuild follows the action in a later turn of the event loop. Reading the rows before
    // this wait could still show the old panels.
    TW_TRY_VERIFY(rebuilt.count() == 1);

    const QString kept = tq("ledger.kept_suffix", {{"name", "Plume"}});
    // The item left to the client moves below those still owed, although Alice has three plumes
    // and a single BAVE.
    EXPECT_EQ(rows_of("Alice"), (QStringList{"#17124", kept}));
    EXPECT_EQ(rows_of("Bob"), QStringList{kept});
    EXPECT_EQ(panel("Alice")->client().items_owed, 1);
    // Alice looted 3 plumes and 1 BAVE: with the plume left to her, 1 item is owed and 3 are kept.
    EXPECT_EQ(panel("Alice")->footer_label()->text(),
              tq("ledger.footer_owed", {{"count", "1"}}) + tq("ledger.footer_kept", {{"count", "3"}}));
    // Row 0 is now the BAVE, which has no name in the store, hence the tool tip about an
    // unresolved item.
    EXPECT_EQ(panel("Alice")->items_tree()->topLevelItem(0)->toolTip(0), tq("ledger.unresolved_tip"));
    ledger->set_session(second);
    // Dan's only fight is in the other session and nobody touched his panel: the choice belongs to
    // the item, not to a client or a session.
    EXPECT_EQ(rows_of("Dan"), QStringList{kept}) << "in every session";

    auto* dan = panel("Dan")->items_tree();
    test::context_click(dan, dan->topLevelItem(0));
    TW_TRY_VERIFY(test::open_menu() != nullptr);
    // The same first place in the menu now holds the opposite action, because the item is already
    // left to the client.
    QAction* give_back = test::open_menu()->actions().value(0);
    ASSERT_NE(give_back, nullptr);
    EXPECT_EQ(give_back->text(), tq("ledger.give_back"));
    give_back->trigger();
    test::open_menu()->close();
    TW_TRY_VERIFY(rebuilt.count() == 2);
    EXPECT_EQ(rows_of("Dan"), QStringList{"Plume"});
    // Giving the item back removes the stored exclusion rather than adding a second entry that
    // cancels it.
    EXPECT_TRUE(store_->item_exclusions().empty());
}

TEST_F(LedgerViewTest, TheRolesBannerAsksUntilTheRolesAreConfirmedByHand) {
    store_->start_session("Tonight");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 2}}}});
    open();
    auto* ledger = window_->ledger_view();
    // Every role stored by hand: nothing to ask.
    EXPECT_TRUE(ledger->notice()->isHidden());
    // Only the source of the role matters here: Alice was already a client, and the banner appears
    // because her role is now marked as inferred.
    store_->set_character_role("Alice", storage::Role::client, storage::RoleSource::inferred);
    ledger->refresh();
    EXPECT_FALSE(ledger->notice()->isHidden());
    // The banner's text is escaped for HTML, so the expected text must be escaped in the same way.
    EXPECT_EQ(ledger->notice()->text(),
              tq("ledger.roles_guessed", {{"you", "Tallyra"}, {"clients", "Alice"}}).toHtmlEscaped());
    QSignalSpy asked(ledger, &LedgerView::roles_requested);
    // The window answers with the roles dialog, left here without an answer.
    bool dialog_shown = false;
    // Installed before the click, because a modal dialog does not hand control back to the test
    // until it is closed.
    test::on_next_modal<RolesDialog>([&](RolesDialog* dialog) {
        dialog_shown = true;
        dialog->reject();
    });
    // Every button in the banner is clicked, and exactly one request for the roles must come out
    // of it.
    for (auto* button : ledger->notice()->findChildren<QPushButton*>()) QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(asked.count(), 1);
    EXPECT_TRUE(dialog_shown);
}

// What a panel shows, as text: the header, and when unfolded the deal, the items and the footer.
QStringList shown(ClientPanel* p) {
    QStringList out{p->name_label()->text(), p->summary_label()->text(), p->settled_box()->isChecked() ? "paid" : "owing",
                    p->expanded() ? "unfolded" : "folded"};
    // A folded panel may have no items tree at all, so the deal, the rows and the footer are read
    // only when the panel is unfolded.
    if (p->expanded()) {
        out << p->kind_box()->currentText() << p->fee_box()->text() << p->footer_label()->text();
        for (int i = 0; i < p->items_tree()->topLevelItemCount(); ++i) {
            out << p->items_tree()->topLevelItem(i)->text(0) + " " + p->items_tree()->topLevelItem(i)->text(1);
        }
    }
    return out;
}

TEST_F(LedgerViewTest, AChangeToOneClientRebuildsThatPanelAloneAndEveryPanelReadsAsANewOne) {
    const auto session = store_->start_session("Tonight");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 2}}}, {"Bob", {{BAVE, 1}}}, {"Carol", {{PLUME, 1}, {BAVE, 3}}}});
    // Settled before the window opens, so Carol's panel starts folded while the other two start
    // unfolded.
    store_->set_settled(session, "Carol");
    open();
    auto* ledger = window_->ledger_view();
    QSignalSpy rebuilt(ledger, &LedgerView::changed);
    QPointer<ClientPanel> alice = panel("Alice"), bob = panel("Bob"), carol = panel("Carol");
    ASSERT_TRUE(alice && bob && carol);
    EXPECT_EQ(carol->body(), nullptr) << "a folded panel builds its items when unfolded";

    // Every panel the same as a screen built afresh on the same store shows.
    const auto expect_as_new = [&](const char* after) {
        // The comparison screen reads the same store with an icon cache of its own, so it shares
        // no panel with the window.
        IconCache icons(icons_dir());
        LedgerView fresh(*store_, icons);
        fresh.set_session(session);
        const auto kept = ledger->panels();
        const auto built = fresh.panels();
        // An ASSERT inside the lambda leaves the lambda only; the test goes on with its next step.
        ASSERT_EQ(kept.size(), built.size()) << after;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i]->client(), built[i]->client()) << after;
            // The text is compared only when both panels are folded alike, since an unfolded one
            // lists rows that a folded one does not. The client data is compared in either case.
            if (kept[i]->expanded() == built[i]->expanded()) {
                EXPECT_EQ(shown(kept[i]), shown(built[i])) << after;
            }
        }
    };

    // The click changes Bob's data alone, so his is the one panel that may be replaced.
    bob->settled_box()->click();
    TW_TRY_VERIFY(rebuilt.count() == 1);
    EXPECT_TRUE(bob.isNull()) << "Bob's panel is built anew";
    EXPECT_FALSE(alice.isNull()) << "Alice's panel is kept";
    EXPECT_FALSE(carol.isNull()) << "Carol's panel is kept";
    EXPECT_TRUE(panel("Bob")->settled_box()->isChecked());
    expect_as_new("Bob paid");

    carol->toggle_fold();
    ASSERT_NE(carol->body(), nullptr);
    // Carol looted three of 17124 and one of 17123, and the larger count comes first.
    EXPECT_EQ(rows_of("Carol"), (QStringList{"#17124", "#17123"}));
    expect_as_new("Carol unfolded");

    // A change that reaches every client who looted the item: their panels are built anew.
    store_->set_item_excluded(PLUME);
    // The exclusion was written straight to the store, so the screen has to be told to read it
    // again.
    ledger->refresh();
    // Alice and Carol both looted the plume. Bob's pointer has been null since his panel was
    // replaced, so it cannot tell anything here.
    EXPECT_TRUE(alice.isNull());
    EXPECT_TRUE(carol.isNull());
    EXPECT_TRUE(panel("Carol")->expanded()) << "the fold chosen by hand stays";
    expect_as_new("the plume left to the clients");

    // A picture that arrives reaches the rows of a panel that is kept.
    carol = panel("Carol");
    // The picture is put where the icon cache expects the downloaded file for this item.
    const auto file = service::icons::cached_path(paths::icon_cache_dir(), BAVE);
    std::filesystem::create_directories(file.parent_path());
    QImage red(ICON_SIZE, ICON_SIZE, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(file.string()), "PNG"));
    // Samples the middle pixel of the first row's icon. That row is the BAVE, since Carol's plume
    // has moved below it as an item left to her.
    const auto centre = [&] {
        return carol->items_tree()->topLevelItem(0)->icon(0).pixmap(ICON_SIZE, ICON_SIZE).toImage().pixelColor(ICON_SIZE / 2, ICON_SIZE / 2);
    };
    // The file is already on disk but nothing has announced it, so the red seen later must come
    // from the notification.
    EXPECT_NE(centre(), QColor(Qt::red));
    // Stands in for the end of a download, without any network.
    window_->icon_cache().on_downloaded(BAVE, file);
    TW_TRY_VERIFY(centre() == QColor(Qt::red));
    EXPECT_FALSE(carol.isNull()) << "kept, not rebuilt";
}

// The bill goes to the clipboard from the panel's buttons, from a right click on the panel and from
// the items' menu, with the pack and the session's name as they are when it is copied; the window
// says so in a passing notice.
TEST_F(LedgerViewTest, ABillIsCopiedFromThePanelAndTheWindowSaysSo) {
    // The narrow no-break space that amounts carry between thousands and before the K. It is added
    // to the expected text by name because it cannot be told from an ordinary space by eye.
    const std::string NB = "\u202F";
    const auto session = store_->start_session("Tonight");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 2}, {BAVE, 1}}}, {"Bob"}});
    store_->upsert_items({{PLUME, "Plume", "Feather", 1, std::nullopt, std::nullopt}});
    store_->set_deal(session, "Alice", storage::DealKind::both, 5000);
    // Starts from an empty clipboard, so whatever is read below was put there by the window.
    QGuiApplication::clipboard()->clear();
    open();
    auto* ledger = window_->ledger_view();
    ledger->set_session(session);
    // Sold after the panel was built: the bill reads it when copied.
    store_->add_pack("Alice", 3, 9000, std::nullopt, 900);
    auto* alice = panel("Alice");
    ASSERT_NE(alice, nullptr);
    const auto clipboard = [] { return QGuiApplication::clipboard()->text().toStdString(); };

    QTest::mouseClick(alice->bill_button(), Qt::LeftButton);
    // The pack of 3 fights dates from 900 and the fight from 1000, so one is used and 2 remain.
    // The fee of 5000 is written with narrow spaces, and the unnamed item by its number.
    EXPECT_EQ(clipboard(),
              "Facture pour Alice\n"
              "Session : Tonight\n"
              "Combats : 1\n"
              "Objets dus :\n"
              "2 × Plume\n"
              "1 × #17124\n"
              "Tarif : 5" + NB + "000" + NB + "K\n"
              "Combats payés restants : 2");
    // An ASSERT, because the next line reads the optional, which must hold a value.
    ASSERT_TRUE(window_->notices().passing().has_value());
    EXPECT_EQ(*window_->notices().passing(), tq("bill.copied", {{"name", "Alice"}}));
    EXPECT_FALSE(window_->capture_notice()->isHidden());
    EXPECT_TRUE(window_->capture_notice()->text().contains(tq("bill.copied", {{"name", "Alice"}})));

    // The one-line form holds the same facts as the long one, with dots between the parts and
    // commas between the items.
    const std::string compact = "Facture pour Alice · Tonight · combats : 1 · 2 × Plume, 1 × #17124 · tarif : 5" + NB +
                                "000" + NB + "K · combats payés restants : 2";
    QTest::mouseClick(alice->bill_line_button(), Qt::LeftButton);
    EXPECT_EQ(clipboard(), compact);

    // A right click on the panel, here on the name, offers both.
    QGuiApplication::clipboard()->clear();
    const QPoint on_name = alice->name_label()->rect().center();
    // Built by hand with both a local and a global position. It is sent to the label, and as a
    // context menu event that the label does not take it climbs to the panel, which opens the
    // menu.
    QContextMenuEvent right_click(QContextMenuEvent::Mouse, on_name, alice->name_label()->mapToGlobal(on_name));
    QApplication::sendEvent(alice->name_label(), &right_click);
    TW_TRY_VERIFY(test::open_menu() != nullptr);
    const auto actions = test::open_menu()->actions();
    // The size is asserted first because both actions are then read by index.
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), tq("bill.menu_copy"));
    EXPECT_EQ(actions[1]->text(), tq("bill.menu_copy_line"));
    actions[1]->trigger();
    test::open_menu()->close();
    // The clipboard was cleared before the right click, so this cannot be the text left by the
    // one-line button.
    EXPECT_EQ(clipboard(), compact);

    // The items' menu keeps its first action and offers the bill after it; Bob's bill over every
    // session says so.
    ledger->set_session(std::nullopt);
    auto* bob = panel("Bob");
    ASSERT_NE(bob, nullptr);
    QTest::mouseClick(bob->bill_button(), Qt::LeftButton);
    // Bob looted nothing and has neither a fee nor a pack: the items line says so, and the lines
    // for the fee and the remaining fights are absent.
    EXPECT_EQ(clipboard(), "Facture pour Bob\nSession : toutes les sessions\nCombats : 1\nObjets dus : aucun");
    EXPECT_EQ(*window_->notices().passing(), tq("bill.copied", {{"name", "Bob"}}));
    // Looked up again instead of going through alice, since that pointer belongs to the panels
    // shown before the session changed.
    auto* tree = panel("Alice")->items_tree();
    test::context_click(tree, test::row_named(tree, "Plume"));
    TW_TRY_VERIFY(test::open_menu() != nullptr);
    QStringList texts;
    for (QAction* action : test::open_menu()->actions()) {
        // Separators are actions too in Qt and would add empty texts to the list.
        if (!action->isSeparator()) texts << action->text();
    }
    EXPECT_EQ(texts, (QStringList{tq("ledger.leave_to_client"), tq("bill.menu_copy"), tq("bill.menu_copy_line")}));
    test::open_menu()->actions().constLast()->trigger();
    test::open_menu()->close();
    // Same bill as before except for the session part, because the ledger now covers every
    // session.
    EXPECT_EQ(clipboard(), "Facture pour Alice · toutes les sessions · combats : 1 · 2 × Plume, 1 × #17124 · tarif : 5" +
                               NB + "000" + NB + "K · combats payés restants : 2");
}

// A bill that cannot be read whole is not copied at all: the window says why.
TEST_F(LedgerViewTest, ABillTheDatabaseCannotGiveIsNotCopied) {
    store_->start_session("Tonight");
    store_fight(1000, {{"Tallyra"}, {"Alice", {{PLUME, 2}}}});
    open();
    // A known text to start with: if it is still there after the click, nothing was copied, not
    // even a part of the bill.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // Another program broke the file under the window: the packs can no longer be read.
    test::open_raw((dir_.path() / "tallywick.db").string()).exec("DROP TABLE fight_pack");
    QTest::mouseClick(panel("Alice")->bill_button(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    ASSERT_TRUE(window_->notices().passing().has_value());
    // Only the start is compared, with an empty error in the translated sentence, because the
    // database's own message follows it.
    EXPECT_TRUE(window_->notices().passing()->startsWith(tq("common.action_failed", {{"error", ""}})))
        << window_->notices().passing()->toStdString();
}

// On a narrow window, in every language, a long name gives way: both bill buttons and the settled box
// stay inside the panel.
TEST_F(LedgerViewTest, TheBillButtonsFitAPanelOfANarrowWindow) {
    const auto session = store_->start_session("Tonight");
    const std::string name = "Maximilien-Aldebaran-de-la-Tour-Sombre";
    store_fight(1000, {{"Tallyra"}, {name, {{PLUME, 2}}}});
    open();
    window_->resize(1024, 700);
    // The window system may apply the new size later, so the test waits for it before it measures
    // the ledger.
    TW_TRY_VERIFY(window_->size() == QSize(1024, 700));
    TW_TRY_VERIFY(window_->ledger_view()->width() < 1024);
    // The ledger's width in that window, for a screen built in each language.
    const QSize size = window_->ledger_view()->size();
    // French back for the other tests, whatever happens.
    const std::shared_ptr<void> french(nullptr, [](void*) { i18n::use("fr"); });
    // A failed ASSERT in the loop returns from the whole test. The guard above still brings French
    // back, as a shared_ptr runs its deleter even when it holds a null pointer.
    for (const char* language : {"fr", "en", "es"}) {
        // Chosen before the view is built, so its texts are created in this language and take
        // their real widths.
        i18n::use(language);
        IconCache icons(icons_dir());
        LedgerView ledger(*store_, icons);
        ledger.set_session(session);
        ledger.resize(size);
        ledger.show();
        ASSERT_EQ(ledger.panels().size(), 1U);
        auto* p = ledger.panels().front();
        // Positions mean nothing until the layout has run, so the panel must be visible and have a
        // width before its parts are measured.
        TW_TRY_VERIFY(p->isVisible() && p->width() > 0 && p->width() <= size.width());
        QApplication::processEvents();
        for (QWidget* part : std::initializer_list<QWidget*>{p->bill_button(), p->bill_line_button(), p->settled_box()}) {
            // A widget's own position is relative to its direct parent, which may lie deeper than
            // the panel, so each corner is mapped into the panel's coordinates before the
            // comparison.
            const QRect where(part->mapTo(p, QPoint(0, 0)), part->size());
            EXPECT_TRUE(part->isVisible()) << language;
            EXPECT_TRUE(p->rect().contains(where)) << language << " at " << where.x() << "+" << where.width()
                                                  << " in " << p->width();
        }
        EXPECT_EQ(p->bill_button()->text(), tq("bill.copy")) << language;
    }
}

TEST(LedgerRows, FoldingAndTreeHeight) {
    // The first argument is the fold chosen by hand, the second whether the client is settled.
    // Without a choice, settled decides; with one, settled is ignored.
    EXPECT_TRUE(panel_starts_expanded(std::nullopt, false));
    EXPECT_FALSE(panel_starts_expanded(std::nullopt, true));
    EXPECT_TRUE(panel_starts_expanded(true, true));
    EXPECT_FALSE(panel_starts_expanded(false, false));
    // Rows times row height, plus the header, plus 6 pixels: 3 rows of 30 under a header of 25
    // give 121.
    EXPECT_EQ(ledger_tree_height(3, 30, 25), 3 * 30 + 25 + 6);
    // The height stops growing at 14 rows, so 20 rows get the same 451 pixels as 14.
    EXPECT_EQ(ledger_tree_height(20, 30, 25), 14 * 30 + 25 + 6) << "more rows scroll";
    // A row height of 0 is replaced by 26, which gives 57 for a single row.
    EXPECT_EQ(ledger_tree_height(1, 0, 25), 26 + 25 + 6);
}

}  // namespace
}  // namespace tallywick::gui
