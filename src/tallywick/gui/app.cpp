/*
 * Builds the main window around the tracker service and its store, and keeps the screens in step
 * with both. Service events enter through a locked handle to the bridge, whose signals lead to
 * refreshes, while a timer polls the service status for the header and the notices. The session
 * bar holds the chosen session; reload_sessions() fills it from the store and then passes the
 * choice on to the screens. Button actions run through guarded(), which answers a failure with a
 * dialog, and most refreshes through refreshing(), which turns failures into one standing notice.
 * The constructor's order matters: the notices, undo and icon cache come before the tabs, the
 * wiring after all widgets, and the first reload last.
 */
#include "tallywick/gui/app.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tallywick/common/log.h"
#include "tallywick/gui/bridge.h"
#include "tallywick/gui/capture_status.h"
#include "tallywick/gui/flow.h"
#include "tallywick/gui/dialogs/buttons.h"
#include "tallywick/gui/dialogs/update.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/header_bar.h"
#include "tallywick/gui/session_bar.h"
#include "tallywick/gui/iconcache.h"
#include "tallywick/gui/launch.h"
#include "tallywick/gui/notices.h"
#include "tallywick/gui/signals.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/undo.h"
#include "tallywick/gui/views/charts.h"
#include "tallywick/gui/views/screens.h"
#include "tallywick/gui/views/welcome.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/errors.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/instance.h"
#include "tallywick/shell/logging_setup.h"
#include "tallywick/shell/paths.h"
#include "tallywick/shell/process.h"
#include "tallywick/storage/damaged.h"

#ifdef _WIN32
#include <shobjidl.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tallywick::gui {

namespace {


// The message of the exception being handled, "?" for one that is not a std::exception.
std::string current_exception_message() {
    // Rethrows the exception in flight, so this may be called only from inside a catch block;
    // anywhere else the bare throw ends the process.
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
    // Held for the whole call into the bridge, so emptying the handle waits for a call in
    // progress, and any later call finds null.
    std::mutex mutex;
    ServiceBridge* bridge = nullptr;
};

}  // namespace

// Without a known screen area the wanted size is used as it is. Otherwise the area less the frame
// allowance is the upper limit. On a tiny screen that remainder can be zero or negative, so the
// last step lifts each side to at least 1: a remainder of -10 by 300 gives a width of 1.
QSize initial_size(std::optional<QSize> available) {
    const QSize wanted(INITIAL_WIDTH, INITIAL_HEIGHT);
    if (!available || available->isEmpty()) return wanted;
    return wanted.boundedTo(*available - FRAME_ALLOWANCE).expandedTo(QSize(1, 1));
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
    // The listener captures the shared handle and not the window, so a call that arrives after the
    // window has gone still finds a live mutex to lock.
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
    // Created hidden and handed to the notice board, which the undo actions need in turn; these
    // three lines of set-up cannot change places.
    capture_notice_ = new Notice(QString(), true, central);
    capture_notice_->hide();
    root->addWidget(capture_notice_);
    notices_ = new NoticeBoard(capture_notice_, this);
    undo_ = new UndoActions(store_, *notices_, this);
    build_session_row(root);
    // The ledger, live and totals screens take a reference to this cache, so it must exist before
    // build_tabs().
    icon_cache_ = new IconCache(paths::icon_cache_dir(), this);
    build_tabs(root);
    setCentralWidget(central);
    wire();

    status_timer_.setInterval(STATUS_INTERVAL_MS);
    connect(&status_timer_, &QTimer::timeout, this, &MainWindow::refresh_status);
    status_timer_.start();

    // The download callback holds a plain pointer to the icon cache, which is a child of this
    // window. The fetcher therefore has to be stopped before the window's children are deleted.
    icon_fetcher_ = std::make_unique<service::IconFetcher>(
        paths::icon_cache_dir(),
        [cache = icon_cache_](std::int64_t gid, const std::filesystem::path& file) { cache->on_downloaded(gid, file); });
    icon_fetcher_->start();

    // Run through refreshing(), so that a store that cannot be read leaves an open window with a
    // notice instead of an exception out of the constructor.
    refreshing("listing the sessions", [this] { reload_sessions(); });
    // The packs pill counts wins since each pack began, which can reach far back: it is shown once the
    // history has been read after start-up (or at the next status poll).
    packs_pill_deferred_ = true;
    refresh_status();
    packs_pill_deferred_ = false;
    read_history_when_idle();
}

