// The window's side of updates and uninstallation: the silent check at start-up, the check on demand,
// the offer of a newer release and the header button that keeps it, the download with its progress
// dialog and cancel button, the hand-over to the installation, and the installer's uninstaller.
//
// Checks and downloads run on short-lived worker threads that never touch a widget: each result
// crosses to the main thread through one of the four signals below, queued to this object's thread.
// What the flow asks of the system goes through an Updater, so a test can stand in for an installed
// copy, a privileged installation or an uninstaller without being one.
//
// The manifest is outside text: its version, addresses and whatever an error quotes from it are shown
// as plain text (escaped where a text mixes in markup of its own), and the only address the flow opens
// is an https release page, through Updater::open_url, once the flow has checked it.
#pragma once

#include <QMessageBox>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QUrl>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tallywick/common/threads.h"
#include "tallywick/shell/updates.h"

class QAction;
class QPushButton;
class QWidget;

namespace tallywick::gui {

// The uninstaller beside a packaged executable (unins000.exe, links resolved); absent in a
// development run or a portable copy, which are removed by deleting their folder.
std::optional<std::filesystem::path> uninstaller_path();

struct Updater {
    std::function<std::optional<updates::Release>(std::string_view current)> check = updates::check;
    std::function<std::optional<updates::Release>(std::string_view current)> check_now = updates::check_now;
    // Whether this copy may replace itself (false for a copy that belongs to a package manager).
    std::function<bool()> can_self_update = [] { return updates::can_self_update(); };
    std::function<std::filesystem::path(const updates::Release&, const updates::Progress&)> download =
        [](const updates::Release& release, const updates::Progress& progress) {
            return updates::download(release, std::nullopt, progress);
        };
    std::function<void(const std::filesystem::path&)> install = updates::install;
    std::function<bool()> needs_privileged_update = updates::needs_privileged_update;
    std::function<void()> trigger_privileged_update = updates::trigger_privileged_update;
    // Arranges the restart after the privileged task has installed.
    std::function<void()> schedule_restart;
    std::function<std::optional<std::filesystem::path>()> uninstaller = uninstaller_path;
    // Starts the uninstaller detached; throws when it cannot be started.
    std::function<void(const std::filesystem::path&)> start_uninstaller;
    // The desktop's opener (QDesktopServices), given only addresses the flow has checked.
    std::function<bool(const QUrl&)> open_url;

    Updater();
};

// The outcome of a check on demand: the release (absent when up to date) or the failure's text.
struct CheckOutcome {
    std::optional<updates::Release> release;
    QString error;
};

// The outcome of a download: the file, or the failure's text.
struct DownloadOutcome {
    std::optional<std::filesystem::path> file;
    QString error;
};

class UpdateFlow : public QObject {
    Q_OBJECT
public:
    // `window` parents the boxes and is closed, and the application quit, to hand over to an
    // installation or an uninstaller. The entries are the window's; the flow relabels and shows them.
    UpdateFlow(QWidget* window, QAction* check_action, QPushButton* install_button, QAction* uninstall_action,
               std::string current_version);
    ~UpdateFlow() override;

    // Replaces what the flow asks of the system, and shows the uninstall entry accordingly.
    void set_updater(Updater updater);

    // The silent check: never shows anything but an offer.
    void check_for_updates();
    // The menu entry's check: says what it found, failures included.
    void check_for_updates_now();
    // The header button: installs the pending release.
    void install_pending_update();
    void uninstall();

    const std::optional<updates::Release>& pending_release() const { return pending_; }
    QProgressDialog* progress_dialog() const { return progress_; }
    // Whether a release is offered for installation (a release without a build, or one this copy
    // cannot install, is only pointed to).
    bool installable(const updates::Release& release) const;

Q_SIGNALS:
    void release_found(const tallywick::updates::Release& release);
    void check_finished(const tallywick::gui::CheckOutcome& outcome);
    void download_progress(quint64 written, quint64 total);
    void download_finished(const tallywick::gui::DownloadOutcome& outcome);

private:
    // What a worker thread shares with the flow: the flow itself, cleared when it is destroyed (a
    // worker then has nowhere to send its result), and the download's cancel flag.
    struct Shared {
        std::mutex mutex;
        UpdateFlow* flow = nullptr;
        std::atomic<bool> cancel{false};
    };

    void offer_button(const updates::Release& release);
    void announce(const updates::Release& release);
    void on_check_finished(const CheckOutcome& outcome);
    void install(const updates::Release& release);
    void install_privileged(const updates::Release& release);
    void on_progress(quint64 written, quint64 total);
    void on_download_finished(const DownloadOutcome& outcome);
    void report_failure(const QString& reason);
    // Opens a link of a box when it is an https address; anything else is refused.
    void open_link(const QString& link);
    // A box with a text of the program's own (rich) or quoting outside text (plain).
    void show_box(QMessageBox::Icon icon, const QString& title, const QString& text, Qt::TextFormat format);
    void close_and_quit();
    // Runs `emit` on the flow, if it still exists, from a worker thread.
    static void send(const std::shared_ptr<Shared>& shared, const std::function<void(UpdateFlow&)>& emit);

    QPointer<QWidget> window_;
    QAction* check_action_;
    QPushButton* install_button_;
    QAction* uninstall_action_;
    const std::string current_;
    Updater updater_;
    std::optional<updates::Release> pending_;
    QPointer<QProgressDialog> progress_;
    std::shared_ptr<Shared> shared_;
    common::NamedThread silent_check_;
    common::NamedThread check_;
    common::NamedThread download_;
};

}  // namespace tallywick::gui

Q_DECLARE_METATYPE(tallywick::updates::Release)
Q_DECLARE_METATYPE(tallywick::gui::CheckOutcome)
Q_DECLARE_METATYPE(tallywick::gui::DownloadOutcome)
