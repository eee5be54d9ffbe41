#include "tallywick/gui/app.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QScreen>
#include <QSessionManager>
#include <QStandardPaths>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tallywick/common/log.h"
#include "tallywick/common/threads.h"
#include "tallywick/gui/bridge.h"
#include "tallywick/gui/capture_status.h"
#include "tallywick/gui/flow.h"
#include "tallywick/gui/dialogs/buttons.h"
#include "tallywick/gui/dialogs/health.h"
#include "tallywick/gui/dialogs/roles.h"
#include "tallywick/gui/dialogs/settings.h"
#include "tallywick/gui/dialogs/update.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/iconcache.h"
#include "tallywick/gui/launch.h"
#include "tallywick/gui/notices.h"
#include "tallywick/gui/signals.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/views/screens.h"
#include "tallywick/gui/views/welcome.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/errors.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/instance.h"
#include "tallywick/shell/logging_setup.h"
#include "tallywick/shell/paths.h"
#include "tallywick/shell/process.h"
#include "tallywick/shell/relaunch.h"
#include "tallywick/storage/damaged.h"
#include "tallywick/storage/export.h"

#ifdef _WIN32
#include <shobjidl.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tallywick::gui {

namespace {

auto logger() { return log::get("gui.app"); }

QString tr_(std::string_view key, i18n::Fields fields = {}) { return qs(i18n::t(key, fields)); }

std::string translate(std::string_view key) { return i18n::t(key); }

// The message of the exception being handled, "?" for one that is not a std::exception.
std::string current_exception_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "?";
    }
}

// The bridge may be called by a publisher that copied the listener list just before the window
// detached, so the listener reaches the bridge through this handle, which the window empties first.
struct BridgeHandle {
    std::mutex mutex;
    ServiceBridge* bridge = nullptr;
};

}  // namespace

QSize initial_size(std::optional<QSize> available) {
    const QSize wanted(INITIAL_WIDTH, INITIAL_HEIGHT);
    if (!available || available->isEmpty()) return wanted;
    return wanted.boundedTo(*available - FRAME_ALLOWANCE).expandedTo(QSize(1, 1));
}

QString proposed_export_path(const QString& file_name) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
    return QDir(folder).filePath(file_name);
}

// ---------------------------------------------------------------- construction

MainWindow::MainWindow(service::TrackerService& service, config::Settings settings, bool owns_process, QWidget* parent)
    : QMainWindow(parent),
      service_(service),
      store_(service.store()),
      settings_(std::move(settings)),
      owns_process_(owns_process) {
    setWindowTitle(QStringLiteral("Tallywick"));
    setWindowIcon(app_icon());
    resize(initial_size(screen() != nullptr ? std::optional<QSize>(screen()->availableGeometry().size()) : std::nullopt));

    bridge_ = new ServiceBridge(this);
    auto handle = std::make_shared<BridgeHandle>();
    handle->bridge = bridge_;
    bridge_handle_ = handle;
    listener_id_ = service_.add_listener([handle](const service::ServiceEvent& event) {
        std::lock_guard lock(handle->mutex);
        if (handle->bridge != nullptr) (*handle->bridge)(event);
    });

    auto* central = new QWidget(this);
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(18, 14, 18, 14);
    root->setSpacing(12);
    build_header(root);
    capture_notice_ = new Notice(QString(), true, central);
    capture_notice_->hide();
    root->addWidget(capture_notice_);
    notices_ = new NoticeBoard(capture_notice_, this);
    build_session_row(root);
    icon_cache_ = new IconCache(paths::icon_cache_dir(), this);
    build_tabs(root);
    setCentralWidget(central);
    wire();

    status_timer_.setInterval(STATUS_INTERVAL_MS);
    connect(&status_timer_, &QTimer::timeout, this, &MainWindow::refresh_status);
    status_timer_.start();

    icon_fetcher_ = std::make_unique<service::IconFetcher>(
        paths::icon_cache_dir(),
        [cache = icon_cache_](std::int64_t gid, const std::filesystem::path& file) { cache->on_downloaded(gid, file); });
    icon_fetcher_->start();

    refreshing("listing the sessions", [this] { reload_sessions(); });
    refresh_status();
    prefetch_icons();
}