MainWindow::~MainWindow() {
    // A window destroyed without being closed must still not be reachable from the service.
    if (!closing_) {
        // All of this happens in the destructor's body because the bridge and the icon cache are
        // child objects, which Qt deletes only afterwards, in the base class destructor.
        stop_history_work();
        detach_bridge();
        // An exception that leaves a destructor ends the process, so a failing stop is swallowed.
        try {
            if (icon_fetcher_) icon_fetcher_->stop();
        } catch (...) {
        }
    }
}

// Empties the handle first, so that a publisher still working from an older copy of the listener
// list reaches nothing, and only then leaves the service's list. The handle's lock is released in
// between, so remove_listener() never runs while holding a mutex that a listener call may be
// waiting for.
void MainWindow::detach_bridge() {
    if (auto handle = std::static_pointer_cast<BridgeHandle>(bridge_handle_)) {
        std::lock_guard lock(handle->mutex);
        handle->bridge = nullptr;
    }
    service_.remove_listener(listener_id_);
}

void MainWindow::build_header(QVBoxLayout* root) {
    header_ = new HeaderBar(this);
    connect(header_, &HeaderBar::capture_clicked, this, [this] { guarded("toggling capture", [this] { toggle_capture(); }); });
    connect(header_, &HeaderBar::find_requested, this, [this] { guarded("finding a fight", [this] { show_find(); }); });
    // The shortcut of an action works only where a widget of the active window holds it.
    addAction(header_->find_action());
    connect(header_, &HeaderBar::roles_requested, this, [this] { guarded("asking for the roles", [this] { ask_roles(); }); });
    connect(header_, &HeaderBar::health_requested, this, [this] { guarded("checking the health", [this] { show_health(); }); });
    connect(header_, &HeaderBar::settings_requested, this,
            [this] { guarded("changing the settings", [this] { show_settings(); }); });
    connect(header_, &HeaderBar::charts_requested, this, [this] { guarded("drawing the charts", [this] { show_charts(); }); });
    root->addWidget(header_);
    // Works on the header's own button and actions, so the header has to be built first.
    update_flow_ = new UpdateFlow(this, header_->check_update_action(), header_->install_button(),
                                  header_->uninstall_action(), TALLYWICK_VERSION);
}

// Connects only the buttons. The bar's session_changed signal is connected in wire(), once the
// screens that it feeds exist.
void MainWindow::build_session_row(QVBoxLayout* root) {
    session_bar_ = new SessionBar(this);
    connect(session_bar_, &SessionBar::new_requested, this, [this] { guarded("starting a session", [this] { new_session(); }); });
    connect(session_bar_, &SessionBar::rename_requested, this,
            [this] { guarded("renaming a session", [this] { rename_session(); }); });
    connect(session_bar_, &SessionBar::delete_requested, this,
            [this] { guarded("deleting a session", [this] { delete_session(); }); });
    connect(session_bar_, &SessionBar::export_ledger_requested, this,
            [this] { guarded("exporting the ledger", [this] { export_ledger(); }); });
    connect(session_bar_, &SessionBar::export_totals_requested, this,
            [this] { guarded("exporting the totals", [this] { export_totals(); }); });
    root->addWidget(session_bar_);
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
    tabs_->addTab(ledger_, tx("tab.ledger"));
    tabs_->addTab(packs_, tx("tab.packs"));
    tabs_->addTab(live_, tx("tab.live"));
    tabs_->addTab(fights_, tx("tab.fights"));
    tabs_->addTab(totals_, tx("tab.totals"));
    tabs_->addTab(pending_, tx("tab.pending"));
    // The stretch factor gives the tabs all the spare height; the header, notice and session row
    // have none and keep their natural size.
    root->addWidget(tabs_, 1);
}

