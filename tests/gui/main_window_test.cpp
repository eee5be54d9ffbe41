/*
 * Drives the main window through its own buttons, pickers and dialogs, over a store and a service
 * that do their real work, and compares what it shows with what the store holds. A test prepares
 * the store first where the start state matters, then calls open(), acts, and reads the header
 * pills, the notice, the session list and the refresh counters of the screens. Dialogs block the
 * call that opens them, so the answer is registered with on_next_modal before that call and runs
 * inside it. Texts are compared through the translation keys, not as fixed words.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sqlite3.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>

#include "gui_support.h"
#include "sample_fights.h"
#include "tallywick/capture/capture.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/views/screens.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/errors.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/storage/export.h"

namespace tallywick::gui {
namespace {

using test::fight;
using test::on_next_modal;
using test::player;

// Looks the text up as the window does, so that an expectation holds in whatever language is in
// use.
QString t(std::string_view key, i18n::Fields fields = {}) { return qs(i18n::t(key, fields)); }

// Binary mode keeps the bytes as they are, line ends included. A file that cannot be opened reads
// as an empty string and raises no error here.
std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The name the rename dialog starts from for the current session (the dialog is then cancelled).
QString rename_prefill(MainWindow& window) {
    // Filled by reference from inside rename_session(), so it is set by the time that call
    // returns.
    QString prefilled;
    on_next_modal<QInputDialog>([&prefilled](QInputDialog* dialog) {
        prefilled = dialog->textValue();
        dialog->reject();
    });
    // Returns once the handler above has rejected the dialog. The stored name is therefore
    // untouched, and a test can call this helper between other steps.
    window.rename_session();
    return prefilled;
}

// The texts in picker order, with the "all sessions" entry at index 0, so one comparison checks
// names, counts and order together.
std::vector<QString> entries(const QComboBox* picker) {
    std::vector<QString> out;
    for (int i = 0; i < picker->count(); ++i) out.push_back(picker->itemText(i));
    return out;
}

// Adds only a short way to store fights; the store, the service, the temporary directory and
// open() come from the base fixture.
class MainWindowTest : public test::WindowTest {
protected:
    // A fight won by these players, stored in the open session.
    void store_fight(double ended_at, std::vector<std::string> names = {"Tallyra", "Alice"}) {
        std::vector<recognition::FighterResult> fighters;
        // Players are numbered upwards from 1 and the monster is -1, so ids cannot clash: the
        // default names give Tallyra 1, Alice 2 and the monster -1.
        std::int64_t id = 1;
        for (const auto& name : names) fighters.push_back(player(id++, name, 50, 10, {{17123, 2}}));
        fighters.push_back(test::monster(-1));
        // A fatal assertion leaves only this helper. The calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(store_->add_fight(fight(ended_at, fighters)).has_value());
    }
};

// With no session stored there is nothing to select or delete: the picker holds a single entry and
// session_id() is empty. The fights pill is visible but off, while the packs pill is hidden
// altogether.
TEST_F(MainWindowTest, StartsOnAnEmptyDatabase) {
    auto& window = open();
    EXPECT_EQ(entries(window.session_picker()), std::vector<QString>{t("session.all")});
    EXPECT_FALSE(window.session_id().has_value());
    EXPECT_FALSE(window.delete_button()->isEnabled());
    EXPECT_EQ(window.delete_button()->toolTip(), t("session.delete_tip"));
    EXPECT_TRUE(window.capture_pill()->isVisible());
    EXPECT_TRUE(window.fights_pill()->isVisible());
    EXPECT_FALSE(window.fights_pill()->is_on());
    EXPECT_FALSE(window.packs_pill()->isVisible());
    EXPECT_FALSE(window.capture_notice()->isVisible());
    EXPECT_EQ(window.capture_button()->text(), t("header.start"));
    EXPECT_EQ(window.tabs()->count(), 6);
    // The first and the last tab are checked by position, so a screen moved to or from either end
    // is noticed.
    EXPECT_EQ(window.tabs()->tabText(0), t("tab.ledger"));
    EXPECT_EQ(window.tabs()->tabText(5), t("tab.pending"));
}

TEST_F(MainWindowTest, StartsOnTheOpenSessionAndNamesSessionsWithTheirCount) {
    // A fight goes into the session open at that moment, so the five fights must be stored before
    // "Tonight" starts. That gives the counts 5 and 0 expected below.
    const auto old = store_->start_session("Dungeon (test)");
    for (int i = 0; i < 5; ++i) store_fight(1000 + i);
    const auto open_id = store_->start_session("Tonight");
    auto& window = open();
    const QString suffix = t("session.active_suffix");
    // The expected entries are built from this suffix. Checking its two spaces and bullet first
    // keeps a changed translation from hiding a missing separator.
    ASSERT_TRUE(suffix.startsWith(QStringLiteral("  \u2022")));
    EXPECT_EQ(entries(window.session_picker()),
              (std::vector<QString>{t("session.all"), "Tonight (0)" + suffix, "Dungeon (test) (5)"}));
    EXPECT_EQ(window.session_id(), open_id);
    EXPECT_TRUE(window.delete_button()->isEnabled());
    EXPECT_EQ(window.ledger_view()->session(), open_id);
    EXPECT_EQ(window.totals_view()->session(), open_id);

    // Each session is named as stored, whatever its entry adds (a count, the active mark, brackets).
    EXPECT_EQ(rename_prefill(window), "Tonight");
    // Index 0 is all sessions, 1 is "Tonight" and 2 is the older "Dungeon (test)".
    window.session_picker()->setCurrentIndex(2);
    EXPECT_EQ(window.session_id(), old);
    // The entry reads "Dungeon (test) (5)". A name recovered by cutting that text at its first
    // bracket would come out as "Dungeon".
    EXPECT_EQ(rename_prefill(window), "Dungeon (test)");
    EXPECT_EQ(window.live_view()->session(), old);
    EXPECT_EQ(window.fights_view()->session(), old);

    // With all sessions chosen, the next rebuild of the list goes back to the open session.
    window.session_picker()->setCurrentIndex(0);
    window.reload_sessions();
    EXPECT_EQ(window.session_id(), open_id);
}

TEST_F(MainWindowTest, AFightFromAnotherThreadRebuildsTheListAndTheStatus) {
    auto& window = open();
    window.tabs()->setCurrentWidget(window.live_view());
    // The live screen must be in sight and up to date before its counters are read; otherwise its
    // own first rebuild could be counted as one caused by the fight.
    TW_TRY_VERIFY(window.live_view()->isVisible() && !window.live_view()->stale());
    const int live_rebuilt = window.live_view()->rebuilds();
    const int live_before = window.live_view()->refreshes();
    const int pending_before = window.pending_view()->refreshes();
    // The fight is handed over from a thread that is not the GUI thread, as a capture does.
    // Widgets may be touched only from the GUI thread, so the window has to take the news over to
    // its own.
    std::thread capture_thread([this] {
        std::vector<recognition::FighterResult> fighters{player(1, "Tallyra", 200, 10, {{17123, 2}}), test::monster(-1)};
        service_->ingest(fight(5000, fighters));
    });
    capture_thread.join();
    // The join shows only that ingest() has returned, so the window's reaction is waited for. Two
    // entries are expected: all sessions, and the session the fight opened in the empty database.
    TW_TRY_VERIFY(window.session_picker()->count() == 2);
    EXPECT_TRUE(window.session_picker()->itemText(1).contains(" (1)"));
    EXPECT_EQ(window.session_id(), store_->current_session_id()) << "the session the fight opened is selected";
    EXPECT_TRUE(window.fights_pill()->is_on());
    EXPECT_TRUE(window.fights_pill()->caption().contains(qs(format::clock(5000.0))));
    EXPECT_GT(window.live_view()->refreshes(), live_before);
    EXPECT_GT(window.pending_view()->refreshes(), pending_before) << "every screen follows the list";
    // An exact count, unlike the refresh checks above: a second rebuild for the same fight would
    // be wasted work and fails here.
    EXPECT_EQ(window.live_view()->rebuilds(), live_rebuilt + 1) << "the screen in sight is rebuilt once per fight";
    EXPECT_EQ(window.live_view()->cards().size(), 1u);
}

// One session is followed from creation through renaming to deletion. Each step starts from what
// the previous one left, so their order matters.
TEST_F(MainWindowTest, NewRenameAndDeleteSessions) {
    auto& window = open();

    // An empty name gives a session named after its start; it is selected.
    on_next_modal<QInputDialog>([](QInputDialog* dialog) {
        dialog->setTextValue("   ");
        dialog->accept();
    });
    window.new_session();
    ASSERT_EQ(window.session_picker()->count(), 2);
    const auto first = window.session_id();
    ASSERT_TRUE(first.has_value());
    // The pattern is anchored at the start only, because the mark of the open session follows the
    // count.
    EXPECT_TRUE(window.session_picker()->currentText().contains(QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2} \\(0\\)")))
        << window.session_picker()->currentText().toStdString();

    // Renaming to spaces changes nothing; a real name is kept and read back.
    const QString before = window.session_picker()->currentText();
    on_next_modal<QInputDialog>([](QInputDialog* dialog) {
        dialog->setTextValue("  ");
        dialog->accept();
    });
    window.rename_session();
    EXPECT_EQ(window.session_picker()->currentText(), before);
    QString prefilled;
    on_next_modal<QInputDialog>([&prefilled](QInputDialog* dialog) {
        prefilled = dialog->textValue();
        dialog->setTextValue("Dungeon (test)");
        dialog->accept();
    });
    window.rename_session();
    EXPECT_FALSE(prefilled.isEmpty());
    // The entry is the name, a space and the count in brackets. Finding " (" right after the
    // prefilled text shows that the dialog was given the bare name, without count or mark.
    EXPECT_TRUE(before.startsWith(prefilled + QStringLiteral(" ("))) << "the dialog starts from the current name";
    EXPECT_EQ(rename_prefill(window), "Dungeon (test)");

    // Return in the confirmation cancels: nothing is deleted.
    QString confirmation;
    on_next_modal<QMessageBox>([&confirmation](QMessageBox* box) {
        confirmation = box->text();
        // Return presses the default button of the box, which has to be the harmless one here.
        QTest::keyClick(box, Qt::Key_Return);
    });
    window.delete_session();
    EXPECT_EQ(confirmation, t("session.delete_confirm", {{"name", "Dungeon (test)"}}));
    EXPECT_EQ(store_->list_sessions().size(), 1U);

    // The delete button deletes; all sessions are then current and pending is rebuilt.
    const int pending_before = window.pending_view()->refreshes();
    // The button is chosen by its label, since Return would cancel as in the step before.
    on_next_modal<QMessageBox>([](QMessageBox* box) { EXPECT_TRUE(test::click_box_button(box, t("session.delete"))); });
    window.delete_session();
    EXPECT_TRUE(store_->list_sessions().empty());
    EXPECT_FALSE(window.session_id().has_value());
    EXPECT_FALSE(window.delete_button()->isEnabled());
    EXPECT_GT(window.pending_view()->refreshes(), pending_before);

    // With all sessions current, rename and delete only explain.
    for (auto action : {&MainWindow::rename_session, &MainWindow::delete_session}) {
        // Declared inside the loop so that each action starts from an empty text; a pass in which
        // no box opened could not succeed on the text of the pass before.
        QString said;
        on_next_modal<QMessageBox>([&said](QMessageBox* box) {
            said = box->text();
            QTest::keyClick(box, Qt::Key_Return);
        });
        (window.*action)();
        EXPECT_TRUE(said == t("session.rename_pick_first") || said == t("session.delete_pick_first")) << said.toStdString();
    }
}

TEST_F(MainWindowTest, ACaptureThatCannotStartShowsItsErrorUntilOneStarts) {
    auto& window = open();
    // The test has chosen no interface yet, so the press uses the one the window was opened with,
    // tw-no-such0, which the error has to name.
    QTest::mouseClick(window.capture_button(), Qt::LeftButton);
    EXPECT_TRUE(window.capture_notice()->isVisible());
    EXPECT_TRUE(window.capture_notice()->is_error());
    EXPECT_TRUE(window.capture_notice()->text().contains("tw-no-such0")) << window.capture_notice()->text().toStdString();
    EXPECT_FALSE(window.capture_pill()->is_on());

    // A capture held but stopped is closed by the next press; here nothing is held after a failure.
    window.settings().interface = "lo";
    // The press reads the settings as they are now, so the changed interface takes effect without
    // reopening the window. A successful start must also clear the earlier error.
    QTest::mouseClick(window.capture_button(), Qt::LeftButton);
    // Capturing needs a right that the machine may not give, even on the loopback interface. The
    // failure half has been checked by then, so only the rest is skipped.
    if (!service_->status().capturing) {
        GTEST_SKIP() << "no capture right on lo here: " << service_->status().capture_error.value_or("?");
    }
    EXPECT_FALSE(window.capture_notice()->isVisible());
    EXPECT_TRUE(window.capture_pill()->is_on());
    EXPECT_EQ(window.capture_pill()->caption(), t("header.capture_on", {{"interface", "lo"}}));
    EXPECT_EQ(window.capture_button()->text(), t("header.stop"));
    QTest::mouseClick(window.capture_button(), Qt::LeftButton);
    EXPECT_FALSE(window.capture_pill()->is_on()) << "stopping turns the pill red in the same refresh";
    EXPECT_EQ(window.capture_button()->text(), t("header.start"));
    // A stop asked for by the user is not an error, so the notice stays hidden.
    EXPECT_FALSE(window.capture_notice()->isVisible());
}

// A fight waits while another recorder holds the database past the busy time-out; the window says so
// even while capture runs, and stops saying so once the fight is stored.
TEST_F(MainWindowTest, FightsWaitingForTheDatabaseAreShown) {
    sqlite3* other = nullptr;
    // A second connection to the same database file plays the other recorder.
    ASSERT_EQ(sqlite3_open((dir_.path() / "tallywick.db").c_str(), &other), SQLITE_OK);
    const auto exec = [other](const char* sql) { ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
    config::Settings settings;
    settings.interface = "lo";
    auto& window = open(settings);
    service_->start();
    window.toggle_capture();
    // Remembered because capture on lo may be refused here. The storage notice is checked in both
    // cases, the pill only when capture really runs.
    const bool capturing = service_->status().capturing;

    // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. Until the
    // ROLLBACK the store can write nothing, so the fight below has to wait.
    exec("BEGIN IMMEDIATE");
    service_->ingest(fight(1000, {player(1, "Tallyra", 200, 10, {{17123, 2}}), test::monster(-1)}));
    // Called directly so that the checks do not depend on when the window next refreshes by
    // itself.
    window.refresh_status();
    const auto error = service_->status().storage_error;
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(window.capture_notice()->isVisible());
    EXPECT_TRUE(window.capture_notice()->is_error());
    // The notice holds its text HTML-escaped, so the expected text is escaped too: an error
    // message containing a quote or an angle bracket would differ otherwise.
    EXPECT_EQ(window.capture_notice()->text(), t("header.storage_failed", {{"error", errors::describe(*error)}}).toHtmlEscaped());
    if (capturing) {
        EXPECT_TRUE(window.capture_pill()->is_on()) << "shown while capture runs";
    }

    exec("ROLLBACK");
    // The comma makes each poll refresh the status first and then test the notice. The inner
    // brackets keep the macro from reading two arguments. The fight is not ingested again, so the
    // service has to store the waiting one itself.
    TW_TRY_VERIFY((window.refresh_status(), !window.capture_notice()->isVisible()));
    EXPECT_EQ(store_->summary().fights, 1);
    sqlite3_close(other);
}

TEST_F(MainWindowTest, ThePacksPillNamesWhoRunsOut) {
    store_->set_character_role("Tallyra", storage::Role::self);
    auto& window = open();
    EXPECT_FALSE(window.packs_pill()->isVisible()) << "nobody on a pack";

    // The arguments are the client, the fights paid, the kamas, the note and the time. A time of
    // 100.0 lies before the fight stored at 200.0 further down, so that fight counts against a
    // pack.
    store_->add_pack("Dan", 5, 0, std::nullopt, 100.0);
    window.refresh_status();
    EXPECT_TRUE(window.packs_pill()->isVisible());
    EXPECT_TRUE(window.packs_pill()->is_on());
    EXPECT_EQ(window.packs_pill()->caption(), t("header.packs_pill", {{"count", "5"}}));

    // One fight left is enough to replace the count by names. Bob is added first, yet the caption
    // lists Alice first.
    store_->add_pack("Bob", 1, 0, std::nullopt, 100.0);
    store_->add_pack("Alice", 1, 0, std::nullopt, 100.0);
    window.refresh_status();
    EXPECT_TRUE(window.packs_pill()->is_on());
    EXPECT_EQ(window.packs_pill()->caption(), t("header.packs_last", {{"names", "Alice, Bob"}}));

    // Carol pays for one fight and wins one, which leaves 1 - 1 = 0. A client with nothing left
    // turns the pill off and takes over the caption, although Alice and Bob are still on their
    // last fight.
    store_->add_pack("Carol", 1, 0, std::nullopt, 100.0);
    store_fight(200.0, {"Tallyra", "Carol"});
    window.tabs()->setCurrentIndex(3);  // whatever the tab
    window.refresh_status();
    EXPECT_FALSE(window.packs_pill()->is_on());
    EXPECT_EQ(window.packs_pill()->caption(), t("header.packs_over", {{"names", "Carol"}}));
}

// Accepts the next save dialog with this file; `then` runs just before it is accepted (to answer
// what accepting it shows).
void save_as(const std::filesystem::path& file, std::function<void()> then = {}) {
    // Captured by value: the handler runs when the dialog opens, after save_as() has returned and
    // its parameters are gone.
    on_next_modal<QFileDialog>([file, then](QFileDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), t("session.export_title"));
        dialog->selectFile(QString::fromStdString(file.string()));
        // Must come before accept(), which does not return while a box it shows, such as the
        // question about replacing a file, is waiting for an answer.
        if (then) then();
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs, with its check for an existing file.
        static_cast<QDialog*>(dialog)->accept();
    });
}

// Matches the whole label in the language in use, and gives null when no button carries it.
QPushButton* button(QWidget& window, const QString& text) {
    for (auto* b : window.findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

TEST_F(MainWindowTest, ExportsWriteTheCsvByteForByte) {
    store_->set_character_role("Tallyra", storage::Role::self);
    store_->start_session("Tonight");
    store_fight(1000);
    auto& window = open();
    // Narrows i18n::t, which also takes fields, to the one-argument function that the CSV writers
    // call for their headings.
    const auto translate = [](std::string_view key) { return i18n::t(key); };

    const auto ledger_file = dir_.path() / "ledger.csv";
    save_as(ledger_file);
    QTest::mouseClick(button(window, t("session.export_ledger")), Qt::LeftButton);
    // Computed from the same store and the same session as the window's export; nothing changes
    // the data between the two.
    const std::string ledger = storage::ledger_csv(store_->ledger(window.session_id()), translate);
    EXPECT_EQ(read_file(ledger_file), ledger);
    // Searching backwards from position 0 can match only at the very start, so this means "begins
    // with the byte order mark". The file equals this string, so what is checked here holds for
    // the file.
    EXPECT_EQ(ledger.rfind(storage::CSV_BOM, 0), 0U);
    EXPECT_NE(ledger.find("\r\n"), std::string::npos);
    EXPECT_NE(ledger.find("Alice"), std::string::npos);

    const auto totals_file = dir_.path() / "totals.csv";
    save_as(totals_file);
    QTest::mouseClick(button(window, t("session.export_totals")), Qt::LeftButton);
    EXPECT_EQ(read_file(totals_file), storage::totals_csv(store_->totals(window.session_id()), translate));

    // Cancel writes nothing.
    on_next_modal<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
    window.export_totals();
    std::vector<std::string> csv;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        // The directory holds more than exports, the database among it, so only the .csv files are
        // collected.
        if (entry.path().extension() == ".csv") csv.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(csv.begin(), csv.end());
    EXPECT_EQ(csv, (std::vector<std::string>{"ledger.csv", "totals.csv"}));
}

TEST_F(MainWindowTest, AFailedExportSaysSoAndKeepsTheEarlierFile) {
    store_->set_character_role("Tallyra", storage::Role::self);
    store_fight(1000);
    auto& window = open();
    const auto file = dir_.path() / "tallywick-bilan.csv";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the export begins.
    std::ofstream(file, std::ios::binary) << "earlier export";

    // Root writes through any permission, so the disk is made too small instead: any write past a few
    // bytes fails as on a full disk.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Once it is ignored, the
    // write fails with an error that the export can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // Only the soft limit is lowered. It may be raised again up to the unchanged hard limit
    // without special rights, which the restoring call below relies on.
    tiny.rlim_cur = 16;

    QString warning;
    bool overwrite_asked = false;
    // Three dialogs follow one another inside the click below: the file dialog, the question about
    // replacing the file, and the failure. Each handler registers the next one before giving its
    // own answer.
    save_as(file, [&] {
        // Replacing the earlier file is confirmed first; then the failure is shown.
        on_next_modal<QMessageBox>([&](QMessageBox* box) {
            overwrite_asked = true;
            // The limit holds for the whole process, so it is set at the last moment, just before
            // the export may write.
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
            on_next_modal<QMessageBox>([&](QMessageBox* failure) {
                warning = failure->text();
                EXPECT_EQ(failure->windowTitle(), t("common.error_title"));
                QTest::keyClick(failure, Qt::Key_Return);
            });
            box->button(QMessageBox::Yes)->click();
        });
    });
    QTest::mouseClick(button(window, t("session.export_ledger")), Qt::LeftButton);
    // Limit and signal handler are restored before the checks, so that a failing one cannot leave
    // later tests with a 16-byte limit.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(overwrite_asked);
    // With an empty error the message shrinks to its fixed opening words, which the real warning
    // must begin with.
    EXPECT_TRUE(warning.startsWith(t("common.action_failed", {{"error", ""}}))) << warning.toStdString();
    EXPECT_TRUE(warning.contains("tallywick-bilan.csv")) << warning.toStdString();
    EXPECT_EQ(read_file(file), "earlier export");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        // Matches any name containing that of the export, so a temporary file named after it would
        // be listed as well.
        if (entry.path().filename().string().find("tallywick-bilan") != std::string::npos)
            left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"tallywick-bilan.csv"}) << "no temporary file is left behind";
}

// The failure shown is the one the write met: past the file-size limit the system answers "File too
// large" (EFBIG), as a full disk answers ENOSPC. A write cut short after its first bytes and one
// refused from the first byte both name it.
TEST_F(MainWindowTest, AFailedExportNamesTheErrorThatHappened) {
    store_->set_character_role("Tallyra", storage::Role::self);
    store_fight(1000);
    auto& window = open();
    // The system's own text for the error, so the check holds whatever language the system answers
    // in.
    const QString expected = QString::fromLocal8Bit(std::strerror(EFBIG));
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // With 16 the first bytes are written and the rest is refused; with 0 the very first write is
    // refused.
    for (const rlim_t limit : {rlim_t{16}, rlim_t{0}}) {
        // Each limit gets a new file name, so no question about replacing a file comes up and the
        // next box is already the failure.
        const auto file = dir_.path() / ("limit-" + std::to_string(limit) + ".csv");
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        QString warning;
        save_as(file, [&] {
            struct rlimit tiny = old;
            tiny.rlim_cur = limit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
            on_next_modal<QMessageBox>([&](QMessageBox* failure) {
                warning = failure->text();
                QTest::keyClick(failure, Qt::Key_Return);
            });
        });
        QTest::mouseClick(button(window, t("session.export_ledger")), Qt::LeftButton);
        // Restored within each pass, so the next one starts under the normal limit.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_TRUE(warning.contains(expected)) << limit << ": " << warning.toStdString();
        EXPECT_FALSE(std::filesystem::exists(file)) << limit;
    }
}

TEST_F(MainWindowTest, ClosingStopsEverythingAndReleasesTheLock) {
    ASSERT_TRUE(instance::claim());
    auto& window = open();
    window.settings().interface = "lo";
    // Whether lo can be captured does not matter here: after closing, no capture may be held in
    // either case.
    window.toggle_capture();
    window.close();
    EXPECT_TRUE(window.closing());
    EXPECT_FALSE(service_->holds_capture());
    EXPECT_THROW(store_->list_sessions(), std::logic_error) << "the store is closed";
    EXPECT_FALSE(instance::holding());
    instance::InstanceLock second;
    EXPECT_TRUE(second.acquire()) << "a second instance is accepted once the window has closed";
    // Nothing reaches the closed window any more.
    service_->publish(service::ServiceEvent{service::EventType::items_resolved, std::nullopt, {1}});
    // A queued event is delivered only while the event loop runs, so the loop gets 50 ms in which
    // a handler still connected to the closed window would be reached.
    QTest::qWait(50);
}

}  // namespace
}  // namespace tallywick::gui
