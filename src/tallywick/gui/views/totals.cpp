/*
 * Shows a totals record as a sortable pivot table, with summary cards above it fed from the same
 * record. The model holds copies of the items and player names, and a proxy sorts them for the
 * table using raw values, while the cells display formatted text. Column widths are measured after
 * each change of data, then the item column absorbs the width left over. A shared flag keeps the
 * resize signals caused by that sizing from starting another round of it.
 */
#include "tallywick/gui/views/totals.h"

#include <QBrush>
#include <QColor>
#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "tallywick/gui/format.h"
#include "tallywick/gui/iconcache.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

// Looks up without inserting, so a player absent from the item's map simply reads as 0.
std::int64_t pivot_quantity(const storage::ItemTotals& item, const std::string& player) {
    const auto it = item.per_player.find(player);
    return it == item.per_player.end() ? 0 : it->second;
}

PivotModel::PivotModel(IconCache& icons, QObject* parent) : QAbstractTableModel(parent), icons_(icons) {}

// The order of the players fixes the columns: player i is shown in column i + 1. Both lists change
// inside the reset, so views drop their old indexes and never see new items with old players.
void PivotModel::set_data(const storage::TotalsRecord& totals) {
    beginResetModel();
    items_ = totals.items;
    players_.clear();
    for (const auto& player : totals.players) players_.push_back(player.name);
    endResetModel();
}

// A valid parent is a cell, and cells have no children in a flat table.
int PivotModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

// Two more than the players: the item first, the total last. Three players give five columns: 0
// the item, 1 to 3 the fighters, 4 the total.
int PivotModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(players_.size()) + 2;
}

QVariant PivotModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const auto& item = items_[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    if (column == 0) {
        switch (role) {
            case Qt::DisplayRole:
            // The name is both the shown text and the sort key.
            case Qt::UserRole:
                return qs(item.name);
            case Qt::DecorationRole:
                return icons_.icon(item.gid);
            case Qt::ToolTipRole:
                return item.known ? QVariant() : tx("ledger.unresolved_tip");
            default:
                return {};
        }
    }
    // Column 0 has returned above and the last column is the total, so column - 1 is a valid
    // player index in the cells between.
    const bool total = column == columnCount() - 1;
    const std::int64_t quantity =
        total ? item.total : pivot_quantity(item, players_[static_cast<std::size_t>(column - 1)]);
    switch (role) {
        case Qt::DisplayRole:
            return qs(format::number(quantity));
        // The sort key is the number itself; compared as text, 10 would come before 9.
        case Qt::UserRole:
            return QVariant::fromValue<qlonglong>(quantity);
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        case Qt::ForegroundRole:
            // Marks a fighter's empty cells only; a total of zero keeps the normal colour.
            if (!total && quantity == 0) return QBrush(QColor(theme::ZERO));
            return {};
        default:
            return {};
    }
}

QVariant PivotModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // A long fighter's name is elided in its heading; the tool tip shows it whole.
    const bool text = role == Qt::DisplayRole || role == Qt::ToolTipRole;
    if (orientation != Qt::Horizontal || !text || section < 0 || section >= columnCount()) return {};
    QString heading;
    if (section == 0) {
        heading = tx("totals.column_item");
    } else if (section == columnCount() - 1) {
        heading = tx("totals.column_total");
    } else {
        heading = qs(players_[static_cast<std::size_t>(section - 1)]);
    }
    // A header paints its text as it is, but a tool tip that looks like markup would render.
    if (role == Qt::ToolTipRole) return plain_tip(heading);
    // The item and total headings are never elided. With four columns, only 1 and 2 are fighters.
    const bool fighter = section > 0 && section < columnCount() - 1;
    if (fighter && heading_px_ > 0) return QFontMetrics(heading_font_).elidedText(heading, Qt::ElideMiddle, heading_px_);
    return heading;
}

