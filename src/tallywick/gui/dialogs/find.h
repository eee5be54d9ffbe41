// The "find a fight" dialog: any fight of the history by a name, an item or a map.
//
// The history screen lists the latest fights of a session; a seller looking for last month's fight
// with a client, or for where an item dropped, types a few words here instead. The store finds the
// fights (Store::search_fights); this dialog lays them out in a sortable table and opens one in the
// history's own detail (FightDetailDialog).
//
// The search runs shortly after the typing stops, at once on Enter in the field, and again when the
// session choice changes. A result opens on a double click or on Enter.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/storage/store.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QTableView;

namespace tallywick::gui {

class FightDetailDialog;

// How long the search waits after a key before it runs.
inline constexpr int FIND_DELAY_MS = 250;
// Fights listed at most, the newest; the count still says how many match. Reading each fight's players
// and items is what a search costs (about 30 ms per thousand fights at 100 000 in the history): a word
// that matches most of the history, such as the first letter of a name typed alone, would otherwise
// hold the window for seconds. Five hundred lists a client seen all season whole.
inline constexpr std::size_t FIND_LIMIT = 500;

enum FoundColumn { FOUND_WHEN, FOUND_SESSION, FOUND_MAP, FOUND_PLAYERS, FOUND_OUTCOME, FOUND_ITEMS, FOUND_KAMAS };
inline constexpr int FOUND_COLUMNS = 7;

// The texts of a result row, column by column.
std::array<std::string, FOUND_COLUMNS> found_row_cells(const storage::FoundFight& fight);
// "12 of 100 929 fights", and how many are listed when the limit left the oldest out.
std::string found_count_text(const storage::FightSearch& search);

// The results as a table. Qt::DisplayRole gives the cells' texts; SORT_ROLE what a column sorts by
// (the time, the figures as numbers, the texts as shown).
class FoundFightsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int SORT_ROLE = Qt::UserRole;
    static constexpr int ID_ROLE = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;

    void set_fights(std::vector<storage::FoundFight> fights);
    const storage::FoundFight& fight(int row) const { return fights_.at(static_cast<std::size_t>(row)); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<storage::FoundFight> fights_;
    std::vector<std::array<std::string, FOUND_COLUMNS>> cells_;
};

class FindDialog : public QDialog {
    Q_OBJECT
public:
    // `session`: the choice the dialog starts with (absent: all sessions).
    FindDialog(storage::Store& store, std::optional<std::int64_t> session, QWidget* parent = nullptr,
               std::size_t limit = FIND_LIMIT);

    QLineEdit* field() const { return field_; }
    QComboBox* session_choice() const { return session_choice_; }
    QTableView* table() const { return table_; }
    QLabel* count_label() const { return count_; }
    FoundFightsModel* model() const { return model_; }
    QSortFilterProxyModel* proxy() const { return proxy_; }
    // The fight opened last, while its window is open.
    FightDetailDialog* detail() const;
    // How many searches ran.
    int searches() const { return searches_; }

    // The chosen session; absent for all sessions.
    std::optional<std::int64_t> session_id() const;
    // Chooses a session (absent: all sessions); a session no longer listed leaves the choice as it is.
    void choose_session(std::optional<std::int64_t> session);
    // Lists the sessions again, keeping the choice when it still exists.
    void reload_sessions();
    // Runs the search now.
    void search();
    // Opens the fight of a row of the table (an index of the proxy).
    void open_row(const QModelIndex& index);

private:
    storage::Store& store_;
    std::size_t limit_;
    QLineEdit* field_ = nullptr;
    QComboBox* session_choice_ = nullptr;
    QTableView* table_ = nullptr;
    QLabel* count_ = nullptr;
    FoundFightsModel* model_ = nullptr;
    QSortFilterProxyModel* proxy_ = nullptr;
    QTimer delay_;
    QPointer<FightDetailDialog> detail_;
    int searches_ = 0;
};

}  // namespace tallywick::gui