MainWindow::~MainWindow() {
    // A window destroyed without being closed must still not be reachable from the service.
    if (!closing_) {
        detach_bridge();
        try {
            if (icon_fetcher_) icon_fetcher_->stop();
        } catch (...) {
        }
    }
}

void MainWindow::detach_bridge() {
    if (auto handle = std::static_pointer_cast<BridgeHandle>(bridge_handle_)) {
        std::lock_guard lock(handle->mutex);
        handle->bridge = nullptr;
    }
    service_.remove_listener(listener_id_);
}

void MainWindow::build_header(QVBoxLayout* root) {
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    // The brand and the pills wrap onto a second line rather than push the buttons out of the window.
    auto* left = new QWidget(this);
    auto* wrapping = new FlowLayout(left, 12, 6);
    auto* brand = new QLabel(
        QStringLiteral("<span style=\"color:%1\">Tally</span><span style=\"color:%2\">wick</span>")
            .arg(QLatin1String(theme::ACCENT), QLatin1String(theme::TEXT)),
        this);
    brand->setObjectName("brand");
    brand->setTextFormat(Qt::RichText);
    wrapping->addWidget(brand);

    capture_pill_ = new StatusPill(QString(), this);
    fights_pill_ = new StatusPill(QString(), this);
    packs_pill_ = new StatusPill(QString(), this);
    packs_pill_->hide();
    wrapping->addWidget(capture_pill_);
    wrapping->addWidget(fights_pill_);
    wrapping->addWidget(packs_pill_);
    row->addWidget(left, 1);

    capture_button_ = new QPushButton(tr_("header.start"), this);
    capture_button_->setObjectName("primary");
    connect(capture_button_, &QPushButton::clicked, this, [this] { guarded("toggling capture", [this] { toggle_capture(); }); });
    row->addWidget(capture_button_);

    menu_button_ = new QPushButton(tr_("header.menu"), this);
    menu_ = new QMenu(menu_button_);
    connect(menu_->addAction(tr_("menu.roles")), &QAction::triggered, this,
            [this] { guarded("asking for the roles", [this] { ask_roles(); }); });
    connect(menu_->addAction(tr_("menu.health")), &QAction::triggered, this,
            [this] { guarded("checking the health", [this] { show_health(); }); });
    connect(menu_->addAction(tr_("menu.settings")), &QAction::triggered, this,
            [this] { guarded("changing the settings", [this] { show_settings(); }); });
    menu_->addSeparator();
    check_update_action_ = menu_->addAction(tr_("menu.check_updates"));
    menu_->addSeparator();
    uninstall_action_ = menu_->addAction(tr_("menu.uninstall"));
    // Shown only beside an uninstaller, which the update flow looks for.
    uninstall_action_->setVisible(false);
    menu_button_->setMenu(menu_);
    row->addWidget(menu_button_);

    install_button_ = new QPushButton(tr_("update.install_short"), this);
    install_button_->setObjectName("primary");
    install_button_->hide();
    row->addWidget(install_button_);
    root->addLayout(row);
    update_flow_ = new UpdateFlow(this, check_update_action_, install_button_, uninstall_action_, TALLYWICK_VERSION);
}

void MainWindow::build_session_row(QVBoxLayout* root) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    // The picker and the session buttons wrap onto a second line rather than push the exports out.
    auto* left = new QWidget(this);
    auto* wrapping = new FlowLayout(left, 8, 6);
    picker_ = new QComboBox(this);
    picker_->setMinimumWidth(280);
    wrapping->addWidget(picker_);
    auto* add_button = new QPushButton(tr_("session.new"), this);
    auto* rename_button = new QPushButton(tr_("session.rename"), this);
    delete_button_ = new QPushButton(tr_("session.delete"), this);
    connect(add_button, &QPushButton::clicked, this, [this] { guarded("starting a session", [this] { new_session(); }); });
    connect(rename_button, &QPushButton::clicked, this,
            [this] { guarded("renaming a session", [this] { rename_session(); }); });
    connect(delete_button_, &QPushButton::clicked, this,
            [this] { guarded("deleting a session", [this] { delete_session(); }); });
    wrapping->addWidget(add_button);
    wrapping->addWidget(rename_button);
    wrapping->addWidget(delete_button_);
    row->addWidget(left, 1);
    auto* ledger_button = new QPushButton(tr_("session.export_ledger"), this);
    ledger_button->setObjectName("primary");
    auto* totals_button = new QPushButton(tr_("session.export_totals"), this);
    connect(ledger_button, &QPushButton::clicked, this,
            [this] { guarded("exporting the ledger", [this] { export_ledger(); }); });
    connect(totals_button, &QPushButton::clicked, this,
            [this] { guarded("exporting the totals", [this] { export_totals(); }); });
    row->addWidget(ledger_button);
    row->addWidget(totals_button);
    root->addLayout(row);
}

