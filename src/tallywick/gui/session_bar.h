// The session row: the session picker (each entry keeps its session's id; "all sessions" keeps none),
// the buttons that start, rename and delete a session, and the two exports.
#pragma once

#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

#include "tallywick/storage/records.h"

class QComboBox;
class QPushButton;

namespace tallywick::gui {

class SessionBar : public QWidget {
    Q_OBJECT
public:
    explicit SessionBar(QWidget* parent = nullptr);

    // Lists "all sessions" then these, and selects `select` (all sessions when absent or not listed)
    // without announcing it: the caller acts on the selection itself.
    void show_sessions(const std::vector<storage::SessionRow>& sessions, std::optional<std::int64_t> select);
    // The picked session; absent for all sessions.
    std::optional<std::int64_t> session_id() const;
    // Delete acts on one session only.
    void update_buttons();

    QComboBox* picker() const { return picker_; }
    QPushButton* delete_button() const { return delete_button_; }

Q_SIGNALS:
    void session_changed();
    void new_requested();
    void rename_requested();
    void delete_requested();
    void export_ledger_requested();
    void export_totals_requested();

private:
    QComboBox* picker_ = nullptr;
    QPushButton* delete_button_ = nullptr;
};

}  // namespace tallywick::gui
