// The pending debts: every client who still owes something, over every session, oldest session first,
// settled from here by a button or a double click. Who has not paid yet, without anyone having to
// remember which evening each client played.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tallywick/gui/views/screen.h"
#include "tallywick/storage/records.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tallywick::gui {

class Empty;

inline constexpr int PENDING_COLUMNS = 6;

// The line above the list; empty when nothing is pending.
std::string pending_summary(const std::vector<storage::PendingRecord>& rows);
std::array<std::string, PENDING_COLUMNS> pending_cells(const storage::PendingRecord& row);

class PendingView : public Screen {
    Q_OBJECT
public:
    explicit PendingView(storage::Store& store, QWidget* parent = nullptr);

    QTreeWidget* tree() const { return tree_; }
    QLabel* summary() const { return summary_; }
    QPushButton* settle_button() const { return settle_; }
    Empty* empty() const { return empty_; }

Q_SIGNALS:
    void changed();

protected:
    void rebuild() override;
    void rebuilt_after_edit() override { Q_EMIT changed(); }

private:
    void settle(const QList<QTreeWidgetItem*>& rows);

    QLabel* summary_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QPushButton* settle_ = nullptr;
    Empty* empty_ = nullptr;
};

}  // namespace tallywick::gui
