// The totals screen: the item-by-player pivot of the chosen session (or of all sessions), one row per
// item, one column per fighter and a total, behind a proxy that sorts numbers as numbers. It treats the
// user's characters and the clients alike: what a run dropped in all, not what the user gets.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <string>
#include <vector>

#include "tallywick/gui/views/screen.h"
#include "tallywick/storage/records.h"

class QSortFilterProxyModel;
class QTableView;

namespace tallywick::gui {

class CardRow;
class IconCache;

// What a player looted of an item: 0 when nothing.
std::int64_t pivot_quantity(const storage::ItemTotals& item, const std::string& player);

class PivotModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit PivotModel(IconCache& icons, QObject* parent = nullptr);
    // Replaces the whole content (a model reset).
    void set_data(const storage::TotalsRecord& totals);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    IconCache& icons_;
    std::vector<storage::ItemTotals> items_;
    std::vector<std::string> players_;
};

class TotalsView : public SessionScreen {
    Q_OBJECT
public:
    TotalsView(storage::Store& store, IconCache& icons, QWidget* parent = nullptr);

    CardRow* cards() const { return cards_; }
    QTableView* table() const { return table_; }
    PivotModel* model() const { return model_; }
    QSortFilterProxyModel* proxy() const { return proxy_; }

protected:
    void rebuild() override;

private:
    CardRow* cards_ = nullptr;
    PivotModel* model_ = nullptr;
    QSortFilterProxyModel* proxy_ = nullptr;
    QTableView* table_ = nullptr;
};

}  // namespace tallywick::gui
