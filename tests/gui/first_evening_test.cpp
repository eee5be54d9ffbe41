// A first evening as a new user lives it: capture that cannot start (and why, in the window's language),
// the capture pill while the settings change, and the three steps below the empty ledger.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "gui_support.h"
#include "sample_fights.h"
#include "tallywick/gui/capture_status.h"
#include "tallywick/gui/dialogs/settings.h"
#include "tallywick/gui/notices.h"
#include "tallywick/gui/views/screens.h"
#include "tallywick/gui/views/welcome.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/diagnostics.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::gui {
namespace {

using test::on_next_modal;

QString t(std::string_view key, i18n::Fields fields = {}) { return qs(i18n::t(key, fields)); }

// Whether `text` is the catalogue's "tried again" line for this attempt, at whatever time.
bool tried_again(const std::optional<QString>& text, int count) {
    const QStringList around = t("header.capture_failed_again", {{"count", count}, {"when", "\x01"}}).split(QChar(1));
    return text && around.size() == 2 && text->startsWith(around[0]) && text->endsWith(around[1]) &&
           text->size() > around[0].size() + around[1].size();
}

// What the capture check says on a machine where the program may not capture.
diagnostics::Check no_rights() {
    diagnostics::Probes probes;
    probes.interfaces = [] {
        capture::InterfaceInfo eth0;
        eth0.name = "eth0";
        eth0.ip = "192.168.1.20";
        eth0.up = eth0.running = true;
        return std::vector<capture::InterfaceInfo>{eth0};
    };
    probes.open_capture = [](const std::optional<std::string>&) {
        return capture::CaptureProbe{"eth0", capture::CaptureCause::rights, "eth0: socket: Operation not permitted"};
    };
    return diagnostics::check_capture_backend(probes, false);
}

class FirstEvening : public test::WindowTest {
protected:
    FirstEvening() { i18n::use("fr"); }

    WelcomePanel* welcome() { return window_->ledger_view()->welcome(); }

    // The window on the ledger, its rights checked by `check`.
    MainWindow& open_on_ledger(std::function<diagnostics::Check()> check = no_rights) {
        auto& window = open();
        window.tabs()->setCurrentWidget(window.ledger_view());
        welcome()->set_rights_check(std::move(check));
        window.ledger_view()->refresh();
        return window;
    }

    void store_fight() {
        ASSERT_TRUE(store_->add_fight(test::fight(1000, {test::player(1, "Tallyra", 200, 10, {{17123, 2}}), test::monster(-1)}))
                        .has_value());
    }
};

TEST_F(FirstEvening, ACaptureThatCannotStartIsToldInTheWindowsLanguageAndEachPressShowsIt) {
    auto& window = open();
    QTest::mouseClick(window.capture_button(), Qt::LeftButton);
    ASSERT_TRUE(window.capture_notice()->isVisible());
    const QString first = window.capture_notice()->text();
    // The catalogue's French text for this cause, not libpcap's English.
    EXPECT_EQ(first, t("header.capture_no_such_interface", {{"interface", "tw-no-such0"}}).toHtmlEscaped());
    EXPECT_TRUE(first.contains(QStringLiteral("n'existe pas").toHtmlEscaped())) << first.toStdString();
    EXPECT_FALSE(first.contains("No such device", Qt::CaseInsensitive)) << first.toStdString();
    ASSERT_TRUE(service_->status().capture_error.has_value()) << "libpcap's text is kept for the log";

    // The same failure again: the press is answered, visibly.
    QTest::mouseClick(window.capture_button(), Qt::LeftButton);
    const QString second = window.capture_notice()->text();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second.startsWith(first)) << "the cause stays said";
    EXPECT_TRUE(tried_again(window.notices().passing(), 2)) << window.notices().passing().value_or("-").toStdString();
    QTest::mouseClick(window.capture_button(), Qt::LeftButton);
    EXPECT_NE(window.capture_notice()->text(), second);
    EXPECT_TRUE(tried_again(window.notices().passing(), 3)) << window.notices().passing().value_or("-").toStdString();
}