void MainWindow::wire() {
    // A screen that was out of sight while data changed catches up here, when its tab is opened.
    // This is what allows refresh_current_tab() to leave the hidden screens alone.
    connect(tabs_, &QTabWidget::currentChanged, this, [this] { refresh_current_tab(); });
    const auto ask_roles_guarded = [this] { guarded("asking for the roles", [this] { ask_roles(); }); };
    connect(ledger_, &LedgerView::roles_requested, this, ask_roles_guarded);
    connect(packs_, &PacksView::roles_requested, this, ask_roles_guarded);
    connect(ledger_, &LedgerView::changed, this, [this] { refresh_current_tab(); });
    connect(ledger_, &LedgerView::bill_copied, this,
            [this](const QString& name) { notices_->pass(tx("bill.copied", {{"name", name.toStdString()}})); });
    connect(ledger_, &LedgerView::bill_failed, this,
            [this](const QString& error) { notices_->pass(tx("common.action_failed", {{"error", error.toStdString()}})); });
    // The ledger is refreshed by name because refresh_current_tab() would reach only the visible
    // screen, which need not be the ledger when the pending tab reports a change.
    connect(pending_, &PendingView::changed, this, [this] { guarded("refreshing the ledger", [this] { ledger_->refresh(); }); });
    // The header's packs pill is computed from the packs, and refresh_status() recomputes it at
    // once instead of at the next poll.
    connect(packs_, &PacksView::changed, this, &MainWindow::refresh_status);
    connect(icon_cache_, &IconCache::arrived, this, [this] { refresh_current_tab(); });
    connect(bridge_, &ServiceBridge::fight, this, &MainWindow::on_fight);
    connect(bridge_, &ServiceBridge::fight_updated, this, [this] { refresh_current_tab(); });
    connect(bridge_, &ServiceBridge::items_resolved, this, &MainWindow::on_items_resolved);
    connect(session_bar_, &SessionBar::session_changed, this, [this] { on_session_changed(); });
    for (Screen* screen : std::initializer_list<Screen*>{ledger_, pending_, packs_}) screen->set_undo(undo_);
    // Taken back or done again: the screens and the header read the store anew.
    connect(undo_, &UndoActions::changed, this, [this] {
        refreshing("listing the sessions", [this] { reload_sessions(); });
        refresh_status();
    });
    // Ctrl+Z anywhere in the window; a text field that has the focus takes the keys for its own undo.
    auto* undo_key = new QAction(this);
    undo_key->setShortcut(QKeySequence::Undo);
    connect(undo_key, &QAction::triggered, this, [this] { guarded("taking an action back", [this] { undo_->stack().undo(); }); });
    addAction(undo_key);
    auto* redo_key = new QAction(this);
    // The platform's standard redo keys, which are not the same everywhere: Ctrl+Y on Windows,
    // Ctrl+Shift+Z on common Linux desktops.
    redo_key->setShortcut(QKeySequence::Redo);
    connect(redo_key, &QAction::triggered, this, [this] { guarded("doing an action again", [this] { undo_->stack().redo(); }); });
    addAction(redo_key);
}

// ---------------------------------------------------------------- sessions

std::optional<std::int64_t> MainWindow::session_id() const { return session_bar_->session_id(); }

// Reads the list from the store at each call, so a name changed a moment ago is seen. An id that
// is no longer listed gives an empty string and no error.
QString MainWindow::session_name(std::int64_t id) const {
    for (const auto& session : store_.list_sessions()) {
        if (session.id == id) return qs(session.name);
    }
    return QString();
}

