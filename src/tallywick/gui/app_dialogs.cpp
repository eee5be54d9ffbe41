// The main window's dialogs and windows (find a fight, roles, health, settings, updates, charts) and
// its CSV exports.
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tallywick/common/log.h"
#include "tallywick/gui/app.h"
#include "tallywick/gui/dialogs/buttons.h"
#include "tallywick/gui/dialogs/find.h"
#include "tallywick/gui/dialogs/health.h"
#include "tallywick/gui/dialogs/roles.h"
#include "tallywick/gui/dialogs/settings.h"
#include "tallywick/gui/dialogs/update.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/notices.h"
#include "tallywick/gui/views/charts.h"
#include "tallywick/gui/views/screens.h"
#include "tallywick/gui/views/welcome.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/relaunch.h"
#include "tallywick/storage/export.h"

namespace tallywick::gui {

namespace {

std::string translate(std::string_view key) { return i18n::t(key); }

}  // namespace

QString proposed_export_path(const QString& file_name) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
    return QDir(folder).filePath(file_name);
}

// ---------------------------------------------------------------- dialogs

FindDialog* MainWindow::find_dialog() const { return find_dialog_; }

void MainWindow::show_find() {
    if (!find_dialog_) {
        find_dialog_ = new FindDialog(store_, session_id(), this);
        find_dialog_->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        find_dialog_->reload_sessions();
        find_dialog_->choose_session(session_id());
    }
    find_dialog_->show();
    find_dialog_->raise();
    find_dialog_->activateWindow();
    find_dialog_->field()->setFocus();
}

void MainWindow::ask_roles() {
    RolesDialog dialog(store_, this);
    if (dialog.exec() != QDialog::Accepted) return;
    ledger_->refresh();
    pending_->refresh();
    packs_->refresh();
}

void MainWindow::show_health() {
    auto probes = diagnostics::default_probes();
    if (!service_.database_present()) {
        // A connection opened at the path now would make a new file there and take the -wal and -shm
        // files that belong to the one still open.
        probes.database = [path = store_.path()](const std::optional<std::filesystem::path>&) -> diagnostics::DatabaseSummary {
            throw std::runtime_error(i18n::t("notice.database_gone_short", {{"path", path.string()}}));
        };
        probes.roles = [path = store_.path()](const std::optional<std::filesystem::path>&) -> diagnostics::RolesSummary {
            throw std::runtime_error(i18n::t("notice.database_gone_short", {{"path", path.string()}}));
        };
    }
    HealthDialog dialog(settings_.interface, settings_.db_path(), this, probes);
    dialog.exec();
}

void MainWindow::show_settings() {
    SettingsDialog dialog(settings_, this);
    if (dialog.exec() != QDialog::Accepted) return;
    const auto previous_database = settings_.database;
    const auto previous_language = settings_.language;
    // Saved before the window takes them: settings that could not be written are not in force.
    config::Settings updated = dialog.result_settings();
    config::save(updated);
    settings_ = std::move(updated);
    // Applies the next time capture starts: a running capture is left alone, and the user is told.
    const auto previous_interface = service_.iface;
    service_.iface = settings_.interface;
    if (settings_.interface != previous_interface) {
        ledger_->welcome()->recheck_rights();
        const service::ServiceStatus status = service_.status();
        if (status.capturing) notices_->pass(tx("settings.interface_later", {{"interface", status.capture_device}}));
    }
    if (settings_.database != previous_database) {
        QMessageBox::information(this, tx("settings.database_changed_title"), tx("settings.database_changed"));
    }
    if (settings_.language != previous_language && offer_restart()) return;
    refresh_status();
}

bool MainWindow::offer_restart() {
    if (!ask(this, {QMessageBox::Question, tx("settings.title"), tx("settings.language_changed"),
                    tx("settings.restart_ask"), tx("settings.restart_now"), QMessageBox::AcceptRole,
                    tx("settings.restart_later"), true, Qt::AutoText})) {
        return false;
    }
    log::of<"gui.app">()->info("restarting to apply the language change");
    relaunch::schedule();
    close();
    QCoreApplication::quit();
    return true;
}

void MainWindow::check_for_updates() { update_flow_->check_for_updates(); }

void MainWindow::show_charts() {
    if (charts_ == nullptr) charts_ = new ChartsWindow(store_, this);
    charts_->show();
    charts_->raise();
    charts_->activateWindow();
    // What the window shows may have changed while it was closed without a fight arriving (roles,
    // packs): drawn afresh each time it is asked for.
    charts_->set_session(session_id());
}

// ---------------------------------------------------------------- exports

void MainWindow::export_ledger() {
    export_csv(storage::ledger_csv(store_.ledger(session_id()), translate), "bilan");
}

void MainWindow::export_totals() {
    export_csv(storage::totals_csv(store_.totals(session_id()), translate), "totaux");
}

void MainWindow::export_csv(const std::string& text, const char* kind) {
    // A bare name would be proposed in the folder the program was started from, which for a desktop
    // launch is anywhere (often the root or the program's own folder).
    const QString file = QFileDialog::getSaveFileName(
        this, tx("session.export_title"), proposed_export_path(QStringLiteral("tallywick-%1.csv").arg(QLatin1String(kind))),
        QStringLiteral("CSV (*.csv)"));
    if (file.isEmpty()) return;
    // Written beside the target and renamed over it, so a failed write never destroys an earlier
    // export of the same name. Unbuffered, so a short write (a full disk) is seen here, before the
    // rename, and not half-way through a flush that would still let the file be committed; binary,
    // so the CR LF and the byte-order mark reach the file unchanged.
    //
    // The error reported is the one read at the step that failed. A write the system cuts short (a
    // full disk, a file-size limit) comes back from QSaveFile as a short count with no error of its
    // own, and commit() clears the device's error as it closes, so an error asked for afterwards names
    // some other step or none: the rest is written again, which makes the system say why it refuses.
    const auto failed = [&file](const QString& error) {
        return std::runtime_error(file.toStdString() + ": " + error.toStdString());
    };
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) throw failed(out.errorString());
    const char* next = text.data();
    qint64 left = static_cast<qint64>(text.size());
    while (left > 0) {
        errno = 0;
        const qint64 written = out.write(next, left);
        if (written <= 0) {
            const int code = errno;
            const QString error = written < 0 || code == 0 ? out.errorString() : QString::fromLocal8Bit(std::strerror(code));
            out.cancelWriting();
            throw failed(error);
        }
        next += written;
        left -= written;
    }
    if (!out.commit()) throw failed(out.errorString());
}

}  // namespace tallywick::gui