TEST_F(FirstEvening, AfterACaptureThatFailedAtStartUpTheFirstPressIsAnsweredToo) {
    // As the start-up's capture on start does.
    EXPECT_THROW(service_->start_capture(), capture::CaptureError);
    auto& window = open();
    ASSERT_TRUE(window.capture_notice()->isVisible());
    const QString before = window.capture_notice()->text();
    QTest::mouseClick(window.capture_button(), Qt::LeftButton);
    EXPECT_NE(window.capture_notice()->text(), before);
    EXPECT_TRUE(tried_again(window.notices().passing(), 2)) << window.notices().passing().value_or("-").toStdString();
}

TEST_F(FirstEvening, MissingRightsAreToldWithTheSetcapLineForThisProgram) {
    auto& window = open();
    service::ServiceStatus status = service_->status();
    status.capture_error = "eth0: socket: Operation not permitted";
    status.capture_cause = capture::CaptureCause::rights;
    status.capture_device = "eth0";
    window.show_status(status);
    ASSERT_TRUE(window.capture_notice()->isVisible());
    const QString text = window.capture_notice()->text();
    EXPECT_EQ(text, t("header.capture_rights", {{"interface", "eth0"}, {"fix", diagnostics::capture_rights_fix(false)}})
                        .toHtmlEscaped());
    EXPECT_TRUE(text.contains(qs("sudo setcap cap_net_raw,cap_net_admin=eip " +
                                 std::filesystem::canonical("/proc/self/exe").string())))
        << text.toStdString();
    EXPECT_FALSE(text.contains("Operation not permitted")) << text.toStdString();

    // Every other cause has its own text; only an unknown failure shows the library's words.
    status.capture_cause = capture::CaptureCause::interface_down;
    EXPECT_EQ(capture_failure_text(status, false), t("header.capture_interface_down", {{"interface", "eth0"}}));
    status.capture_cause = capture::CaptureCause::no_interface;
    EXPECT_EQ(capture_failure_text(status, false), t("header.capture_no_interface"));
    status.capture_cause = capture::CaptureCause::rights;
    EXPECT_TRUE(capture_failure_text(status, true).contains(t("check.capture.rights_fix_windows")));
}

TEST_F(FirstEvening, ThePillNamesTheRunningCaptureAndItsDeviceNotTheNextChoice) {
    // The automatic choice: "?" in the caption, the device in the tool tip.
    service::ServiceStatus automatic;
    automatic.capturing = true;
    automatic.capture_device = "eth0";
    EXPECT_EQ(capture_pill_caption(automatic), t("header.capture_on", {{"interface", "?"}}));
    EXPECT_EQ(capture_pill_tip(automatic), t("header.capture_device", {{"interface", "eth0"}}));

    config::Settings settings;
    settings.interface = "lo";
    auto& window = open(settings);
    window.toggle_capture();
    if (!service_->status().capturing) {
        GTEST_SKIP() << "no capture right on lo here: " << service_->status().capture_error.value_or("?");
    }
    EXPECT_EQ(window.capture_pill()->caption(), t("header.capture_on", {{"interface", "lo"}}));
    EXPECT_EQ(window.capture_pill()->toolTip(), t("header.capture_device", {{"interface", "lo"}}));

    // The settings now choose the automatic interface; capture goes on reading lo.
    on_next_modal<SettingsDialog>([](SettingsDialog* dialog) {
        dialog->interface_box()->setCurrentIndex(0);
        QTest::mouseClick(dialog->buttons()->button(QDialogButtonBox::Save), Qt::LeftButton);
    });
    window.show_settings();
    EXPECT_EQ(service_->iface, std::nullopt);
    window.refresh_status();
    EXPECT_TRUE(window.capture_pill()->is_on());
    EXPECT_EQ(window.capture_pill()->caption(), t("header.capture_on", {{"interface", "lo"}}));
    EXPECT_EQ(window.capture_pill()->toolTip(), t("header.capture_device", {{"interface", "lo"}}));
    // And the window says when the new choice applies.
    ASSERT_TRUE(window.notices().passing().has_value());
    EXPECT_EQ(*window.notices().passing(), t("settings.interface_later", {{"interface", "lo"}}));
    EXPECT_TRUE(window.capture_notice()->isVisible());

    // The next start takes the new choice.
    window.toggle_capture();
    window.toggle_capture();
    if (service_->status().capturing) {
        EXPECT_EQ(window.capture_pill()->caption(), t("header.capture_on", {{"interface", "?"}}));
    }
}