// Chooses the session to show in this order: the one asked for, the one already chosen in the bar,
// the store's current one. After a new session with id 7 the caller passes 7 and the bar moves to
// it; after a rename nothing is passed and the choice stays.
void MainWindow::reload_sessions(std::optional<std::int64_t> select) {
    if (closing_) return;
    // Read before show_sessions() refills the bar, while the bar still holds the user's choice.
    std::optional<std::int64_t> wanted = select ? select : session_id();
    const auto sessions = store_.list_sessions();
    if (!wanted) wanted = store_.current_session_id();
    session_bar_->show_sessions(sessions, wanted);
    // Called directly, so the screens are rebuilt even when the chosen session is the same as
    // before, as after a new fight in it.
    on_session_changed();
}

// Passes the choice to the screens that follow a session; with no session chosen they receive an
// empty optional.
void MainWindow::on_session_changed() {
    const auto current = session_id();
    ledger_->set_session(current);
    live_->set_session(current);
    fights_->set_session(current);
    totals_->set_session(current);
    // The pending and packs screens are given no session: they are simply told to read the store
    // again.
    pending_->refresh();
    packs_->refresh();
    // Out of sight it only takes note, as a screen on another tab does.
    if (charts_ != nullptr) refreshing("drawing the charts", [this, current] { charts_->set_session(current); });
}

void MainWindow::new_session() {
    bool ok = false;
    const QString text = QInputDialog::getText(this, tx("session.new"), tx("session.new_prompt"), QLineEdit::Normal,
                                               QString(), &ok);
    // Cancelling and leaving the name blank are different answers. Only cancelling gives up; a
    // blank name still starts a session and passes no name to the store.
    if (!ok) return;
    const QString name = text.trimmed();
    const auto id = store_.start_session(name.isEmpty() ? std::nullopt : std::optional<std::string>(name.toStdString()));
    reload_sessions(id);
}

void MainWindow::rename_session() {
    const auto current = session_id();
    if (!current) {
        QMessageBox::information(this, tx("session.rename"), tx("session.rename_pick_first"));
        return;
    }
    bool ok = false;
    const QString text = QInputDialog::getText(this, tx("session.rename"), tx("session.rename_prompt"),
                                               QLineEdit::Normal, session_name(*current), &ok);
    const QString name = text.trimmed();
    // Unlike in new_session(), a blank name counts as no answer here, and the session keeps the
    // name it had.
    if (!ok || name.isEmpty()) return;
    store_.rename_session(*current, name.toStdString());
    reload_sessions();
}

void MainWindow::delete_session() {
    const auto current = session_id();
    if (!current) {
        QMessageBox::information(this, tx("session.delete"), tx("session.delete_pick_first"));
        return;
    }
    // The name and the counts are read before anything is deleted, since the question and the undo
    // entry need them and the store can no longer supply them afterwards.
    const QString name = session_name(*current);
    const auto contents = store_.session_contents(*current);
    // Shown as plain text because the session name was typed by the user: markup characters in it
    // must appear as they were written.
    if (!ask(this, {QMessageBox::Warning, tx("session.delete_title"), tx("session.delete_confirm", {{"name", name.toStdString()}}),
                    tx("session.delete_detail",
                        {{"fights", format::number(contents.fights)}, {"items", format::number(contents.items)}}),
                    tx("session.delete"), QMessageBox::DestructiveRole, tx("common.cancel"), false, Qt::PlainText})) {
        return;
    }
    storage::SessionContents removed;
    // The deletion goes through the undo actions, with this session as the scope, so that it can
    // be taken back. The lambda fills `removed` by reference and the log line below reads it, so
    // run() has to carry out the action before it returns.
    undo_->run(tx("undo.session_deleted", {{"name", name.toStdString()}}), storage::scopes::session(*current),
               [&] { removed = store_.delete_session(*current); });
    log::of<"gui.app">()->info("deleted session {} ({} fights)", *current, removed.fights);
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
        // Copied from the settings at each start, so an interface chosen since the last start
        // takes effect now.
        service_.iface = settings_.interface;
        try {
            service_.start_capture();
        } catch (const std::exception& e) {
            // The exception is only logged here. The notice the user sees is made from the
            // service's own status, which refresh_status() reads below.
            log::of<"gui.app">()->error("could not start capture: {}", e.what());
            failed = true;
        }
    }
    // Counts failed starts in a row, and a success or a stop resets it to 0. A failure with no
    // notice on screen counts as 1. With the notice already up, the count is raised to at least 1
    // and then increased: after one failed press it goes from 1 to 2, and after a failure at
    // start-up, which this button never counted, from 0 also to 2. `already_said` is read before
    // the attempt because refresh_status() sets or clears that same notice.
    failed_starts_ = !failed ? 0 : already_said ? std::max(failed_starts_, 1) + 1 : 1;
    ledger_->welcome()->recheck_rights();
    refresh_status();
    if (failed_starts_ > 1) {
        // The same failure gives the same notice: each press says it was tried again, so that a
        // press is never met with nothing.
        notices_->pass(tx("header.capture_failed_again",
                           {{"count", failed_starts_}, {"when", format::clock(static_cast<double>(QDateTime::currentSecsSinceEpoch()))}}));
    }
}