void MainWindow::build_tabs(QVBoxLayout* root) {
    tabs_ = new QTabWidget(this);
    ledger_ = new LedgerView(store_, *icon_cache_, tabs_);
    // The first evening's rights step is the health check's capture step, on the interface the next
    // start of capture takes.
    ledger_->welcome()->set_rights_check(
        [this] { return diagnostics::check_capture_backend(diagnostics::default_probes(), diagnostics::ON_WINDOWS, settings_.interface); });
    packs_ = new PacksView(store_, tabs_);
    live_ = new LiveView(store_, *icon_cache_, tabs_);
    fights_ = new FightsView(store_, tabs_);
    totals_ = new TotalsView(store_, *icon_cache_, tabs_);
    pending_ = new PendingView(store_, tabs_);
    tabs_->addTab(ledger_, tr_("tab.ledger"));
    tabs_->addTab(packs_, tr_("tab.packs"));
    tabs_->addTab(live_, tr_("tab.live"));
    tabs_->addTab(fights_, tr_("tab.fights"));
    tabs_->addTab(totals_, tr_("tab.totals"));
    tabs_->addTab(pending_, tr_("tab.pending"));
    root->addWidget(tabs_, 1);
}

void MainWindow::wire() {
    connect(tabs_, &QTabWidget::currentChanged, this, [this] { refresh_current_tab(); });
    const auto ask_roles_guarded = [this] { guarded("asking for the roles", [this] { ask_roles(); }); };
    connect(ledger_, &LedgerView::roles_requested, this, ask_roles_guarded);
    connect(packs_, &PacksView::roles_requested, this, ask_roles_guarded);
    connect(ledger_, &LedgerView::changed, this, [this] { refresh_current_tab(); });
    connect(pending_, &PendingView::changed, this, [this] { guarded("refreshing the ledger", [this] { ledger_->refresh(); }); });
    connect(packs_, &PacksView::changed, this, &MainWindow::refresh_status);
    connect(icon_cache_, &IconCache::arrived, this, [this] { refresh_current_tab(); });
    connect(bridge_, &ServiceBridge::fight, this, &MainWindow::on_fight);
    connect(bridge_, &ServiceBridge::fight_updated, this, [this] { refresh_current_tab(); });
    connect(bridge_, &ServiceBridge::items_resolved, this, &MainWindow::on_items_resolved);
    connect(picker_, &QComboBox::currentIndexChanged, this, [this] { on_session_changed(); });
}

// ---------------------------------------------------------------- sessions

std::optional<std::int64_t> MainWindow::session_id() const {
    const QVariant data = picker_->currentData();
    if (!data.isValid()) return std::nullopt;
    return data.toLongLong();
}

QString MainWindow::session_name_of(const QString& entry_text) {
    QString name = entry_text;
    const int suffix = name.indexOf(QStringLiteral("  \u2022"));
    if (suffix >= 0) name.truncate(suffix);
    const int count = name.lastIndexOf(QStringLiteral(" ("));
    if (count >= 0) name.truncate(count);
    return name;
}

void MainWindow::reload_sessions(std::optional<std::int64_t> select) {
    if (closing_) return;
    std::optional<std::int64_t> wanted = select ? select : session_id();
    const auto sessions = store_.list_sessions();
    {
        const QSignalBlocker block(picker_);
        picker_->clear();
        picker_->addItem(tr_("session.all"), QVariant());
        const QString suffix = tr_("session.active_suffix");
        for (const auto& session : sessions) {
            QString text = qs(session.name) + QStringLiteral(" (%1)").arg(session.fights);
            if (session.active) text += suffix;
            picker_->addItem(text, QVariant::fromValue<qlonglong>(session.id));
        }
        if (!wanted) wanted = store_.current_session_id();
        int index = 0;
        if (wanted) {
            const int found = picker_->findData(QVariant::fromValue<qlonglong>(*wanted));
            if (found >= 0) index = found;
        }
        picker_->setCurrentIndex(index);
    }
    on_session_changed();
}

