// How the window closes: what it says of start-up problems, the close a signal asks for, and the
// question it asks before closing on fights that no file could take.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <chrono>
#include <functional>
#include <thread>

#include "tallywick/common/log.h"
#include "tallywick/common/threads.h"
#include "tallywick/gui/app.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/notices.h"
#include "tallywick/gui/views/charts.h"
#include "tallywick/shell/errors.h"
#include "tallywick/shell/instance.h"
#include "tallywick/shell/logging_setup.h"
#include "tallywick/shell/paths.h"

namespace tallywick::gui {

// Both checks are independent, so one start can report two problems, each under its own
// NoticeCondition. The notice board must already exist, because notices_ is used without a null
// test.
void MainWindow::note_start_up_problems() {
    if (const auto failure = logging_setup::file_logging_failure()) {
        notices_->set(NoticeCondition::log_unwritable, tx("notice.log_unwritable", {{"error", errors::describe(*failure)}}));
    }
    if (settings_.unreadable) {
        // The copy's path is optional: when no copy was kept the notice shows "?" in its place.
        const auto kept = settings_.unreadable->kept_as ? settings_.unreadable->kept_as->string() : std::string("?");
        notices_->set(NoticeCondition::settings_unreadable,
                      tx("notice.settings_unreadable", {{"path", settings_.unreadable->file.string()}, {"kept", kept}}));
    }
}

void MainWindow::close_for_signal(int signal_number) {
    // Set before close(), which delivers the close event at once: may_close reads this to decide
    // whether it may ask. Zero means no signal.
    closing_signal_ = signal_number;
    close();
}

// Asks the service for the fights it holds unkept and lets the window close at once when there are
// none. Otherwise only a signal or a completed save returns true; keeping the window, cancelling
// the file dialog or failing to write returns false, and closeEvent then shuts nothing down.
bool MainWindow::may_close() {
    std::vector<std::string> unkept;
    try {
        unkept = service_.unkept_fights();
    } catch (const std::exception& e) {
        // The list stays empty after a failure here, so the close goes ahead without a question.
        log::of<"gui.app">()->error("could not ask the service for the fights it could not keep: {}", e.what());
    }
    if (unkept.empty()) return true;
    if (closing_signal_ != 0) {
        // The system is ending the session: there is no one to ask. The service tries once more.
        log::of<"gui.app">()->error("closing on signal {} with {} fights that no file could take", closing_signal_, unkept.size());
        return true;
    }
    const QString count = QString::fromStdString(format::number(static_cast<std::int64_t>(unkept.size())));
    QMessageBox box(QMessageBox::Warning, tx("close.unkept_title"),
                    tx("close.unkept_text", {{"count", count.toStdString()},
                                              {"recovery", service::recovery_path(store_.path()).filename().string()}}),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    auto* save = box.addButton(tx("close.save"), QMessageBox::AcceptRole);
    auto* keep = box.addButton(tx("close.keep_open"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    // Escape counts as keeping the window open, so losing the question by a stray key never closes
    // it.
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() != save) {
        log::of<"gui.app">()->warn("the window stays open: {} fights could not be kept", unkept.size());
        return false;
    }
    const QString file = QFileDialog::getSaveFileName(
        this, tx("close.save_title"),
        QString::fromStdString((paths::data_dir() / "tallywick-fights-not-stored.jsonl").string()),
        QStringLiteral("JSON Lines (*.jsonl)"));
    // Cancelling the file dialog gives an empty name and keeps the window open, fights still in
    // hand.
    if (file.isEmpty()) return false;
    // QSaveFile writes to a temporary file and replaces the chosen one only in commit(), so a
    // failed save leaves an existing file as it was.
    QSaveFile out(file);
    std::string text;
    // Every record ends in a newline, the last included: records of 10 and 20 bytes make 32 bytes.
    for (const auto& line : unkept) (text += line) += '\n';
    QString error;
    // Without the Text flag the newlines are written as they are, on Windows too.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = out.errorString();
    } else if (out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        // The message is taken before cancelWriting, which makes sure the partial file is
        // discarded.
        error = out.errorString();
        out.cancelWriting();
    } else if (!out.commit()) {
        error = out.errorString();
    }
    if (!error.isEmpty()) {
        log::of<"gui.app">()->error("could not write the fights not stored to {}: {}", file.toStdString(), error.toStdString());
        QMessageBox::warning(this, tx("common.error_title"),
                             tx("close.save_failed", {{"path", file.toStdString()}, {"error", error.toStdString()}}));
        return false;
    }
    log::of<"gui.app">()->warn("{} fights that no file could take were written to {}; copied beside the database as {}, the "
                   "next start stores them",
                   unkept.size(), file.toStdString(), service::recovery_path(store_.path()).filename().string());
    return true;
}

// Refuses the close or runs the whole shutdown in order: first what feeds or uses the window, then
// the service, then the store, and the instance lock last.
void MainWindow::closeEvent(QCloseEvent* event) {
    // Once closing_ is set, a further close event skips the question.
    if (!closing_ && !may_close()) {
        event->ignore();
        return;
    }
    closing_ = true;
    // Catches and logs whatever a step throws, so that a failure in one cannot keep the later
    // ones, such as releasing the lock, from running.
    const auto step = [](const char* what, const std::function<void()>& action) {
        try {
            action();
        } catch (...) {
            log::of<"gui.app">()->error("error while {}\n{}", what, common::describe_current_exception());
        }
    };
    step("detaching from the service", [this] { detach_bridge(); });
    step("stopping the status timer", [this] { status_timer_.stop(); });
    step("waiting for the history's reading", [this] { stop_history_work(); });
    step("stopping the icon fetcher", [this] { icon_fetcher_->stop(); });
    step("shutting the service down", [this] { service_.stop(); });
    // It reads the store, which closes below, and has no reason to outlive the window it belongs to.
    step("closing the charts", [this] {
        if (charts_ != nullptr) charts_->hide();
    });
    QMainWindow::closeEvent(event);
    step("closing the store", [this] { store_.close(); });
    // Comes after the store is closed, so another instance that gets the lock does not meet this
    // one's open database.
    step("releasing the instance lock", [] { instance::release(); });
    QCoreApplication::quit();
    if (owns_process_) {
        // A timer cannot fire once the event loop has ended, which is exactly when a lingering
        // thread would keep the process alive, so the grace period is kept by a thread of its own.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(SHUTDOWN_GRACE_MS));
            // Reached only if the process is still alive after 4000 ms; a normal exit before that
            // takes this detached thread with it.
            force_exit();
        }).detach();
    }
}

}  // namespace tallywick::gui