// Takes one status and hands it on, so the pills and notices of a pass describe the same moment.
// Besides the timer, actions call this when their effect should show without waiting for the next
// poll.
void MainWindow::refresh_status() {
    if (closing_) return;
    show_status(service_.status());
}

void MainWindow::show_status(const service::ServiceStatus& status) {
    header_->capture_pill()->set_state(status.capturing, capture_pill_caption(status));
    header_->fights_pill()->set_state(status.last_fight_at.has_value(),
                            tx("header.fights_pill", {{"count", format::number(status.fights_ingested)},
                                                       {"when", format::clock(status.last_fight_at)}}));
    header_->capture_pill()->setToolTip(capture_pill_tip(status));
    ledger_->welcome()->show_status(status);
    header_->capture_button()->setText(tx(status.capturing ? "header.stop" : "header.start"));
    refresh_packs_pill();
    // Fights waiting for the database are shown even while capture runs: the user must know that what
    // is captured is not stored yet.
    if (status.database_gone) {
        notices_->set(NoticeCondition::database_gone,
                      tx("notice.database_gone", {{"path", status.database}, {"journal", status.journal_path.value_or("?")}}));
        // A missing database takes the place of the storage error notice, so the two do not stand
        // side by side.
        notices_->clear(NoticeCondition::storage_waiting);
    } else if (status.storage_error) {
        notices_->set(NoticeCondition::storage_waiting,
                      tx("header.storage_failed", {{"error", errors::describe(*status.storage_error)}}));
    } else {
        notices_->clear(NoticeCondition::storage_waiting);
    }
    if (status.fights_unkept > 0) {
        notices_->set(NoticeCondition::fights_unkept, tx("notice.fights_unkept", {{"count", format::number(status.fights_unkept)}}));
    } else {
        notices_->clear(NoticeCondition::fights_unkept);
    }
    const auto fallback = service::fallback_recovery_path(store_.path()).string();
    // The journal counts as fallen back when its path equals the one derived from the store's own
    // path. With the database gone this notice stays away, because that case has its own notice,
    // which already names the journal.
    if (status.journal_path && *status.journal_path == fallback && !status.database_gone) {
        notices_->set(NoticeCondition::journal_fallback, tx("notice.journal_fallback", {{"path", fallback}}));
    } else {
        notices_->clear(NoticeCondition::journal_fallback);
    }
    // An error left over from an earlier attempt is not shown once capture is running.
    if (status.capture_error && !status.capturing) {
        notices_->set(NoticeCondition::capture_failed, capture_failure_text(status, diagnostics::ON_WINDOWS));
    } else {
        notices_->clear(NoticeCondition::capture_failed);
    }
}

