/*
 * Checks the settings dialog in two settings: alone, where given settings go in and
 * result_settings comes out, and inside the main window, where saving must also reach the file,
 * the window and the service. The standalone tests pass their own interface lister, so the choices
 * do not depend on the machine. The window tests go through a helper that opens the dialog from
 * the menu, edits it, saves, and counts the message boxes that follow. Handlers for modal dialogs
 * are set up before the action that opens them, because that action returns only once the dialog
 * has closed.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "gui_support.h"
#include "tallywick/gui/dialogs/settings.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/paths.h"

namespace tallywick::gui {
namespace {

using test::on_next_modal;

QString t(std::string_view key, i18n::Fields fields = {}) { return qs(i18n::t(key, fields)); }

// Copies the visible texts in order, so one comparison checks the number of entries, their wording
// and their sequence.
std::vector<QString> entries(const QComboBox* box) {
    std::vector<QString> out;
    for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i));
    return out;
}

capture::InterfaceInfo interface(std::string name, std::string ip) {
    capture::InterfaceInfo info;
    info.name = std::move(name);
    info.ip = std::move(ip);
    return info;
}

std::vector<capture::InterfaceInfo> three_interfaces() {
    return {interface("eth0", "192.168.1.5"), interface("tun0", "0.0.0.0"), interface("wlan0", "")};
}

TEST(SettingsDialog, ShowsTheSettingsItWasGiven) {
    config::Settings settings;
    settings.interface = "tun0";
    settings.language = "en";
    settings.autostart_capture = false;
    settings.database = "/data/evening.db";
    settings.check_for_updates = true;
    // The lister is passed as a function, not as a result, so the dialog makes the call itself and
    // can deal with a failure in it.
    SettingsDialog dialog(settings, nullptr, three_interfaces);
    EXPECT_EQ(dialog.windowTitle(), t("settings.title"));
    // Entry 0 is a prompt and not an interface, which shifts the real ones by one: eth0 is at
    // index 1.
    EXPECT_EQ(entries(dialog.interface_box()),
              (std::vector<QString>{t("settings.pick_interface"), "eth0   (192.168.1.5)", "tun0", "wlan0"}));
    EXPECT_EQ(dialog.interface_box()->currentText(), "tun0");
    EXPECT_EQ(entries(dialog.language_box()), (std::vector<QString>{"Français", "English", "Español"}));
    EXPECT_EQ(dialog.language_box()->currentText(), "English");
    EXPECT_FALSE(dialog.autostart_box()->isChecked());
    EXPECT_EQ(dialog.database_field()->text(), "/data/evening.db");
    // The default path appears only as a placeholder. The field's own text stays free to mean "no
    // choice made" when it is empty.
    EXPECT_EQ(dialog.database_field()->placeholderText().toStdString(), paths::default_db_path().string());
    EXPECT_TRUE(dialog.updates_box()->isChecked());
    EXPECT_EQ(dialog.updates_box()->toolTip(), t("settings.check_updates_hint"));
    EXPECT_EQ(dialog.logs_button()->objectName(), "link");
    EXPECT_EQ(dialog.buttons()->button(QDialogButtonBox::Save)->text(), t("common.save"));
    EXPECT_EQ(dialog.buttons()->button(QDialogButtonBox::Cancel)->text(), t("common.cancel"));

    // Nothing edited: the same settings come back.
    const config::Settings result = dialog.result_settings();
    EXPECT_EQ(result.interface, settings.interface);
    EXPECT_EQ(result.language, "en");
    EXPECT_FALSE(result.autostart_capture);
    EXPECT_EQ(result.database, settings.database);
    EXPECT_TRUE(result.check_for_updates);
}

// Index 0 means something different in each list: for interfaces it is the prompt, so the result
// is no interface, while for languages it is a real choice, so the unknown "de" comes back as
// "fr".
TEST(SettingsDialog, WhatIsNoLongerOfferedFallsBackToTheFirstEntry) {
    config::Settings settings;
    settings.interface = "gone0";
    settings.language = "de";
    settings.database = "   ";
    SettingsDialog dialog(settings, nullptr, three_interfaces);
    EXPECT_EQ(dialog.interface_box()->currentIndex(), 0);
    EXPECT_EQ(dialog.language_box()->currentIndex(), 0);
    const config::Settings result = dialog.result_settings();
    EXPECT_EQ(result.interface, std::nullopt);
    EXPECT_EQ(result.language, "fr");
    EXPECT_EQ(result.database, std::nullopt) << "only spaces means the default database";
}

// The lister's exception must not leave the constructor. Its message becomes an entry of the list,
// below the prompt.
TEST(SettingsDialog, AMachineThatCannotListInterfacesStillOpensIt) {
    config::Settings settings;
    settings.interface = "eth0";
    SettingsDialog dialog(settings, nullptr, []() -> std::vector<capture::InterfaceInfo> {
        throw std::runtime_error("no capture driver");
    });
    EXPECT_EQ(entries(dialog.interface_box()),
              (std::vector<QString>{t("settings.pick_interface"),
                                    t("settings.capture_unavailable", {{"error", "no capture driver"}})}));
    // Neither the prompt nor the error entry is an interface, so picking either must give no value
    // and never the text on display.
    for (int index : {0, 1}) {
        dialog.interface_box()->setCurrentIndex(index);
        EXPECT_EQ(dialog.result_settings().interface, std::nullopt) << index;
    }
}

TEST(SettingsDialog, EditsReachTheResult) {
    SettingsDialog dialog(config::Settings{}, nullptr, three_interfaces);
    dialog.interface_box()->setCurrentIndex(1);
    // The language list has no prompt, so index 2 is its third language, Español, and gives "es".
    dialog.language_box()->setCurrentIndex(2);
    dialog.autostart_box()->setChecked(false);
    // The spaces at both ends are there to be trimmed: the result is compared with the bare path.
    dialog.database_field()->setText("  /tmp/other.db ");
    dialog.updates_box()->setChecked(true);
    const config::Settings result = dialog.result_settings();
    EXPECT_EQ(result.interface, "eth0");
    EXPECT_EQ(result.language, "es");
    EXPECT_FALSE(result.autostart_capture);
    EXPECT_EQ(result.database, "/tmp/other.db");
    EXPECT_TRUE(result.check_for_updates);
}

TEST(SettingsDialog, BrowseNamesAFileThatMayNotExistYet) {
    SettingsDialog dialog(config::Settings{}, nullptr, three_interfaces);
    on_next_modal<QFileDialog>([](QFileDialog* files) {
        // Save mode is what lets the user name a file that does not exist; a dialog for opening
        // files would insist on an existing one.
        EXPECT_EQ(files->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(files->windowTitle(), t("settings.database"));
        files->selectFile("/tmp/tw-not-there-yet.db");
        // QFileDialog declares accept as protected, while it is public in QDialog. The call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(files)->accept();
    });
    QTest::mouseClick(dialog.browse_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.database_field()->text(), "/tmp/tw-not-there-yet.db");
}

class SettingsInWindow : public test::WindowTest {
protected:
    // Returns void because the ASSERT macros leave the function with a plain return. The outcome
    // of the connection is ignored: even a refused attempt sends packets over the loopback
    // interface, and those are all the caller needs.
    static void knock_on_game_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5555);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(fd);
    }

    std::uint64_t captured_packets() {
        // One copy of the status serves both the test and the read, so the capture cannot vanish
        // between them. Without a capture the count is 0.
        const auto status = service_->status();
        return status.capture ? status.capture->packets : 0;
    }


    // Found by its translated text, so it follows the catalogue; null when no entry of the menu
    // has that text.
    QAction* settings_entry() {
        for (QAction* action : window_->menu()->actions()) {
            if (action->text() == t("menu.settings")) return action;
        }
        return nullptr;
    }

    // Opens the settings from the menu, lets `edit` change the dialog, saves it, and counts the
    // message boxes shown afterwards, answering each with `answer` (closing it when empty).
    int save_settings(const std::function<void(SettingsDialog*)>& edit, const QString& answer = {}) {
        // Reset on each call, so the returned count belongs to this save alone.
        boxes_ = 0;
        on_next_modal<SettingsDialog>([this, edit, answer](SettingsDialog* dialog) {
            edit(dialog);
            // Started inside the dialog's handler and before the click, so the watcher is already
            // waiting when saving brings up a box.
            close_boxes(answer);
            QTest::mouseClick(dialog->buttons()->button(QDialogButtonBox::Save), Qt::LeftButton);
        });
        settings_entry()->trigger();
        // A box may appear only after the dialog has closed. The wait runs the event loop so that
        // such a box is shown, answered and counted before the total is returned.
        QTest::qWait(50);
        return boxes_;
    }

    // Each handler serves one box and then sets up the next, so any number of boxes in a row is
    // handled. One handler is therefore left waiting at the end of a test, which is why it holds a
    // weak pointer and checks it before touching the fixture.
    void close_boxes(const QString& answer) {
        on_next_modal<QMessageBox>([this, alive = std::weak_ptr<bool>(alive_), answer](QMessageBox* box) {
            if (alive.expired()) return;  // a later test's box
            ++boxes_;
            last_box_title_ = box->windowTitle();
            // A box without a button of the wanted text is rejected, so an unexpected box is still
            // closed and counted instead of blocking the test.
            if (answer.isEmpty() || !test::click_box_button(box, answer)) box->reject();
            close_boxes(answer);
        });
    }

    // Reads the file afresh on each call, so the checks see what was written to disk and not what
    // the window holds in memory. A missing or malformed file makes the parser throw.
    nlohmann::ordered_json saved_file() {
        std::ifstream in(paths::config_path());
        return nlohmann::ordered_json::parse(in);
    }

    // The only owning pointer to this flag. It goes away with the fixture, and that is how a
    // handler left waiting learns that its test is over; a second owner would defeat the check.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int boxes_ = 0;
    QString last_box_title_;
};

TEST_F(SettingsInWindow, SavingKeepsTheKeysThisVersionDoesNotKnow) {
    {
        // The enclosing block closes the stream at its end, so the whole text is on disk before
        // config::load reads it.
        std::filesystem::create_directories(paths::config_path().parent_path());
        std::ofstream out(paths::config_path());
        out << R"({"theme": {"accent": "teal"}, "interface": "tw-no-such0", "window_geometry": [10, 20], "language": "fr"})";
    }
    open(config::load());
    EXPECT_EQ(save_settings([](SettingsDialog* dialog) { dialog->autostart_box()->setChecked(false); }), 0);
    const auto file = saved_file();
    EXPECT_EQ(file["theme"], nlohmann::ordered_json::parse(R"({"accent": "teal"})"));
    EXPECT_EQ(file["window_geometry"], nlohmann::ordered_json::parse("[10, 20]"));
    EXPECT_EQ(file["autostart_capture"], false);
    EXPECT_FALSE(window_->settings().autostart_capture);
}

TEST_F(SettingsInWindow, ChangingOnlyTheInterfaceShowsNoBoxAndLeavesARunningCaptureAlone) {
    config::Settings settings;
    settings.interface = "lo";
    auto& window = open(settings);
    window.toggle_capture();
    // Capturing on lo can need rights the test run lacks. The answer is kept so that the settings
    // checks run either way and only those on the running capture are skipped.
    const bool capturing = service_->status().capturing;
    std::uint64_t seen = 0;
    if (capturing) {
        // A refused connection to the game port puts packets on lo; the running capture counts them,
        // and a capture started again would count from zero.
        knock_on_game_port();
        // The assignment sits inside the repeated condition, so seen ends up with the reading that
        // passed, the lower bound for the count after the save.
        TW_TRY_VERIFY((seen = captured_packets()) > 0);
    }

    EXPECT_EQ(save_settings([](SettingsDialog* dialog) { dialog->interface_box()->setCurrentIndex(0); }), 0);
    EXPECT_EQ(window.settings().interface, std::nullopt);
    EXPECT_EQ(service_->iface, std::nullopt) << "the next capture takes the new interface";
    // Accepts both ways of writing "no interface": the key left out, or present with a value that
    // is not a string, such as null.
    EXPECT_FALSE(saved_file().contains("interface") && saved_file()["interface"].is_string());
    if (!capturing) GTEST_SKIP() << "no capture right on lo here: " << service_->status().capture_error.value_or("?");
    EXPECT_TRUE(service_->status().capturing);
    EXPECT_GE(captured_packets(), seen) << "the running capture was not restarted";
}

TEST_F(SettingsInWindow, ChangingTheDatabaseSaysWhenItApplies) {
    auto& window = open();
    const auto other = (dir_.path() / "other.db").string();
    // Exactly one box is expected. Its title is checked next, so another single message could not
    // pass for the notice about the database.
    EXPECT_EQ(save_settings([&](SettingsDialog* dialog) { dialog->database_field()->setText(qs(other)); }), 1);
    EXPECT_EQ(last_box_title_, t("settings.database_changed_title"));
    EXPECT_EQ(window.settings().database, other);
    EXPECT_EQ(saved_file()["database"], other);
    EXPECT_FALSE(window.closing()) << "the open database stays in use";
}

TEST_F(SettingsInWindow, ChangingTheLanguageOffersARestart) {
    auto& window = open();
    // Answers the box with the "later" button. With an empty answer the box would be rejected, and
    // the button itself would go untested.
    EXPECT_EQ(save_settings([](SettingsDialog* dialog) { dialog->language_box()->setCurrentIndex(1); },
                            t("settings.restart_later")),
              1);
    EXPECT_EQ(last_box_title_, t("settings.title"));
    EXPECT_EQ(window.settings().language, "en");
    EXPECT_EQ(saved_file()["language"], "en");
    EXPECT_FALSE(window.closing()) << "later keeps the window open";
}

TEST_F(SettingsInWindow, CancelChangesNothing) {
    auto& window = open();
    // Written out here because save_settings always ends with a click on Save.
    on_next_modal<SettingsDialog>([](SettingsDialog* dialog) {
        dialog->language_box()->setCurrentIndex(2);
        QTest::mouseClick(dialog->buttons()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    });
    settings_entry()->trigger();
    EXPECT_EQ(window.settings().language, "fr");
    // No file existed before, so its absence shows that Cancel did not even write the unchanged
    // settings.
    EXPECT_FALSE(std::filesystem::exists(paths::config_path()));
}

}  // namespace
}  // namespace tallywick::gui
