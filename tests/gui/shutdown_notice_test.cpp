// The window's end and its notice: a system signal closes it the orderly way, fights no file could
// take are not closed on without asking, the notice keeps what its owners put there, a failing refresh
// is said once in it, and a database that cannot be opened at start gets a way out.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QPushButton>
#include <csignal>
#include <fstream>
#include <sqlite3.h>

#include "failing_disk.h"
#include "gui_support.h"
#include "sample_fights.h"
#include "scoped_env.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/notices.h"
#include "tallywick/gui/signals.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/service/backlog.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/paths.h"

namespace tallywick::gui {
namespace {

using test::fight;
using test::on_next_modal;
using test::player;

QString t(std::string_view key, i18n::Fields fields = {}) { return qs(i18n::t(key, fields)); }

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

recognition::FightRecord won(double ended_at) {
    return fight(ended_at, {player(1, "Tallyra", 200, 10, {{17123, 2}}), player(2, "Alice", 50, 5, {}), test::monster(-1)});
}

struct HealOnExit {
    test::FailingDisk& disk = test::FailingDisk::install();
    ~HealOnExit() { disk.heal(); }
};

// The failing disk wraps the files opened after it is installed: before the fixture's database.
struct DiskInstalledFirst {
    DiskInstalledFirst() { test::FailingDisk::install(); }
};
class ShutdownTest : public DiskInstalledFirst, public test::WindowTest {};

// A logout's SIGTERM runs the shutdown of a close: what waits for a locked database is in the journal,
// and the next start stores it.
TEST_F(ShutdownTest, ASignalClosesTheWindowTheOrderlyWay) {
    HealOnExit healing;
    auto& window = open();
    service_->start();
    SignalCloser signals;
    QObject::connect(&signals, &SignalCloser::requested, &window, [&window](int n) { window.close_for_signal(n); });
    healing.disk.refuse_writes(SQLITE_READONLY);
    for (int n = 1; n <= 3; ++n) service_->ingest(won(1000.0 * n));
    ASSERT_EQ(service_->status().fights_waiting, 3);

    std::raise(SIGTERM);
    TW_TRY_VERIFY(window.closing());
    EXPECT_FALSE(service_->holds_capture());
    EXPECT_THROW(store_->list_sessions(), std::logic_error) << "the store is closed";
    healing.disk.heal();

    const auto db = dir_.path() / "tallywick.db";
    EXPECT_EQ(lines_of(service::recovery_path(db)).size(), 3u);
    window_.reset();
    service_.reset();
    store_ = std::make_unique<storage::Store>(db);
    service::TrackerService next(*store_, std::nullopt, "next");
    next.start();
    TW_TRY_VERIFY(store_->summary().fights == 3);
    next.stop();
}

// The disk is full and so is every place a journal could go: closing asks, and keeping the window
// open or saving the fights to a chosen file are the answers.
TEST_F(ShutdownTest, ClosingWithFightsNoFileCouldTakeAsksFirst) {
    HealOnExit healing;
    const auto db = dir_.path() / "tallywick.db";
    // Neither journal can be written: a folder stands where each file would be.
    const auto journal = service::recovery_path(db);
    const auto fallback = service::fallback_recovery_path(db);
    std::filesystem::create_directories(journal);
    std::filesystem::create_directories(fallback);
    struct RemoveFallback {
        std::filesystem::path path;
        ~RemoveFallback() { std::filesystem::remove_all(path); }
    } cleanup{fallback};
    auto& window = open();
    healing.disk.refuse_writes(SQLITE_FULL);
    service_->ingest(won(1000));
    service_->ingest(won(2000));
    window.refresh_status();
    EXPECT_EQ(service_->status().fights_unkept, 2);
    EXPECT_TRUE(window.capture_notice()->isVisible());
    EXPECT_TRUE(window.capture_notice()->text().contains(t("notice.fights_unkept", {{"count", "2"}}).toHtmlEscaped()))
        << window.capture_notice()->text().toStdString();

    bool asked = false;
    on_next_modal<QMessageBox>([&asked](QMessageBox* box) {
        asked = box->windowTitle() == t("close.unkept_title");
        test::click_box_button(box, t("close.keep_open"));
    });
    window.close();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(window.closing());
    EXPECT_TRUE(window.isVisible());

    const auto saved = dir_.path() / "saved.jsonl";
    on_next_modal<QMessageBox>([saved](QMessageBox* box) {
        on_next_modal<QFileDialog>([saved](QFileDialog* dialog) {
            dialog->selectFile(QString::fromStdString(saved.string()));
            static_cast<QDialog*>(dialog)->accept();
        });
        test::click_box_button(box, t("close.save"));
    });
    window.close();
    EXPECT_TRUE(window.closing());
    const auto kept = lines_of(saved);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_DOUBLE_EQ(service::from_json_line(kept[0]).record.ended_at, won(1000).ended_at);
    EXPECT_DOUBLE_EQ(service::from_json_line(kept[1]).record.ended_at, won(2000).ended_at);
}

// The status poll owns its conditions only: a message put in the notice by anyone else stays.
TEST_F(ShutdownTest, TheNoticeKeepsWhatThePollDoesNotOwn) {
    auto& window = open();
    window.notices().set(NoticeCondition::log_unwritable, QStringLiteral("log <b>off</b>"));
    window.notices().pass(QStringLiteral("Bill copied"));
    window.refresh_status();
    window.refresh_status();
    EXPECT_TRUE(window.capture_notice()->isVisible());
    EXPECT_TRUE(window.capture_notice()->text().contains(QStringLiteral("log &lt;b&gt;off&lt;/b&gt;")))
        << window.capture_notice()->text().toStdString();
    EXPECT_TRUE(window.capture_notice()->text().contains(QStringLiteral("Bill copied")));

    // A capture that cannot start is added beside them, and goes alone when capture starts.
    QTest::mouseClick(window.capture_button(), Qt::LeftButton);
    EXPECT_TRUE(window.notices().has(NoticeCondition::capture_failed));
    EXPECT_TRUE(window.capture_notice()->text().contains(QStringLiteral("tw-no-such0")));
    EXPECT_TRUE(window.notices().has(NoticeCondition::log_unwritable));
    window.notices().clear(NoticeCondition::log_unwritable);
    EXPECT_FALSE(window.capture_notice()->text().contains(QStringLiteral("log &lt;b&gt;")));
    EXPECT_TRUE(window.capture_notice()->is_error());
}

// What went wrong before the window existed is in its notice from the start.
TEST_F(ShutdownTest, AnUnreadableSettingsFileIsSaidAtStart) {
    config::Settings settings;
    settings.unreadable = config::Settings::Unreadable{dir_.path() / "settings.json", dir_.path() / "settings.json.bad"};
    auto& window = open(settings);
    window.note_start_up_problems();
    window.refresh_status();
    EXPECT_TRUE(window.capture_notice()->isVisible());
    EXPECT_TRUE(window.capture_notice()->text().contains(QString::fromStdString((dir_.path() / "settings.json.bad").string())))
        << window.capture_notice()->text().toStdString();
}

// Packets the system dropped before the capture read them mean fights may be missing: the capture
// pill says how many.
TEST_F(ShutdownTest, PacketsDroppedBySystemAreShownOnTheCapturePill) {
    auto& window = open();
    service::ServiceStatus status = service_->status();
    EXPECT_TRUE(window.capture_pill()->toolTip().isEmpty());
    status.kernel_drops = 1234;
    window.show_status(status);
    EXPECT_EQ(window.capture_pill()->toolTip(), t("header.kernel_drops", {{"count", format::number(1234)}}));
    status.kernel_drops = 0;
    window.show_status(status);
    EXPECT_TRUE(window.capture_pill()->toolTip().isEmpty());
}

// A session's name can come from a database someone else wrote: the question before deleting it
// shows the name as written.
TEST_F(ShutdownTest, TheDeleteQuestionShowsASessionNameAsText) {
    const std::string name = "<b>Soir</b><img src=\"/etc/hosts\">";
    store_->start_session(name);
    auto& window = open();
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    on_next_modal<QMessageBox>([&](QMessageBox* box) {
        format = box->textFormat();
        text = box->text();
        box->reject();
    });
    window.delete_session();
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_TRUE(text.contains(QString::fromStdString(name))) << text.toStdString();
    EXPECT_EQ(store_->list_sessions().size(), 1u);
}

TEST(NoticeBoard, ConditionsInOrderAPassingMessageExpiresAndActionsRun) {
    Notice widget(QString(), true);
    NoticeBoard board(&widget);
    EXPECT_TRUE(widget.isHidden());
    int runs = 0;
    board.set(NoticeCondition::capture_failed, QStringLiteral("capture"));
    board.set(NoticeCondition::database_gone, QStringLiteral("gone"), NoticeAction{QStringLiteral("Act"), [&runs] { ++runs; }});
    EXPECT_EQ(widget.text(), QStringLiteral("gone<br>capture"));
    ASSERT_EQ(board.buttons().size(), 1u);
    QTest::mouseClick(board.buttons().front(), Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    board.pass(QStringLiteral("passing"), std::nullopt, 50);
    EXPECT_EQ(widget.text(), QStringLiteral("gone<br>capture<br>passing"));
    TW_TRY_VERIFY(!board.passing());
    EXPECT_EQ(widget.text(), QStringLiteral("gone<br>capture"));
    board.clear(NoticeCondition::database_gone);
    board.clear(NoticeCondition::capture_failed);
    EXPECT_TRUE(widget.isHidden());
    EXPECT_TRUE(board.buttons().empty());
}

// A refresh that fails the same way every time (a table gone from under the window) is said once, in
// the notice: never a modal box per refresh, which stacked up and kept the window from closing.
TEST_F(ShutdownTest, ARefreshThatFailsIsSaidOnceInTheNotice) {
    store_->set_character_role("Tallyra", storage::Role::self);
    ASSERT_TRUE(store_->add_fight(won(1000)).has_value());
    auto& window = open();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "tallywick.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA foreign_keys=OFF; DROP TABLE deal", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    int boxes = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&boxes] {
        if (auto* modal = QApplication::activeModalWidget()) {
            ++boxes;
            modal->close();
        }
    });
    closer.start(5);
    for (int i = 0; i < 3; ++i) service_->publish(service::ServiceEvent{service::EventType::items_resolved, std::nullopt, {17123}});
    TW_TRY_VERIFY(window.notices().has(NoticeCondition::screen_failed));
    QTest::qWait(100);
    EXPECT_EQ(boxes, 0);
    EXPECT_TRUE(window.capture_notice()->text().contains(QStringLiteral("deal"))) << window.capture_notice()->text().toStdString();
    EXPECT_EQ(window.capture_notice()->text().count(t("notice.screen_failed", {{"error", ""}}).toHtmlEscaped()), 1);
}

// A damaged database: the path and the error are shown, and a fresh database can take its place, the
// damaged file and its companions moved aside rather than lost.
TEST(OpenStoreOrAsk, ADamagedFileCanBeSetAsideForAFreshOne) {
    test::TempDir dir;
    test::ScopedEnv data{"LOCALAPPDATA", dir.path().string()};
    const auto db = dir.path() / "tallywick.db";
    {
        std::ofstream out(db, std::ios::binary);
        out << std::string(8192, '\x5a');
    }
    config::Settings settings;
    settings.database = db.string();
    QString shown;
    on_next_modal<QMessageBox>([&shown](QMessageBox* box) {
        shown = box->text();
        on_next_modal<QMessageBox>([](QMessageBox* done) { done->accept(); });
        test::click_box_button(box, t("start.fresh"));
    });
    auto store = open_store_or_ask(settings);
    ASSERT_TRUE(store);
    EXPECT_TRUE(shown.contains(QString::fromStdString(db.string()))) << shown.toStdString();
    EXPECT_EQ(store->summary().fights, 0);
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("tallywick.db.damaged-", 0) == 0) {
            ++aside;
            EXPECT_EQ(std::filesystem::file_size(entry.path()), 8192u);
        }
    }
    EXPECT_EQ(aside, 1);
}