TEST_F(FirstEvening, TheSettingsSayWhereTheInterfaceIsChosenThatItAppliesAtTheNextStart) {
    config::Settings settings;
    SettingsDialog dialog(settings, nullptr, [] { return std::vector<capture::InterfaceInfo>{}; });
    dialog.show();
    const auto hints = dialog.findChildren<QLabel*>();
    const auto hint = std::find_if(hints.begin(), hints.end(), [](QLabel* label) { return label->text() == t("settings.interface_hint"); });
    ASSERT_NE(hint, hints.end());
    EXPECT_TRUE((*hint)->isVisible());
    // Right under the interface list.
    EXPECT_GT((*hint)->mapTo(&dialog, QPoint(0, 0)).y(), dialog.interface_box()->mapTo(&dialog, QPoint(0, 0)).y());
    EXPECT_LT((*hint)->mapTo(&dialog, QPoint(0, 0)).y(), dialog.language_box()->mapTo(&dialog, QPoint(0, 0)).y());
}

TEST_F(FirstEvening, AnEmptyDatabaseShowsTheThreeStepsWithTheirState) {
    auto& window = open_on_ledger();
    TW_TRY_VERIFY(welcome()->isVisible());
    EXPECT_TRUE(window.ledger_view()->first_evening());
    ASSERT_EQ(welcome()->steps().size(), 3u);

    // 1. Rights: missing, with the setcap line, selectable.
    EXPECT_EQ(welcome()->steps()[0].state, StepState::todo);
    EXPECT_EQ(welcome()->state_label(0)->text(), t("welcome.todo"));
    EXPECT_EQ(welcome()->detail_label(0)->text(), t("check.capture.rights", {{"interface", "eth0"}}));
    EXPECT_TRUE(welcome()->fix_label(0)->isVisible());
    EXPECT_TRUE(welcome()->fix_label(0)->text().contains(
        qs("sudo setcap cap_net_raw,cap_net_admin=eip " + std::filesystem::canonical("/proc/self/exe").string())));
    // 2. Capture stopped.
    EXPECT_EQ(welcome()->steps()[1].state, StepState::todo);
    EXPECT_EQ(welcome()->detail_label(1)->text(), t("welcome.capture_off"));
    // 3. Nobody entered yet.
    EXPECT_EQ(welcome()->steps()[2].state, StepState::todo);
    EXPECT_EQ(welcome()->detail_label(2)->text(), t("welcome.characters_none"));

    // Rights that check out: done, and no fix.
    welcome()->set_rights_check([] { return diagnostics::Check{"capture", true, "ok"}; });
    welcome()->recheck_rights();
    EXPECT_EQ(welcome()->steps()[0].state, StepState::done);
    EXPECT_EQ(welcome()->state_label(0)->text(), t("welcome.done"));
    EXPECT_FALSE(welcome()->fix_label(0)->isVisible());

    // Capture running, no game traffic yet, then some: from the capture counters.
    service::ServiceStatus status = service_->status();
    status.capturing = true;
    status.capture_device = "eth0";
    status.capture = capture::CaptureStats{};
    status.capture->packets = 12;  // the handshake of a connection, without data
    window.show_status(status);
    EXPECT_EQ(welcome()->steps()[1].state, StepState::todo);
    EXPECT_EQ(welcome()->detail_label(1)->text(), t("welcome.capture_waiting", {{"interface", "eth0"}}));
    status.capture->segments = 40;
    window.show_status(status);
    EXPECT_EQ(welcome()->steps()[1].state, StepState::done);
    EXPECT_EQ(welcome()->detail_label(1)->text(), t("welcome.capture_seen", {{"interface", "eth0"}, {"count", "40"}}));
}

