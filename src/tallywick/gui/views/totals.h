// The totals screen: the item-by-player pivot of the chosen session (or of all sessions), one row per
// item, one column per fighter and a total, behind a proxy that sorts numbers as numbers. It treats the
// user's characters and the clients alike: what a run dropped in all, not what the user gets.
#pragma once

#include <QAbstractTableModel>
#include <QFont>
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

// A fighter's or the total's column is as wide as its numbers need, and as its heading up to this
// width: a longer name is elided in the middle, whole in the heading's tool tip. Fifty fighters then
// take about fifty narrow columns that scroll sideways, and any column can be dragged wider.
inline constexpr int PLAYER_HEADER_MAX_PX = 120;
// The headings' padding on each side and their font size, as the theme's style sheet sets them.
inline constexpr int HEADING_PADDING_PX = 10;
inline constexpr int HEADING_FONT_PX = 11;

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
    // A fighter's heading is elided in the middle to this room in this font. The header's own elision
    // is not used: with a style sheet Qt paints a section's text clipped at both ends instead.
    void set_heading_room(const QFont& font, int px);

private:
    IconCache& icons_;
    QFont heading_font_;
    int heading_px_ = 0;  // 0: whole names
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
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Sizes every column to its contents (headings capped, see PLAYER_HEADER_MAX_PX), leaving each
    // one free to be dragged wider.
    void fit_columns();
    // The item column takes whatever width the others leave in the view, and never less than its
    // names need.
    void fill_with_item_column();

    int item_fit_ = 0;
    bool fitting_ = false;
    CardRow* cards_ = nullptr;
    PivotModel* model_ = nullptr;
    QSortFilterProxyModel* proxy_ = nullptr;
    QTableView* table_ = nullptr;
};

}  // namespace tallywick::gui