// A file that cannot be opened (a drive not mounted, a folder in its place) is never replaced: the
// choices are another file, kept in the settings, or to quit.
TEST(OpenStoreOrAsk, AFileThatCannotBeOpenedOffersAnotherOrQuit) {
    test::TempDir dir;
    test::ScopedEnv data{"LOCALAPPDATA", dir.path().string()};
    const auto blocked = dir.path() / "blocked.db";
    std::filesystem::create_directories(blocked);
    config::Settings settings;
    settings.database = blocked.string();
    bool fresh_offered = true;
    on_next_modal<QMessageBox>([&fresh_offered](QMessageBox* box) {
        fresh_offered = false;
        for (auto* b : box->buttons()) fresh_offered = fresh_offered || b->text() == t("start.fresh");
        test::click_box_button(box, t("start.quit"));
    });
    EXPECT_FALSE(open_store_or_ask(settings));
    EXPECT_FALSE(fresh_offered);
    EXPECT_TRUE(std::filesystem::is_directory(blocked));

    const auto other = dir.path() / "other.db";
    on_next_modal<QMessageBox>([other](QMessageBox* box) {
        on_next_modal<QFileDialog>([other](QFileDialog* dialog) {
            dialog->selectFile(QString::fromStdString(other.string()));
            static_cast<QDialog*>(dialog)->accept();
        });
        test::click_box_button(box, t("start.choose"));
    });
    auto store = open_store_or_ask(settings);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->path(), other);
    EXPECT_EQ(config::load().database, other.string());
}

}  // namespace
}  // namespace tallywick::gui