TEST_F(FirstEvening, TheRolesBannerLeadsToTheNamesFieldAndTypedNamesAreTheUsersOwn) {
    auto& window = open_on_ledger();
    LedgerView* ledger = window.ledger_view();
    TW_TRY_VERIFY(welcome()->isVisible());
    ASSERT_TRUE(ledger->notice()->isVisible());
    EXPECT_EQ(ledger->notice()->text(), t("ledger.roles_unknown_first").toHtmlEscaped());
    EXPECT_EQ(ledger->notice_button()->text(), t("ledger.type_names"));
    int dialogs = 0;
    QObject::connect(ledger, &LedgerView::roles_requested, [&dialogs] { ++dialogs; });
    window.activateWindow();
    QTest::mouseClick(ledger->notice_button(), Qt::LeftButton);
    TW_TRY_VERIFY(welcome()->names_field()->hasFocus());
    EXPECT_EQ(dialogs, 0) << "the roles dialog has nobody to list before the first fight";

    // Typed (QTest types ASCII only), then pasted.
    QTest::keyClicks(welcome()->names_field(), QStringLiteral(" Tallyra, "));
    welcome()->names_field()->insert(QStringLiteral("Zoé ,, Tallyra"));
    QTest::mouseClick(welcome()->add_button(), Qt::LeftButton);
    const auto roles = store_->character_roles();
    ASSERT_EQ(roles.size(), 2u);
    for (const char* name : {"Tallyra", "Zoé"}) {
        ASSERT_TRUE(roles.contains(name)) << name;
        EXPECT_EQ(to_string(roles.at(name).role), "self");
        EXPECT_EQ(to_string(roles.at(name).source), "manual");
    }
    EXPECT_TRUE(welcome()->names_field()->text().isEmpty());
    EXPECT_EQ(welcome()->steps()[2].state, StepState::done);
    EXPECT_EQ(welcome()->detail_label(2)->text(), t("welcome.characters_known", {{"names", "Tallyra, Zoé"}}));
    // Confirmed by hand: the banner goes with the next rebuild.
    TW_TRY_VERIFY(!ledger->notice()->isVisible());

    // One more, by Return.
    QTest::keyClicks(welcome()->names_field(), QStringLiteral("Arno"));
    QTest::keyClick(welcome()->names_field(), Qt::Key_Return);
    EXPECT_EQ(to_string(store_->character_roles().at("Arno").role), "self");
}

TEST_F(FirstEvening, TheStepsGoOnceAFightIsStored) {
    auto& window = open_on_ledger();
    TW_TRY_VERIFY(welcome()->isVisible());
    store_fight();
    window.ledger_view()->refresh();
    TW_TRY_VERIFY(!welcome()->isVisible());
    EXPECT_FALSE(window.ledger_view()->first_evening());
    // With a fight stored, the banner's button opens the roles dialog again.
    EXPECT_EQ(window.ledger_view()->notice_button()->text(), t("ledger.fix_roles"));
}

// The empty screens of a first start, at the width a 1024-pixel window gives them and narrower: every
// line of the message is shown, in every language.
TEST(EmptyMessage, FitsItsWidthInEveryLanguage) {
    for (const char* locale : {"fr", "en", "es"}) {
        i18n::use(locale);
        for (const char* key : {"ledger.empty_no_roles", "ledger.empty_settled", "live.empty", "packs.empty", "pending.empty"}) {
            for (const int width : {980, 600, 320}) {
                // As the ledger and the live feed hold it: at the top of a list that ends in a stretch.
                QWidget list;
                auto* layout = new QVBoxLayout(&list);
                auto* empty = new Empty(t(key), &list);
                layout->addWidget(empty);
                layout->addStretch(1);
                list.resize(width, 600);
                list.show();
                QLabel* label = empty->label();
                TW_TRY_VERIFY(label->isVisible() && label->width() > 0);
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << locale << " " << key << " at " << width;
                EXPECT_GE(label->width(), width - 60) << "the message has the list's width: " << locale << " " << key;
            }
        }
    }
    i18n::use("fr");
}

TEST(WelcomeSteps, TypedNamesAreSplitAtCommasTrimmedAndUnrepeated) {
    EXPECT_EQ(typed_names(QStringLiteral(" Tallyra , Zoé,,Tallyra ,")), (std::vector<std::string>{"Tallyra", "Zoé"}));
    EXPECT_TRUE(typed_names(QStringLiteral("  , ")).empty());
}

}  // namespace
}  // namespace tallywick::gui