void MainWindow::on_session_changed() {
    const auto current = session_id();
    delete_button_->setEnabled(current.has_value());
    delete_button_->setToolTip(current ? QString() : tr_("session.delete_tip"));
    ledger_->set_session(current);
    live_->set_session(current);
    fights_->set_session(current);
    totals_->set_session(current);
    pending_->refresh();
    packs_->refresh();
}

void MainWindow::new_session() {
    bool ok = false;
    const QString text = QInputDialog::getText(this, tr_("session.new"), tr_("session.new_prompt"), QLineEdit::Normal,
                                               QString(), &ok);
    if (!ok) return;
    const QString name = text.trimmed();
    const auto id = store_.start_session(name.isEmpty() ? std::nullopt : std::optional<std::string>(name.toStdString()));
    reload_sessions(id);
}

void MainWindow::rename_session() {
    const auto current = session_id();
    if (!current) {
        QMessageBox::information(this, tr_("session.rename"), tr_("session.rename_pick_first"));
        return;
    }
    bool ok = false;
    const QString text = QInputDialog::getText(this, tr_("session.rename"), tr_("session.rename_prompt"),
                                               QLineEdit::Normal, session_name_of(picker_->currentText()), &ok);
    const QString name = text.trimmed();
    if (!ok || name.isEmpty()) return;
    store_.rename_session(*current, name.toStdString());
    reload_sessions();
}

void MainWindow::delete_session() {
    const auto current = session_id();
    if (!current) {
        QMessageBox::information(this, tr_("session.delete"), tr_("session.delete_pick_first"));
        return;
    }
    const QString name = session_name_of(picker_->currentText());
    const auto contents = store_.session_contents(*current);
    if (!ask(this, {QMessageBox::Warning, tr_("session.delete_title"), tr_("session.delete_confirm", {{"name", name.toStdString()}}),
                    tr_("session.delete_detail",
                        {{"fights", format::number(contents.fights)}, {"items", format::number(contents.items)}}),
                    tr_("session.delete"), QMessageBox::DestructiveRole, tr_("common.cancel"), false, Qt::PlainText})) {
        return;
    }
    const auto removed = store_.delete_session(*current);
    logger()->info("deleted session {} ({} fights)", *current, removed.fights);
    reload_sessions();
    pending_->refresh();
}

// ---------------------------------------------------------------- capture and status

void MainWindow::toggle_capture() {
    // A failure already on screen (this button's, or the start-up's) that happens again would leave
    // the notice as it is.
    const bool already_said = notices_->has(NoticeCondition::capture_failed);
    bool failed = false;
    if (service_.holds_capture()) {
        service_.stop_capture();
    } else {
        service_.iface = settings_.interface;
        try {
            service_.start_capture();
        } catch (const std::exception& e) {
            logger()->error("could not start capture: {}", e.what());
            failed = true;
        }
    }
    failed_starts_ = !failed ? 0 : already_said ? std::max(failed_starts_, 1) + 1 : 1;
    ledger_->welcome()->recheck_rights();
    refresh_status();
    if (failed_starts_ > 1) {
        // The same failure gives the same notice: each press says it was tried again, so that a
        // press is never met with nothing.
        notices_->pass(tr_("header.capture_failed_again",
                           {{"count", failed_starts_}, {"when", format::clock(static_cast<double>(QDateTime::currentSecsSinceEpoch()))}}));
    }
}

void MainWindow::refresh_status() {
    if (closing_) return;
    show_status(service_.status());
}

