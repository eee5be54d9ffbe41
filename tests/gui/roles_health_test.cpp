/*
 * Drives the roles and health dialogs through their own widgets, then checks what reached the
 * store or the screen. The role tests fill the fixture's store before they build the dialog, click
 * radio buttons and a standard button, and read the result back as "role/source". Two of them go
 * through the main window instead and compare refresh counters taken before and after, because
 * opening the window may already have refreshed the screens. The health tests feed fixed probe
 * results to the dialog, so its interface, database and role answers do not depend on the machine.
 * The last test covers the labelling of standard buttons by itself.
 */
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <stdexcept>

#include "screens_support.h"
#include "tallywick/gui/dialogs/buttons.h"
#include "tallywick/gui/dialogs/health.h"
#include "tallywick/gui/dialogs/roles.h"
#include "tallywick/gui/theme.h"

namespace tallywick::gui {
namespace {

using test::on_next_modal;
using test::tq;

class RolesTest : public test::ScreenTest {
protected:
    // Joins role and source, as in "self/manual", so one comparison catches a change in either. A
    // name without an entry gives "-", which keeps "no answer stored" apart from every stored
    // role.
    std::string role_of(const std::string& name) {
        const auto roles = store_->character_roles();
        const auto found = roles.find(name);
        return found == roles.end() ? "-" : std::string(to_string(found->second.role)) + "/" + std::string(to_string(found->second.source));
    }
    // Call this on a dialog that has been shown and has processed its events: the match rests on
    // widget positions, which the layout has not settled before then.
    bool marked_inferred(const RolesDialog& dialog, const std::string& name) {
        // The mark sits in the name's row, between the name and the radio buttons.
        QWidget* self = dialog.choice(name)->button(RolesDialog::SELF_ID);
        // The parent may hold the labels of other rows too, so the text alone cannot tell whose
        // mark it is. The vertical spans must overlap: with a button at 40 to 59, a label at 42 to
        // 57 matches, while one at 70 to 85 fails because 70 is below the button's bottom edge.
        for (auto* label : self->parentWidget()->findChildren<QLabel*>()) {
            if (label->text() == tq("roles.inferred") && label->geometry().top() <= self->geometry().bottom() &&
                label->geometry().bottom() >= self->geometry().top()) {
                return true;
            }
        }
        return false;
    }
};

// Unnamed players are listed as "#" and their id. fight_of numbers players by position from
// 5300000001, so the second and third become #5300000002 and #5300000003.
TEST_F(RolesTest, AnUnnamedPlayerCanBeMarkedAsOwnAndTheAnswerFollowsItsName) {
    const std::int64_t session = store_->start_session("Tonight");
    // Recorded after the game started: the second and third players are known by their ids only.
    store_fight(1000, {{"Tallyra"}, {""}, {"", {{311, 4}}}});
    // The same positions give the same ids as in the first fight, so each unnamed player now
    // counts two fights, the "2" expected in the row's text below.
    store_fight(2000, {{"Tallyra"}, {""}, {""}});
    RolesDialog dialog(*store_);
    dialog.show();
    QApplication::processEvents();
    // Named players come first. A plain byte sort would put "#" before "T", so the unnamed ones
    // are placed after the names on purpose.
    EXPECT_EQ(dialog.names(), (std::vector<std::string>{"Tallyra", "#5300000002", "#5300000003"}));
    // Its row says what is known of it.
    const std::string info = i18n::t("roles.unnamed", {{"fights", "2"}, {"level", "50"}});
    QWidget* row = dialog.choice("#5300000002")->button(RolesDialog::SELF_ID)->parentWidget();
    bool shown = false;
    for (auto* label : row->findChildren<QLabel*>()) shown = shown || label->text() == QString::fromStdString(info);
    EXPECT_TRUE(shown);

    // Only this unnamed row is touched. The other one keeps its initial state, so the checks after
    // Save can tell an answer from a row left alone.
    dialog.choice("#5300000002")->button(RolesDialog::SELF_ID)->click();
    QTest::mouseClick(dialog.buttons()->button(QDialogButtonBox::Save), Qt::LeftButton);
    EXPECT_EQ(role_of("#5300000002"), "self/manual");
    // An identity left as it was gets no answer: it would override the inference once named.
    EXPECT_EQ(role_of("#5300000003"), "-");
    // A named player is treated differently from an unnamed one: Tallyra's row was not touched
    // either, yet Save stores its preselected client role as a manual answer.
    EXPECT_EQ(role_of("Tallyra"), "client/manual");

    // Save has just stored Tallyra as a client. Making her the user's own character leaves only
    // the unnamed players to decide who is on the ledger.
    store_->set_character_role("Tallyra", storage::Role::self);
    // The user's unnamed character is not billed; the other one is.
    std::vector<std::string> clients;
    // #5300000003 has no stored role at this point and still appears among the clients: the ledger
    // bills a player without an answer.
    for (const auto& c : store_->ledger(session).clients) clients.push_back(c.name);
    EXPECT_EQ(clients, (std::vector<std::string>{"#5300000003"}));
    // The name comes: the answer follows it.
    store_->adopt_name("pc-1", 5300000002, "Alt");
    EXPECT_EQ(role_of("Alt"), "self/manual");
    // The answer moves to the new name instead of being copied, so no entry stays behind under the
    // id.
    EXPECT_EQ(role_of("#5300000002"), "-");
}

// The list joins the players of stored fights with the names that have a role, so Bob appears
// although no fight contains him.
TEST_F(RolesTest, ListsEveryoneSeenOrKnownWithTheirStoredRole) {
    store_->start_session("Tonight");
    store_fight(1000, {{"Tallyra"}, {"Élodie"}, {"Alice"}, {"Zed"}});
    store_->set_character_role("Alice", storage::Role::client, storage::RoleSource::manual);
    store_->set_character_role("Zed", storage::Role::self, storage::RoleSource::inferred);
    store_->set_character_role("Bob", storage::Role::self, storage::RoleSource::manual);  // has a role, never seen in a fight
    RolesDialog dialog(*store_);
    dialog.show();
    QApplication::processEvents();
    EXPECT_EQ(dialog.windowTitle(), tq("roles.window_title"));
    // The order follows byte values: "É" starts with 0xC3 in UTF-8, above "Z" at 0x5A, so Élodie
    // comes last instead of next to the other names in E.
    EXPECT_EQ(dialog.names(), (std::vector<std::string>{"Alice", "Bob", "Tallyra", "Zed", "Élodie"}));
    // The mark depends on the source, not on the role: Bob and Zed are both self, but only Zed's
    // role was inferred. A player without a stored role starts on client and carries no mark.
    const struct {
        std::string name;
        int chosen;
        bool inferred;
    } cases[] = {
        {"Alice", RolesDialog::CLIENT_ID, false},
        {"Bob", RolesDialog::SELF_ID, false},
        {"Tallyra", RolesDialog::CLIENT_ID, false},  // no stored role
        {"Zed", RolesDialog::SELF_ID, true},
        {"Élodie", RolesDialog::CLIENT_ID, false},
    };
    for (const auto& c : cases) {
        // An assertion that ends the test here, since the lines below dereference the button
        // group.
        ASSERT_NE(dialog.choice(c.name), nullptr) << c.name;
        EXPECT_EQ(dialog.choice(c.name)->checkedId(), c.chosen) << c.name;
        EXPECT_EQ(dialog.choice(c.name)->button(RolesDialog::SELF_ID)->text(), tq("roles.self"));
        EXPECT_EQ(dialog.choice(c.name)->button(RolesDialog::CLIENT_ID)->text(), tq("roles.client"));
        EXPECT_EQ(marked_inferred(dialog, c.name), c.inferred) << c.name;
    }

    // Save confirms every listed role by hand, unchanged ones too.
    QTest::mouseClick(dialog.buttons()->button(QDialogButtonBox::Save), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(role_of("Alice"), "client/manual");
    EXPECT_EQ(role_of("Bob"), "self/manual");
    EXPECT_EQ(role_of("Tallyra"), "client/manual");
    // Zed was self/inferred before. Saving keeps the role and turns the guess into a manual
    // answer.
    EXPECT_EQ(role_of("Zed"), "self/manual");
    EXPECT_EQ(role_of("Élodie"), "client/manual");
}

// With no fights and no roles the dialog shows a message in place of rows. Save must still accept,
// and must not create an entry.
TEST_F(RolesTest, AnEmptyDatabaseHasNobodyToAskAbout) {
    RolesDialog dialog(*store_);
    EXPECT_TRUE(dialog.names().empty());
    bool nobody = false;
    for (auto* label : dialog.findChildren<QLabel*>()) nobody |= label->text() == tq("roles.nobody_seen");
    EXPECT_TRUE(nobody);
    QTest::mouseClick(dialog.buttons()->button(QDialogButtonBox::Save), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(store_->character_roles().empty());
}

TEST_F(RolesTest, CancelWritesNothing) {
    store_fight(1000, {{"Tallyra"}, {"Alice"}});
    // Starting from an inferred role makes a stray write visible twice: the click would change the
    // role to self, and saving would change the source to manual.
    store_->set_character_role("Alice", storage::Role::client, storage::RoleSource::inferred);
    const auto before = store_->character_roles();
    RolesDialog dialog(*store_);
    dialog.choice("Alice")->button(RolesDialog::SELF_ID)->click();
    QTest::mouseClick(dialog.buttons()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(role_of("Alice"), "client/inferred");
    // The size check covers Tallyra, who has no entry: had Cancel written the preselected roles,
    // the map would have grown from one entry to two.
    EXPECT_EQ(store_->character_roles().size(), before.size());
}

// The user's second character, played on another machine, looks like a client to inference.
TEST_F(RolesTest, AManualAnswerSurvivesLaterInferenceAndTheScreensFollowAtOnce) {
    store_->start_session("Tonight");
    service_->ingest(test::fight_of(1000, {{"Tallyra"}, {"Alice"}, {"Mulet"}}));
    // What inference makes of it.
    store_->set_character_roles({{"Tallyra", storage::Role::self}, {"Alice", storage::Role::client}, {"Mulet", storage::Role::client}}, storage::RoleSource::inferred);
    // The window opens after the inferred roles are stored, so the first drawing of the ledger
    // already has guesses to question.
    open();
    auto* ledger = window_->ledger_view();
    auto* pending = window_->pending_view();
    auto* packs = window_->packs_view();
    EXPECT_FALSE(ledger->notice()->isHidden()) << "guessed roles are questioned";
    const int before[] = {ledger->refreshes(), pending->refreshes(), packs->refreshes()};

    // The handler is set up before the request, because the modal dialog holds up the request
    // until it closes; nothing after the emit could click in it.
    on_next_modal<RolesDialog>([](RolesDialog* dialog) {
        dialog->choice("Tallyra")->button(RolesDialog::SELF_ID)->click();
        dialog->choice("Mulet")->button(RolesDialog::SELF_ID)->click();
        QTest::mouseClick(dialog->buttons()->button(QDialogButtonBox::Save), Qt::LeftButton);
    });
    // As the ledger's fix-roles button asks.
    Q_EMIT ledger->roles_requested();
    EXPECT_EQ(role_of("Mulet"), "self/manual");
    // Exactly one refresh for each screen, although the save writes several roles: the screens
    // follow the dialog as a whole, not each changed answer.
    EXPECT_EQ(ledger->refreshes(), before[0] + 1);
    EXPECT_EQ(pending->refreshes(), before[1] + 1);
    EXPECT_EQ(packs->refreshes(), before[2] + 1);
    EXPECT_TRUE(ledger->notice()->isHidden()) << "every role is confirmed by hand now";

    // Later fights in which Mulet again looks like a client, and inference saying so.
    service_->ingest(test::fight_of(2000, {{"Tallyra"}, {"Alice"}, {"Mulet"}}));
    // Ids go by position, so Alice now carries 5300000001, which was Tallyra's in the earlier
    // fights. The roles are looked up by name and must hold all the same.
    service_->ingest(test::fight_of(3000, {{"Alice"}, {"Mulet"}, {"Tallyra"}}));
    store_->set_character_roles({{"Tallyra", storage::Role::self}, {"Alice", storage::Role::client}, {"Mulet", storage::Role::client}}, storage::RoleSource::inferred);
    EXPECT_EQ(role_of("Mulet"), "self/manual");
    // Alice was never clicked. Her answer is manual because Save confirmed her row along with the
    // others, and that protects it from inference too.
    EXPECT_EQ(role_of("Alice"), "client/manual");
}

TEST_F(RolesTest, CancellingTheQuestionLeavesTheScreensAlone) {
    store_fight(1000, {{"Tallyra"}, {"Alice"}});
    open();
    const int before = window_->ledger_view()->refreshes();
    // Set up before ask_roles, which does not return while the dialog is open.
    on_next_modal<RolesDialog>([](RolesDialog* dialog) { dialog->reject(); });
    window_->ask_roles();
    EXPECT_EQ(window_->ledger_view()->refreshes(), before);
}

// ---------------------------------------------------------------- health

diagnostics::Probes fixed_probes() {
    // The probes ignore the path they are given, so a dialog built with or without a database path
    // gets the same answers.
    diagnostics::Probes probes;
    // Throwing stands for a machine that cannot capture. The dialog has to turn the exception into
    // a check of level error instead of letting it escape.
    probes.interfaces = []() -> std::vector<capture::InterfaceInfo> { throw std::runtime_error("no capture driver"); };
    probes.database = [](const std::optional<std::filesystem::path>&) {
        return diagnostics::DatabaseSummary{"/data/tallywick.db", 3, 7};
    };
    probes.roles = [](const std::optional<std::filesystem::path>&) { return diagnostics::RolesSummary{{"Tallyra"}, 3}; };
    return probes;
}

TEST(HealthDialog, ShowsEachCheckWithItsLevelFixAndAddress) {
    HealthDialog dialog(std::string("eth9"), std::filesystem::path("/data/tallywick.db"), nullptr, fixed_probes());
    EXPECT_EQ(dialog.windowTitle(), tq("health.window_title"));
    // Asserted, not just expected, because fixed positions in this list are read further down.
    ASSERT_EQ(dialog.checks().size(), 6u);
    QStringList shown;
    // All label texts are gathered in child order and compared as one list, so a missing, extra or
    // misplaced label fails the test.
    for (auto* label : dialog.findChildren<QLabel*>()) shown << label->text();
    QStringList expected;
    for (const auto& check : dialog.checks()) {
        // The message is escaped because it sits inside markup. Both values go into one arg call,
        // which fills the places in a single pass, so a "%1" within a message would stay as it is.
        expected << QStringLiteral("<b style=\"color:%1\">\u25CF</b>&nbsp;&nbsp;%2")
                        .arg(QLatin1String(level_colour(check.level())), qs(check.message).toHtmlEscaped());
        if (check.fix) expected << qs(*check.fix);
        if (check.url) {
            expected << QStringLiteral("<a href=\"%1\" style=\"color:%2\">%1</a>").arg(qs(*check.url), QLatin1String(theme::ACCENT));
        }
    }
    EXPECT_EQ(shown, expected);
    // The capture backend is missing: an error with its fix (and, on Windows, the driver's address).
    const auto& capture = dialog.checks()[1];
    EXPECT_EQ(to_string(capture.level()), "error");
    EXPECT_TRUE(capture.fix.has_value());
    EXPECT_TRUE(shown.contains(QStringLiteral("<b style=\"color:%1\">\u25CF</b>&nbsp;&nbsp;%2")
                                   .arg(QLatin1String(theme::BAD), qs(capture.message).toHtmlEscaped())));
    EXPECT_EQ(dialog.buttons()->button(QDialogButtonBox::Close)->text(), tq("common.close"));
    EXPECT_EQ(to_string(dialog.checks()[0].level()), "ok");
}

TEST(HealthDialog, ColoursFollowTheLevel) {
    // level_colour returns a C string, so the text has to be compared; a plain equality check
    // would compare pointers.
    EXPECT_STREQ(level_colour(diagnostics::Level::ok), "#4ac97e");
    EXPECT_STREQ(level_colour(diagnostics::Level::warning), "#f0b429");
    EXPECT_STREQ(level_colour(diagnostics::Level::error), "#e5645c");
}

TEST(HealthDialog, CloseAndEscapeBothClose) {
    // Each way of closing gets a fresh dialog, and the flag printed on failure tells which of the
    // two left it visible.
    for (const bool escape : {false, true}) {
        HealthDialog dialog(std::nullopt, std::nullopt, nullptr, fixed_probes());
        dialog.show();
        if (escape) {
            QTest::keyClick(&dialog, Qt::Key_Escape);
        } else {
            QTest::mouseClick(dialog.buttons()->button(QDialogButtonBox::Close), Qt::LeftButton);
        }
        EXPECT_FALSE(dialog.isVisible()) << escape;
    }
}

TEST(StandardButtons, SaveCancelAndCloseComeFromTheCatalogue) {
    QDialogButtonBox box(QDialogButtonBox::Save | QDialogButtonBox::Cancel | QDialogButtonBox::Close | QDialogButtonBox::Help);
    // Read before the relabelling, since Qt chooses this text and it may vary with the platform or
    // language; the test can only compare it with itself.
    const QString help = box.button(QDialogButtonBox::Help)->text();
    label_standard_buttons(&box);
    EXPECT_EQ(box.button(QDialogButtonBox::Save)->text(), tq("common.save"));
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), tq("common.cancel"));
    EXPECT_EQ(box.button(QDialogButtonBox::Close)->text(), tq("common.close"));
    EXPECT_EQ(box.button(QDialogButtonBox::Help)->text(), help) << "a button the rule does not know keeps its text";
}

}  // namespace
}  // namespace tallywick::gui