// The elided text depends on both values, so the header is told to ask for its headings again.
void PivotModel::set_heading_room(const QFont& font, int px) {
    heading_font_ = font;
    heading_px_ = px;
    if (columnCount() > 0) Q_EMIT headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

TotalsView::TotalsView(storage::Store& store, IconCache& icons, QWidget* parent) : SessionScreen(store, parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    cards_ = new CardRow(this);
    cards_->add("fights", tx("totals.card_fights"));
    cards_->add("items", tx("totals.card_items"), true);
    cards_->add("kamas", tx("totals.card_kamas"), true);
    cards_->add("types", tx("totals.card_types"));
    cards_->add("players", tx("totals.card_players"));
    layout->addWidget(cards_);

    model_ = new PivotModel(icons, this);
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(model_);
    // Matches the role under which data() returns unformatted values.
    proxy_->setSortRole(Qt::UserRole);
    proxy_->setSortCaseSensitivity(Qt::CaseSensitive);
    table_ = new QTableView(this);
    table_->setModel(proxy_);
    table_->setSortingEnabled(true);
    table_->sortByColumn(0, Qt::DescendingOrder);
    table_->setAlternatingRowColors(true);
    table_->verticalHeader()->hide();
    table_->setIconSize(QSize(ICON_SIZE, ICON_SIZE));
    table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    auto* header = table_->horizontalHeader();
    header->setStretchLastSection(false);
    header->setTextElideMode(Qt::ElideMiddle);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // This copy of the font is used only to measure names for elision and is not set on the
    // header. It has to agree with how headings are painted, or names would be shortened too much
    // or too little.
    QFont heading = header->font();
    heading.setPixelSize(HEADING_FONT_PX);
    heading.setWeight(QFont::DemiBold);
    // Leaves the text 120 - 2 * 10 = 100 pixels.
    model_->set_heading_room(heading, PLAYER_HEADER_MAX_PX - 2 * HEADING_PADDING_PX);
    // A fighter's column dragged wider takes its room from the item column first.
    connect(header, &QHeaderView::sectionResized, this, [this](int section) {
        // Widths set by the code itself are ignored through the flag. Section 0 is ignored too, so
        // a user's drag of the item column is not undone at once.
        if (!fitting_ && section != 0) fill_with_item_column();
    });
    // The viewport is watched rather than the table because its width is what the columns share,
    // and it also changes when a vertical scroll bar comes or goes.
    table_->viewport()->installEventFilter(this);
    layout->addWidget(table_, 1);
}

bool TotalsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) fill_with_item_column();
    // The event is only observed here and still reaches the table.
    return SessionScreen::eventFilter(watched, event);
}

void TotalsView::fit_columns() {
    // Without the flag, each fighter column resized in the loop would trigger a fill based on
    // widths only partly measured.
    fitting_ = true;
    table_->ensurePolished();  // the style sheet's padding of the cells and headings
    auto* header = table_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    // Public on the base class only; the table's own version answers.
    const auto* view = static_cast<const QAbstractItemView*>(table_);
    const int columns = proxy_->columnCount();
    for (int column = 0; column < columns; ++column) {
        const int cells = view->sizeHintForColumn(column);
        const int heading = header->sectionSizeHint(column);
        // The cap applies to the heading, not to the numbers. Cells needing 40 with a heading of
        // 180 give 120; cells needing 150 with that heading give 150.
        const int width = column == 0 ? std::max(cells, heading) : std::max(cells, std::min(heading, PLAYER_HEADER_MAX_PX));
        header->resizeSection(column, width);
        // Kept as the minimum width for later fills, which happen without measuring again.
        if (column == 0) item_fit_ = width;
    }
    fitting_ = false;
    fill_with_item_column();
}

// With a viewport of 800 and the others taking 300, the room is 500 and an item column needing 200
// gets 500. If the others take 700, the room is 100, the column keeps its 200 and the table
// scrolls sideways.
void TotalsView::fill_with_item_column() {
    auto* header = table_->horizontalHeader();
    const int columns = header->count();
    if (columns == 0) return;
    int others = 0;
    for (int column = 1; column < columns; ++column) others += header->sectionSize(column);
    const int room = table_->viewport()->width() - others;
    fitting_ = true;
    header->resizeSection(0, std::max(item_fit_, room));
    fitting_ = false;
}

void TotalsView::rebuild() {
    const auto totals = store_.totals(session_);
    // Must come before the fitting below, which measures the model's new contents.
    model_->set_data(totals);
    cards_->set("fights", qs(format::number(totals.fights)));
    cards_->set("items", qs(format::number(totals.total_items)));
    cards_->set("kamas", qs(format::kamas(totals.total_kamas)));
    // Counts the rows of the pivot, one per item entry, while the items card shows the summed
    // quantity.
    cards_->set("types", qs(format::number(totals.items.size())));
    cards_->set("players", qs(format::number(totals.players.size())));
    // The columns change with the session: they are fitted again every time.
    fit_columns();
}

}  // namespace tallywick::gui