void MainWindow::show_status(const service::ServiceStatus& status) {
    capture_pill_->set_state(status.capturing, capture_pill_caption(status));
    fights_pill_->set_state(status.last_fight_at.has_value(),
                            tr_("header.fights_pill", {{"count", format::number(status.fights_ingested)},
                                                       {"when", format::clock(status.last_fight_at)}}));
    capture_pill_->setToolTip(capture_pill_tip(status));
    ledger_->welcome()->show_status(status);
    capture_button_->setText(tr_(status.capturing ? "header.stop" : "header.start"));
    refresh_packs_pill();
    // Fights waiting for the database are shown even while capture runs: the user must know that what
    // is captured is not stored yet.
    if (status.database_gone) {
        notices_->set(NoticeCondition::database_gone,
                      tr_("notice.database_gone", {{"path", status.database}, {"journal", status.journal_path.value_or("?")}}));
        notices_->clear(NoticeCondition::storage_waiting);
    } else if (status.storage_error) {
        notices_->set(NoticeCondition::storage_waiting,
                      tr_("header.storage_failed", {{"error", errors::describe(*status.storage_error)}}));
    } else {
        notices_->clear(NoticeCondition::storage_waiting);
    }
    if (status.fights_unkept > 0) {
        notices_->set(NoticeCondition::fights_unkept, tr_("notice.fights_unkept", {{"count", format::number(status.fights_unkept)}}));
    } else {
        notices_->clear(NoticeCondition::fights_unkept);
    }
    const auto fallback = service::fallback_recovery_path(store_.path()).string();
    if (status.journal_path && *status.journal_path == fallback && !status.database_gone) {
        notices_->set(NoticeCondition::journal_fallback, tr_("notice.journal_fallback", {{"path", fallback}}));
    } else {
        notices_->clear(NoticeCondition::journal_fallback);
    }
    if (status.capture_error && !status.capturing) {
        notices_->set(NoticeCondition::capture_failed, capture_failure_text(status, diagnostics::ON_WINDOWS));
    } else {
        notices_->clear(NoticeCondition::capture_failed);
    }
}

void MainWindow::refresh_packs_pill() {
    storage::PackAlerts alerts;
    try {
        alerts = store_.pack_alerts();
    } catch (const std::exception& e) {
        logger()->debug("could not read the forfaits: {}", e.what());
        packs_pill_->hide();
        return;
    }
    if (alerts.tracked == 0) {
        packs_pill_->hide();
        return;
    }
    const auto joined = [](const std::vector<std::string>& names) {
        std::string out;
        for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
        return out;
    };
    if (!alerts.over.empty()) {
        packs_pill_->set_state(false, tr_("header.packs_over", {{"names", joined(alerts.over)}}));
    } else if (!alerts.last.empty()) {
        packs_pill_->set_state(true, tr_("header.packs_last", {{"names", joined(alerts.last)}}));
    } else {
        packs_pill_->set_state(true, tr_("header.packs_pill", {{"count", format::number(alerts.remaining)}}));
    }
    packs_pill_->show();
}

// ---------------------------------------------------------------- events

void MainWindow::refresh_current_tab() {
    if (closing_) return;
    if (auto* screen = qobject_cast<Screen*>(tabs_->currentWidget())) {
        refreshing("refreshing the screen", [screen] { screen->refresh(); });
    }
}

void MainWindow::on_fight(const storage::FightDetail& fight) {
    if (closing_) return;
    std::vector<std::int64_t> gids;
    for (const auto& fighter : fight.fighters) {
        for (const auto& line : fighter.loot) gids.push_back(line.item_gid);
    }
    prefetch_icons(gids);
    refreshing("showing the new fight", [&] { live_->note_new_fight(fight); });
    // Rebuilds the screens too (each once, the current one at once), since a fight can open a session.
    refreshing("listing the sessions", [this] { reload_sessions(); });
    refresh_status();
}

void MainWindow::on_items_resolved(const std::vector<std::int64_t>& gids) {
    if (closing_) return;
    prefetch_icons(gids);
    refresh_current_tab();
}

void MainWindow::prefetch_icons(std::optional<std::vector<std::int64_t>> gids) {
    try {
        std::vector<std::int64_t> ids;
        if (gids) {
            ids = *gids;
        } else {
            for (const auto& item : store_.totals().items) ids.push_back(item.gid);
        }
        if (ids.empty()) return;
        std::vector<std::pair<std::int64_t, std::string>> pictures;
        for (const auto& [gid, info] : store_.get_items(ids)) pictures.emplace_back(gid, info.image_url.value_or(""));
        icon_fetcher_->submit(pictures);
    } catch (const std::exception& e) {
        logger()->debug("icon prefetch skipped: {}", e.what());
    }
}

