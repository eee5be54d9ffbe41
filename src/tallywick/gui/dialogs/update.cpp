#include "tallywick/gui/dialogs/update.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <exception>
#include <system_error>

#include "tallywick/common/log.h"
#include "tallywick/gui/dialogs/buttons.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/process.h"
#include "tallywick/shell/relaunch.h"

namespace tallywick::gui {

namespace {


// Mebibytes with one decimal, as the progress label shows them.
std::string mebibytes(quint64 bytes) {
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1).toStdString();
}

// Outside text put inside a rich text of our own.
QString escaped(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toHtmlEscaped(); }

// A tool tip shows rich text whenever its text looks like markup: one that quotes outside text is
// wrapped as rich text with everything in it escaped, so that it shows exactly what it says.
QString plain_tool_tip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

// A button reads "&" as the mark of its shortcut letter.
QString button_text(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

bool is_https(const QUrl& url) { return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty(); }

// The text of the exception being handled.
QString current_error() {
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("?");
    }
}

}  // namespace

std::optional<std::filesystem::path> uninstaller_path() {
    if (!process::packaged()) return std::nullopt;
    std::error_code ec;
    const auto file = updates::install_dir() / std::string(updates::UNINSTALLER);
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

Updater::Updater()
    : schedule_restart([] { relaunch::schedule(true); }),
      start_uninstaller([](const std::filesystem::path& file) { process::spawn_detached({file.string()}); }),
      open_url([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

UpdateFlow::UpdateFlow(QWidget* window, QAction* check_action, QPushButton* install_button, QAction* uninstall_action,
                       std::string current_version)
    : QObject(window),
      window_(window),
      check_action_(check_action),
      install_button_(install_button),
      uninstall_action_(uninstall_action),
      current_(std::move(current_version)),
      shared_(std::make_shared<Shared>()) {
    shared_->flow = this;
    // Queued, so that a worker's result is handled on this object's thread whichever thread sent it.
    connect(this, &UpdateFlow::release_found, this, &UpdateFlow::announce, Qt::QueuedConnection);
    connect(this, &UpdateFlow::check_finished, this, &UpdateFlow::on_check_finished, Qt::QueuedConnection);
    connect(this, &UpdateFlow::download_progress, this, &UpdateFlow::on_progress, Qt::QueuedConnection);
    connect(this, &UpdateFlow::download_finished, this, &UpdateFlow::on_download_finished, Qt::QueuedConnection);
    connect(check_action_, &QAction::triggered, this, &UpdateFlow::check_for_updates_now);
    connect(install_button_, &QPushButton::clicked, this, &UpdateFlow::install_pending_update);
    connect(uninstall_action_, &QAction::triggered, this, &UpdateFlow::uninstall);
    set_updater(Updater());
}

UpdateFlow::~UpdateFlow() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->flow = nullptr;
        shared_->cancel = true;
    }
    // The workers own what they use: they are left to end on their own rather than hold up closing.
    for (auto* worker : {&silent_check_, &check_, &download_}) worker->join_for(std::chrono::milliseconds(0));
}

void UpdateFlow::set_updater(Updater updater) {
    updater_ = std::move(updater);
    uninstall_action_->setVisible(updater_.uninstaller().has_value());
}

void UpdateFlow::send(const std::shared_ptr<Shared>& shared, const std::function<void(UpdateFlow&)>& emit) {
    std::lock_guard lock(shared->mutex);
    if (shared->flow != nullptr) emit(*shared->flow);
}

bool UpdateFlow::installable(const updates::Release& release) const {
    return release.asset_url.has_value() && updater_.can_self_update();
}

// ---------------------------------------------------------------- checks

void UpdateFlow::check_for_updates() {
    silent_check_ = common::NamedThread(
        "update-check", [shared = shared_, check = updater_.check, current = current_](std::stop_token) {
            // Whatever happens, nothing is shown unless a release is found.
            std::optional<updates::Release> release;
            try {
                release = check(current);
            } catch (const std::exception& e) {
                log::of<"gui.update">()->debug("update check failed: {}", e.what());
            }
            if (release) send(shared, [&](UpdateFlow& flow) { Q_EMIT flow.release_found(*release); });
        });
}

void UpdateFlow::check_for_updates_now() {
    check_action_->setEnabled(false);
    check_action_->setText(tx("menu.checking"));
    check_ = common::NamedThread(
        "update-check", [shared = shared_, check = updater_.check_now, current = current_](std::stop_token) {
            CheckOutcome outcome;
            try {
                outcome.release = check(current);
            } catch (...) {
                outcome.error = current_error();
                // A failure is never an empty error: that would read as "up to date".
                if (outcome.error.isEmpty()) outcome.error = QStringLiteral("?");
            }
            send(shared, [&](UpdateFlow& flow) { Q_EMIT flow.check_finished(outcome); });
        });
}

void UpdateFlow::on_check_finished(const CheckOutcome& outcome) {
    check_action_->setEnabled(true);
    check_action_->setText(tx("menu.check_updates"));
    if (!outcome.error.isEmpty()) {
        // The error may quote the manifest (a parse error shows where it stopped).
        show_box(QMessageBox::Warning, tx("update.title"),
                 tx("update.check_failed", {{"error", outcome.error.toStdString()}}), Qt::PlainText);
    } else if (!outcome.release) {
        QMessageBox::information(window_, tx("update.title"), tx("update.up_to_date", {{"version", current_}}));
    } else {
        announce(*outcome.release);
    }
}

void UpdateFlow::offer_button(const updates::Release& release) {
    pending_ = release;
    if (!installable(release)) return;
    install_button_->setText(button_text(tx("header.install_update", {{"version", release.version}})));
    install_button_->setToolTip(plain_tool_tip(tx("header.install_update_tip", {{"version", release.version}})));
    install_button_->show();
}

void UpdateFlow::announce(const updates::Release& release) {
    offer_button(release);
    // The catalogue's text is markup; the version in it is the manifest's, escaped.
    const QString available = tx("update.available", {{"version", escaped(release.version).toStdString()}});
    if (!installable(release)) {
        // A copy that cannot install the release (no build for this system, or one that belongs to
        // a package manager) is sent to the release's page, when the manifest gives an https one:
        // any other address (file:, javascript:, a local program's scheme) is neither linked nor shown.
        const QUrl page(QString::fromStdString(release.url), QUrl::StrictMode);
        const QString where = is_https(page)
            ? tx("update.cannot_self_update", {{"url", escaped(release.url).toStdString()}})
            : tx("update.not_updatable");
        QMessageBox box(window_);
        box.setWindowTitle(tx("update.title"));
        box.setTextFormat(Qt::RichText);
        box.setText(available);
        box.setInformativeText(where);
        // The labels never open a link themselves: every link goes through open_link's check.
        for (auto* label : box.findChildren<QLabel*>()) {
            label->setOpenExternalLinks(false);
            connect(label, &QLabel::linkActivated, this, &UpdateFlow::open_link);
        }
        box.exec();
        return;
    }
    QString question = tx("update.ask");
    if (!release.asset_digest) question = tx("update.unverified") + QStringLiteral("\n\n") + question;
    if (ask(window_, {QMessageBox::Question, tx("update.title"), available, question, tx("update.yes"),
                      QMessageBox::AcceptRole, tx("update.no"), true, Qt::RichText})) {
        install(release);
    }
}

// ---------------------------------------------------------------- installing

void UpdateFlow::install_pending_update() {
    if (pending_) install(*pending_);
}

void UpdateFlow::install(const updates::Release& release) {
    if (updater_.needs_privileged_update()) {
        install_privileged(release);
        return;
    }
    shared_->cancel = false;
    auto* dialog = new QProgressDialog(window_);
    // Its label quotes the manifest's version: plain text, whatever the version says.
    auto* label = new QLabel(dialog);
    label->setTextFormat(Qt::PlainText);
    dialog->setLabel(label);
    dialog->setLabelText(tx("update.downloading", {{"version", release.version}}));
    dialog->setCancelButtonText(tx("common.cancel"));
    dialog->setRange(0, 100);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tx("update.title"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(0);
    dialog->setValue(0);
    connect(dialog, &QProgressDialog::canceled, this, [shared = shared_] { shared->cancel = true; });
    progress_ = dialog;
    dialog->show();

    download_ = common::NamedThread(
        "update-download", [shared = shared_, download = updater_.download, release](std::stop_token) {
            DownloadOutcome outcome;
            try {
                outcome.file = download(release, [&shared](std::uint64_t written, std::uint64_t total) {
                    send(shared, [&](UpdateFlow& flow) { Q_EMIT flow.download_progress(written, total); });
                    return !shared->cancel;
                });
            } catch (...) {
                outcome.error = current_error();
            }
            send(shared, [&](UpdateFlow& flow) { Q_EMIT flow.download_finished(outcome); });
        });
}

void UpdateFlow::on_progress(quint64 written, quint64 total) {
    if (!progress_) return;
    if (total > 0) {
        progress_->setMaximum(100);
        progress_->setLabelText(tx("update.progress", {{"done", mebibytes(written)}, {"total", mebibytes(total)}}));
        // Last: a modal progress dialog handles pending events in setValue, the end of the download
        // among them, which takes the dialog away.
        progress_->setValue(static_cast<int>(std::min<quint64>(written * 100 / total, 100)));
    } else {
        // An unknown size: the dialog turns into a busy indicator.
        progress_->setMaximum(0);
        progress_->setLabelText(tx("update.progress_unknown", {{"done", mebibytes(written)}}));
    }
}

void UpdateFlow::on_download_finished(const DownloadOutcome& outcome) {
    QPointer<QProgressDialog> dialog = progress_;
    progress_ = nullptr;
    const bool cancelled = shared_->cancel;
    if (dialog) {
        dialog->disconnect(this);
        dialog->close();
    }
    if (cancelled) {
        // The download has removed its file; the user knows they cancelled.
        log::of<"gui.update">()->info("update cancelled");
        return;
    }
    if (!outcome.error.isEmpty() || !outcome.file) {
        report_failure(outcome.error.isEmpty() ? tx("update.download_incomplete") : outcome.error);
        return;
    }
    try {
        updater_.install(*outcome.file);
    } catch (const updates::UpdateError& e) {
        report_failure(QString::fromStdString(e.what()));
        return;
    } catch (...) {
        log::of<"gui.update">()->error("update install failed\n{}", common::describe_current_exception());
        report_failure(current_error());
        return;
    }
    log::of<"gui.update">()->info("update staged; restarting");
    close_and_quit();
}

void UpdateFlow::install_privileged(const updates::Release& release) {
    QMessageBox::information(window_, tx("update.title"), tx("update.background", {{"version", release.version}}));
    try {
        updater_.trigger_privileged_update();
    } catch (const updates::UpdateError& e) {
        report_failure(QString::fromStdString(e.what()));
        return;
    }
    log::of<"gui.update">()->info("handed update {} to the privileged helper", release.version);
    updater_.schedule_restart();
    close_and_quit();
}

void UpdateFlow::report_failure(const QString& reason) {
    log::of<"gui.update">()->warn("update failed: {}", reason.toStdString());
    // Reasons quote servers and the system (an HTTP error, a file name from the manifest).
    show_box(QMessageBox::Warning, tx("update.title"), tx("update.failed", {{"reason", reason.toStdString()}}),
             Qt::PlainText);
}

void UpdateFlow::show_box(QMessageBox::Icon icon, const QString& title, const QString& text, Qt::TextFormat format) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, window_);
    box.setTextFormat(format);
    box.exec();
}

