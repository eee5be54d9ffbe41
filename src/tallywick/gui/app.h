// The desktop application: start-up, the main window with its header, session row and six screens,
// the reactions to service events, the status poll, and a shutdown that always ends the process and
// releases the single-instance lock.
//
// No thread but the main one touches a widget: service events arrive through the ServiceBridge, icon
// arrivals through the IconCache, both as queued signals. Screens read the store directly on the
// main thread; the store serialises access itself.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/common/threads.h"
#include "tallywick/gui/header_bar.h"
#include "tallywick/gui/session_bar.h"
#include "tallywick/service/icons.h"
#include "tallywick/service/service.h"
#include "tallywick/shell/config.h"
#include "tallywick/storage/records.h"

class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QTabWidget;
class QCloseEvent;
class QVBoxLayout;
class QIcon;

namespace tallywick::gui {

class ChartsWindow;
class FightsView;
class FindDialog;
class IconCache;
class LedgerView;
class LiveView;
class Notice;
class NoticeBoard;
class PacksView;
class PendingView;
class ServiceBridge;
class StatusPill;
class TotalsView;
class UndoActions;
class UpdateFlow;

inline constexpr int STATUS_INTERVAL_MS = 2000;
inline constexpr int SHUTDOWN_GRACE_MS = 4000;
inline constexpr const char* APP_USER_MODEL_ID = "Corvalen.Tallywick";
inline constexpr int INITIAL_WIDTH = 1180;
inline constexpr int INITIAL_HEIGHT = 780;
// What the title bar and borders add around the window, kept free when the screen is smaller than
// the initial size (the size given to the window is that of its inside).
inline constexpr QSize FRAME_ALLOWANCE{16, 40};

// The window's first size: INITIAL_WIDTH x INITIAL_HEIGHT, shrunk to fit the screen's available area
// (less the frame) when that is smaller, as on a 1366 x 768 laptop less its task bar.
QSize initial_size(std::optional<QSize> available);
// Where an export is proposed: the file name in the user's documents folder, or in the home folder
// when there is none.
QString proposed_export_path(const QString& file_name);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The window does not own the service or its store but closes both on shutdown. `owns_process`:
    // closing the window must end the process (the window was opened by main()).
    MainWindow(service::TrackerService& service, config::Settings settings, bool owns_process = false,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    void reload_sessions(std::optional<std::int64_t> select = std::nullopt);
    void refresh_status();
    // The header and the notice for this status (what refresh_status reads from the service).
    void show_status(const service::ServiceStatus& status);
    // Opens the "find a fight" dialog on the picker's current session (raises it when already open).
    void show_find();
    void ask_roles();
    void show_health();
    void show_settings();
    void check_for_updates();
    // Opens the charts window (made the first time) on the session chosen, and brings it to the front.
    void show_charts();
    // The picker's current session; absent for all sessions.
    std::optional<std::int64_t> session_id() const;

    void toggle_capture();
    void new_session();
    void rename_session();
    void delete_session();
    void export_ledger();
    void export_totals();

    // The settings the window acts on (the settings dialog replaces them).
    config::Settings& settings() { return settings_; }

    // The parts tests and screenshots look at.
    QComboBox* session_picker() const { return session_bar_->picker(); }
    QPushButton* delete_button() const { return session_bar_->delete_button(); }
    QPushButton* capture_button() const { return header_->capture_button(); }
    StatusPill* capture_pill() const { return header_->capture_pill(); }
    StatusPill* fights_pill() const { return header_->fights_pill(); }
    StatusPill* packs_pill() const { return header_->packs_pill(); }
    Notice* capture_notice() const { return capture_notice_; }
    NoticeBoard& notices() const { return *notices_; }
    // Says in the notice what went wrong before the window existed: a log that cannot be written, a
    // settings file that could not be read (and where its copy is kept).
    void note_start_up_problems();
    // Closes the window because the system asked the process to end: nothing is asked of the user.
    void close_for_signal(int signal_number);
    QTabWidget* tabs() const { return tabs_; }
    QMenu* menu() const { return header_->menu(); }
    LedgerView* ledger_view() const { return ledger_; }
    PacksView* packs_view() const { return packs_; }
    LiveView* live_view() const { return live_; }
    FightsView* fights_view() const { return fights_; }
    TotalsView* totals_view() const { return totals_; }
    PendingView* pending_view() const { return pending_; }
    // The "find a fight" dialog while it is open.
    FindDialog* find_dialog() const;
    QAction* find_action() const { return header_->find_action(); }
    // The charts window; null until first opened.
    ChartsWindow* charts_window() const { return charts_; }
    IconCache& icon_cache() const { return *icon_cache_; }
    UndoActions& undo_actions() const { return *undo_; }
    UpdateFlow& update_flow() const { return *update_flow_; }
    QPushButton* install_button() const { return header_->install_button(); }
    QAction* check_update_action() const { return header_->check_update_action(); }
    QAction* uninstall_action() const { return header_->uninstall_action(); }
    bool closing() const { return closing_; }
    // Whether what needs the whole history (the icons of every item; the pending debts, the packs and
    // the players' appearances remembered by the store) is still being read in the background after
    // start-up.
    bool background_work_pending() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_header(QVBoxLayout* root);
    void build_session_row(QVBoxLayout* root);
    void build_tabs(QVBoxLayout* root);
    void wire();
    void on_session_changed();
    // The stored name of a session (what its picker entry shows before the count and the suffix).
    QString session_name(std::int64_t id) const;
    void on_fight(const storage::FightDetail& fight);
    void on_items_resolved(const std::vector<std::int64_t>& gids);
    void refresh_current_tab();
    void refresh_packs_pill();
    void prefetch_icons(std::optional<std::vector<std::int64_t>> gids = std::nullopt);
    // Once the window first has nothing left to do: reads what needs the whole history on a thread of
    // its own, so that start-up costs what the open session costs, however long the history.
    void read_history_when_idle();
    void stop_history_work();
    // Asks whether to restart now for a new language; true when the application is quitting.
    bool offer_restart();
    // Asks for a file and writes `text` to it byte for byte; `kind` names the proposed file.
    void export_csv(const std::string& text, const char* kind);
    // Runs a user action; an error escaping it is logged with its trace and shown in a warning box,
    // never swallowed: a user who is not told believes the action worked.
    void guarded(const char* what, const std::function<void()>& action);
    // Runs a refresh: an error is logged and shown in the notice (once, however often the refresh
    // fails the same way), never as a box per refresh; the next refresh that works clears it.
    void refreshing(const char* what, const std::function<void()>& action);
    // Before the window may close: false to keep it open (fights no file could take, and the user
    // chose to keep the window or could not save them).
    bool may_close();
    // Stops service events from reaching the window; safe to call more than once.
    void detach_bridge();

    service::TrackerService& service_;
    storage::Store& store_;
    config::Settings settings_;
    const bool owns_process_;
    bool closing_ = false;

    ServiceBridge* bridge_ = nullptr;
    service::ListenerId listener_id_ = 0;
    std::shared_ptr<void> bridge_handle_;

    HeaderBar* header_ = nullptr;
    UpdateFlow* update_flow_ = nullptr;
    Notice* capture_notice_ = nullptr;
    NoticeBoard* notices_ = nullptr;
    UndoActions* undo_ = nullptr;
    int closing_signal_ = 0;
    // Presses of the capture button that failed in a row.
    int failed_starts_ = 0;
    // Per refresh that failed, its last error, while it fails.
    std::map<std::string, std::string> refresh_failures_;
    SessionBar* session_bar_ = nullptr;
    QTabWidget* tabs_ = nullptr;

    IconCache* icon_cache_ = nullptr;
    std::unique_ptr<service::IconFetcher> icon_fetcher_;

    LedgerView* ledger_ = nullptr;
    PacksView* packs_ = nullptr;
    LiveView* live_ = nullptr;
    FightsView* fights_ = nullptr;
    TotalsView* totals_ = nullptr;
    PendingView* pending_ = nullptr;
    QPointer<FindDialog> find_dialog_;
    // Made when first asked for: a window that is never opened costs nothing at start-up.
    ChartsWindow* charts_ = nullptr;

    QTimer status_timer_;
    bool packs_pill_deferred_ = false;
    common::NamedThread history_work_;
};

// The shipped icon, or a drawn "T" when it is missing or will not load.
QIcon app_icon();
// Windows: the task-bar identity APP_USER_MODEL_ID; elsewhere nothing.
void claim_taskbar_identity();
// The box shown when another instance holds the lock; returns when it is closed.
void refuse_second_instance();
// Ends the process at once with status 0, after a last log line.
[[noreturn]] void force_exit();

// Opens the database the settings name; when it cannot be opened, shows the path and the error and
// offers another file (saved in the settings), a fresh database in place of a damaged one (the damaged
// file and its -wal and -shm moved aside), or to quit (null).
std::unique_ptr<storage::Store> open_store_or_ask(config::Settings& settings);

// The window's start-up; the process's exit status. `settings` absent: loaded from the settings file.
int main(int argc, char** argv, std::optional<config::Settings> settings = std::nullopt, bool verbose = false);

}  // namespace tallywick::gui