// ---------------------------------------------------------------- dialogs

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
        if (status.capturing) notices_->pass(tr_("settings.interface_later", {{"interface", status.capture_device}}));
    }
    if (settings_.database != previous_database) {
        QMessageBox::information(this, tr_("settings.database_changed_title"), tr_("settings.database_changed"));
    }
    if (settings_.language != previous_language && offer_restart()) return;
    refresh_status();
}

bool MainWindow::offer_restart() {
    if (!ask(this, {QMessageBox::Question, tr_("settings.title"), tr_("settings.language_changed"),
                    tr_("settings.restart_ask"), tr_("settings.restart_now"), QMessageBox::AcceptRole,
                    tr_("settings.restart_later"), true, Qt::AutoText})) {
        return false;
    }
    logger()->info("restarting to apply the language change");
    relaunch::schedule();
    close();
    QCoreApplication::quit();
    return true;
}

void MainWindow::check_for_updates() { update_flow_->check_for_updates(); }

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
        this, tr_("session.export_title"), proposed_export_path(QStringLiteral("tallywick-%1.csv").arg(QLatin1String(kind))),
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

void MainWindow::refreshing(const char* what, const std::function<void()>& action) {
    try {
        action();
        if (refresh_failures_.erase(what) > 0 && refresh_failures_.empty()) notices_->clear(NoticeCondition::screen_failed);
    } catch (...) {
        const std::string message = current_exception_message();
        auto& last = refresh_failures_[what];
        // Logged in full once; the same failure at every later refresh only at debug level.
        if (last != message) {
            logger()->error("Could not finish {}\n{}", what, common::describe_current_exception());
        } else {
            logger()->debug("{} failed again: {}", what, message);
        }
        last = message;
        notices_->set(NoticeCondition::screen_failed, tr_("notice.screen_failed", {{"error", message}}));
    }
}

void MainWindow::guarded(const char* what, const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        const std::string described = common::describe_current_exception();
        logger()->critical("Unhandled error while {}\n{}", what, described);
        const std::string message = current_exception_message();
        QMessageBox::warning(this, tr_("common.error_title"), tr_("common.action_failed", {{"error", message}}));
    }
}

// ---------------------------------------------------------------- shutdown

void MainWindow::note_start_up_problems() {
    if (const auto failure = logging_setup::file_logging_failure()) {
        notices_->set(NoticeCondition::log_unwritable, tr_("notice.log_unwritable", {{"error", errors::describe(*failure)}}));
    }
    if (settings_.unreadable) {
        const auto kept = settings_.unreadable->kept_as ? settings_.unreadable->kept_as->string() : std::string("?");
        notices_->set(NoticeCondition::settings_unreadable,
                      tr_("notice.settings_unreadable", {{"path", settings_.unreadable->file.string()}, {"kept", kept}}));
    }
}

void MainWindow::close_for_signal(int signal_number) {
    closing_signal_ = signal_number;
    close();
}