void UpdateFlow::open_link(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    if (!is_https(url)) {
        log::of<"gui.update">()->warn("refused to open a link that is not an https address: {}", link.left(200).toStdString());
        return;
    }
    if (updater_.open_url && !updater_.open_url(url)) log::of<"gui.update">()->warn("could not open {}", url.toString().toStdString());
}

void UpdateFlow::close_and_quit() {
    if (window_) window_->close();
    QCoreApplication::quit();
}

// ---------------------------------------------------------------- uninstalling

void UpdateFlow::uninstall() {
    const auto file = updater_.uninstaller();
    if (!file) return;
    if (!ask(window_, {QMessageBox::Warning, tx("uninstall.title"), tx("uninstall.confirm"), tx("uninstall.detail"),
                       tx("uninstall.action"), QMessageBox::DestructiveRole, tx("common.cancel"), false, Qt::AutoText})) {
        return;
    }
    log::of<"gui.update">()->info("launching the uninstaller at {}", file->string());
    try {
        updater_.start_uninstaller(*file);
    } catch (...) {
        QMessageBox::warning(window_, tx("uninstall.action"),
                             tx("uninstall.failed", {{"error", current_error().toStdString()}}));
        return;
    }
    // An application that is still running cannot be removed.
    close_and_quit();
}

}  // namespace tallywick::gui