// Shows the most pressing state only: packs that are over, then packs on their last, then the
// plain remaining count. With one pack over and another on its last, the pill names just the
// first. It stays hidden when no pack is tracked or the store cannot be read.
void MainWindow::refresh_packs_pill() {
    if (packs_pill_deferred_ || closing_) return;
    storage::PackAlerts alerts;
    try {
        alerts = store_.pack_alerts();
    } catch (const std::exception& e) {
        // Logged at debug level because this runs at every status poll, where a lasting failure
        // would otherwise fill the log with the same line.
        log::of<"gui.app">()->debug("could not read the forfaits: {}", e.what());
        header_->packs_pill()->hide();
        return;
    }
    if (alerts.tracked == 0) {
        header_->packs_pill()->hide();
        return;
    }
    const auto joined = [](const std::vector<std::string>& names) {
        std::string out;
        // The separator goes in front of every name but the first, so two names A and B give "A,
        // B" with nothing trailing.
        for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
        return out;
    };
    if (!alerts.over.empty()) {
        header_->packs_pill()->set_state(false, tx("header.packs_over", {{"names", joined(alerts.over)}}));
    } else if (!alerts.last.empty()) {
        header_->packs_pill()->set_state(true, tx("header.packs_last", {{"names", joined(alerts.last)}}));
    } else {
        header_->packs_pill()->set_state(true, tx("header.packs_pill", {{"count", format::number(alerts.remaining)}}));
    }
    header_->packs_pill()->show();
}

// ---------------------------------------------------------------- events

void MainWindow::refresh_current_tab() {
    if (closing_) return;
    // The cast gives null when there is no current tab or its widget is not a Screen, and then
    // nothing is refreshed.
    if (auto* screen = qobject_cast<Screen*>(tabs_->currentWidget())) {
        refreshing("refreshing the screen", [screen] { screen->refresh(); });
    }
}

void MainWindow::on_fight(const storage::FightDetail& fight) {
    if (closing_) return;
    // Asked for before the screens are rebuilt, so that the icons can already be on their way;
    // IconCache::arrived refreshes the visible screen when they come.
    prefetch_icons(fight.item_ids());
    // Each step has its own refreshing(), so a live screen that fails does not keep the session
    // list from being reloaded.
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

// Runs one refresh step and keeps any exception from leaving it. `what` is both the text for the
// log and the key under which the failure is remembered, so a step must use the same words each
// time. No dialog is opened, since refreshes also come from service events and could raise one
// after another.
void MainWindow::refreshing(const char* what, const std::function<void()>& action) {
    try {
        action();
        // The notice goes only when the last failing step has recovered. If the session list and a
        // screen have both failed, a good session list removes one entry and the notice stays; the
        // screen's next success empties the map and clears it. A step that had not failed erases
        // nothing and leaves the notice board alone.
        if (refresh_failures_.erase(what) > 0 && refresh_failures_.empty()) notices_->clear(NoticeCondition::screen_failed);
    } catch (...) {
        const std::string message = current_exception_message();
        // Adds an entry at the first failure, and its presence marks the step as failing until the
        // step succeeds. The stored message is compared with the new one, so a step that starts
        // failing for a different reason is logged in full again.
        auto& last = refresh_failures_[what];
        // Logged in full once; the same failure at every later refresh only at debug level.
        if (last != message) {
            log::of<"gui.app">()->error("Could not finish {}\n{}", what, common::describe_current_exception());
        } else {
            log::of<"gui.app">()->debug("{} failed again: {}", what, message);
        }
        last = message;
        notices_->set(NoticeCondition::screen_failed, tx("notice.screen_failed", {{"error", message}}));
    }
}

// Runs an action the user asked for. Exceptions must not travel out of a slot into Qt's event
// loop, so every kind is caught here, logged, and answered with a dialog, because someone is
// waiting for the result of a click.
void MainWindow::guarded(const char* what, const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        // Both texts are taken inside the handler, where the exception is still the current one.
        // The log gets the type and the message, the dialog only the message.
        const std::string described = common::describe_current_exception();
        log::of<"gui.app">()->critical("Unhandled error while {}\n{}", what, described);
        const std::string message = current_exception_message();
        QMessageBox::warning(this, tx("common.error_title"), tx("common.action_failed", {{"error", message}}));
    }
}

}  // namespace tallywick::gui