bool MainWindow::may_close() {
    std::vector<std::string> unkept;
    try {
        unkept = service_.unkept_fights();
    } catch (const std::exception& e) {
        logger()->error("could not ask the service for the fights it could not keep: {}", e.what());
    }
    if (unkept.empty()) return true;
    if (closing_signal_ != 0) {
        // The system is ending the session: there is no one to ask. The service tries once more.
        logger()->error("closing on signal {} with {} fights that no file could take", closing_signal_, unkept.size());
        return true;
    }
    const QString count = QString::fromStdString(format::number(static_cast<std::int64_t>(unkept.size())));
    QMessageBox box(QMessageBox::Warning, tr_("close.unkept_title"),
                    tr_("close.unkept_text", {{"count", count.toStdString()},
                                              {"recovery", service::recovery_path(store_.path()).filename().string()}}),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    auto* save = box.addButton(tr_("close.save"), QMessageBox::AcceptRole);
    auto* keep = box.addButton(tr_("close.keep_open"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() != save) {
        logger()->warn("the window stays open: {} fights could not be kept", unkept.size());
        return false;
    }
    const QString file = QFileDialog::getSaveFileName(
        this, tr_("close.save_title"),
        QString::fromStdString((paths::data_dir() / "tallywick-fights-not-stored.jsonl").string()),
        QStringLiteral("JSON Lines (*.jsonl)"));
    if (file.isEmpty()) return false;
    QSaveFile out(file);
    std::string text;
    for (const auto& line : unkept) (text += line) += '\n';
    QString error;
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = out.errorString();
    } else if (out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        error = out.errorString();
        out.cancelWriting();
    } else if (!out.commit()) {
        error = out.errorString();
    }
    if (!error.isEmpty()) {
        logger()->error("could not write the fights not stored to {}: {}", file.toStdString(), error.toStdString());
        QMessageBox::warning(this, tr_("common.error_title"),
                             tr_("close.save_failed", {{"path", file.toStdString()}, {"error", error.toStdString()}}));
        return false;
    }
    logger()->warn("{} fights that no file could take were written to {}; copied beside the database as {}, the "
                   "next start stores them",
                   unkept.size(), file.toStdString(), service::recovery_path(store_.path()).filename().string());
    return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!closing_ && !may_close()) {
        event->ignore();
        return;
    }
    closing_ = true;
    const auto step = [](const char* what, const std::function<void()>& action) {
        try {
            action();
        } catch (...) {
            logger()->error("error while {}\n{}", what, common::describe_current_exception());
        }
    };
    step("detaching from the service", [this] { detach_bridge(); });
    step("stopping the status timer", [this] { status_timer_.stop(); });
    step("stopping the icon fetcher", [this] { icon_fetcher_->stop(); });
    step("shutting the service down", [this] { service_.stop(); });
    QMainWindow::closeEvent(event);
    step("closing the store", [this] { store_.close(); });
    step("releasing the instance lock", [] { instance::release(); });
    QCoreApplication::quit();
    if (owns_process_) {
        // A timer cannot fire once the event loop has ended, which is exactly when a lingering
        // thread would keep the process alive, so the grace period is kept by a thread of its own.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(SHUTDOWN_GRACE_MS));
            force_exit();
        }).detach();
    }
}

// ---------------------------------------------------------------- process-level helpers

QIcon app_icon() {
    if (const auto file = paths::app_icon_path()) {
        QPixmap pixmap;
        if (pixmap.load(QString::fromStdString(file->string()))) return QIcon(pixmap);
        logger()->warn("the icon at {} would not load", file->string());
    }
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSize(34);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("T"));
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

void claim_taskbar_identity() {
#ifdef _WIN32
    if (FAILED(SetCurrentProcessExplicitAppUserModelID(L"Corvalen.Tallywick"))) {
        logger()->debug("could not set the task-bar identity");
    }
#endif
}

void refuse_second_instance() {
    QMessageBox box(QMessageBox::Warning, tr_("instance.title"), tr_("instance.text"), QMessageBox::NoButton, nullptr);
    box.setTextFormat(Qt::RichText);
    box.setInformativeText(tr_("instance.detail"));
    box.addButton(tr_("common.close"), QMessageBox::AcceptRole);
    box.exec();
}

void force_exit() {
    logger()->error("still running {} ms after the window closed \u2014 exiting the hard way", SHUTDOWN_GRACE_MS);
    log::flush();
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 0);
#endif
    _exit(0);
}

std::unique_ptr<storage::Store> open_store_or_ask(config::Settings& settings) {
    while (true) {
        const std::filesystem::path path = settings.db_path().value_or(paths::default_db_path());
        std::string error;
        bool damaged = false;
        try {
            return std::make_unique<storage::Store>(path);
        } catch (const storage::SqliteError& e) {
            error = e.what();
            damaged = e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB;
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The windowed build has no console: the user must see why nothing opens, and be able to act.
        logger()->critical("could not open the database {}: {}", path.string(), error);
        QMessageBox box(QMessageBox::Critical, tr_("start.db_title"),
                        tr_(damaged ? "start.db_damaged" : "start.db_failed", {{"path", path.string()}, {"error", error}}),
                        QMessageBox::NoButton, nullptr);
        box.setTextFormat(Qt::PlainText);
        auto* choose = box.addButton(tr_("start.choose"), QMessageBox::ActionRole);
        // Only for a file that is there and damaged: a drive that is merely not mounted must never
        // get a fresh database in its place.
        QAbstractButton* fresh = damaged ? box.addButton(tr_("start.fresh"), QMessageBox::DestructiveRole) : nullptr;
        auto* quit = box.addButton(tr_("start.quit"), QMessageBox::RejectRole);
        box.setEscapeButton(quit);
        box.exec();
        if (box.clickedButton() == choose) {
            const QString file = QFileDialog::getSaveFileName(nullptr, tr_("start.choose_title"),
                                                              QString::fromStdString(path.string()),
                                                              QStringLiteral("SQLite (*.db *.sqlite);;* (*)"),
                                                              nullptr, QFileDialog::DontConfirmOverwrite);
            if (file.isEmpty()) continue;
            config::Settings updated = settings;
            updated.database = file.toStdString();
            try {
                config::save(updated);
            } catch (const std::exception& e) {
                logger()->error("could not save the database chosen: {}", e.what());
            }
            settings = std::move(updated);
            continue;
        }
        if (fresh != nullptr && box.clickedButton() == fresh) {
            try {
                const auto aside = storage::move_damaged_aside(path);
                logger()->warn("the damaged database {} was moved aside as {}", path.string(), aside.string());
                QMessageBox::information(nullptr, tr_("start.db_title"), tr_("start.fresh_done", {{"path", aside.string()}}));
            } catch (const std::exception& e) {
                logger()->error("could not move the damaged database aside: {}", e.what());
                QMessageBox::critical(nullptr, tr_("common.error_title"), tr_("common.action_failed", {{"error", e.what()}}));
            }
            continue;
        }
        return nullptr;
    }
}

int main(int argc, char** argv, std::optional<config::Settings> settings, bool verbose) {
    // An unwritable log folder must not keep the window from opening: it logs to standard error and
    // the notice says so.
    logging_setup::configure_or_fall_back(verbose);
    logging_setup::install_crash_handlers();
    if (!settings) settings = config::load();
    i18n::use(settings->language);

    static int app_argc = 0;
    static std::vector<std::string> arguments;
    static std::vector<char*> app_argv;
    std::unique_ptr<QApplication> own_app;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        arguments.assign(argv, argv + argc);
        app_argv.clear();
        for (auto& argument : arguments) app_argv.push_back(argument.data());
        app_argv.push_back(nullptr);
        app_argc = argc;
        own_app = std::make_unique<QApplication>(app_argc, app_argv.data());
        app = own_app.get();
    }
    load_qt_translations(*app, i18n::current());
    QApplication::setApplicationName(QStringLiteral("Tallywick"));
    QApplication::setOrganizationName(QStringLiteral("Tallywick"));
    QApplication::setWindowIcon(app_icon());
    claim_taskbar_identity();
    theme::apply(*app);

    if (!instance::claim()) {
        logger()->warn("another Tallywick instance is already running; refusing to start");
        refuse_second_instance();
        return 0;
    }

    std::unique_ptr<storage::Store> store = open_store_or_ask(*settings);
    if (!store) {
        instance::release();
        return 1;
    }
    service::TrackerService service(*store, settings->interface);
    service.start();

    MainWindow window(service, *settings, true);
    SignalCloser signals;
    QObject::connect(&signals, &SignalCloser::requested, &window, [&window](int number) { window.close_for_signal(number); });
    // Windows' end of session (and the X session manager's) asks the application to save its data:
    // the close that writes what waits.
    QObject::connect(app, &QGuiApplication::commitDataRequest, &window, [&window](QSessionManager&) { window.close_for_signal(-1); });
    window.note_start_up_problems();
    window.show();
    logger()->info("Tallywick {} started: pid {}, {}, window {}", TALLYWICK_VERSION, process::current_pid(),
                   process::executable().string(), window.isVisible() ? "shown" : "NOT VISIBLE");

    if (settings->autostart_capture) {
        try {
            service.start_capture();
        } catch (const std::exception& e) {
            logger()->error("autostart failed: {}", e.what());
        }
        window.refresh_status();
    }
    if (settings->check_for_updates) window.check_for_updates();
    return QApplication::exec();
}

}  // namespace tallywick::gui
