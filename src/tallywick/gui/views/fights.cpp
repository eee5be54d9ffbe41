/*
 * Turns stored fights into a two-level tree, a row per fight with its fighters beneath, both
 * levels sharing the same six columns. The history lists fights with a placeholder child under
 * each, and expanding a row swaps that child for the fighters read from the store. The dialog for
 * a single fight uses the same helpers but reads and fills everything in its constructor. Cell
 * texts are made by functions that touch no widget.
 */
#include "tallywick/gui/views/fights.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

namespace {

// Kept on column 0 of each history row: the fight's id, which the expansion reads back to know
// what to load.
constexpr int ID_ROLE = Qt::UserRole;
// The placeholder child that gives an unread row its expansion arrow.
const QString UNREAD = QStringLiteral("\u2026");

// Columns 4 and 5 hold the items and kamas in both kinds of row, so the figures line up on the
// right.
void set_cells(QTreeWidgetItem* row, const std::array<std::string, FIGHT_COLUMNS>& cells) {
    for (int column = 0; column < FIGHT_COLUMNS; ++column) row->setText(column, qs(cells[column]));
    row->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
    row->setTextAlignment(5, Qt::AlignRight | Qt::AlignVCenter);
}

}  // namespace

std::array<std::string, FIGHT_COLUMNS> fight_row_cells(const storage::FightRow& fight) {
    return {format::date_time(fight.ended_at),        format::fight_type(fight.fight_type),
            format::duration(fight.duration_s),       fight.map_label.value_or(format::dash()),
            format::number(fight.items),              format::kamas(fight.kamas)};
}

// The haul takes the map column and the duration stays blank. Lines of 3 and 2 pieces are joined
// by a dot, and the items cell shows 5, the quantities added up rather than the number of lines.
std::array<std::string, FIGHT_COLUMNS> fighter_row_cells(const storage::FighterRow& fighter, const ItemNames& names) {
    std::string drops;
    std::int64_t items = 0;
    for (const auto& line : fighter.loot) {
        if (!drops.empty()) drops += " \u00b7 ";
        drops += shown_item_name(names, line.item_gid) + " \u00d7" + std::to_string(line.quantity);
        items += line.quantity;
    }
    return {fighter.display_name,
            fighter.level ? i18n::t("common.level_short", {{"level", *fighter.level}}) : std::string(),
            std::string(),
            drops.empty() ? format::dash() : drops,
            format::number(items),
            format::kamas(fighter.kamas)};
}

QTreeWidget* make_fights_tree(QWidget* parent) {
    auto* tree = new QTreeWidget(parent);
    tree->setColumnCount(FIGHT_COLUMNS);
    tree->setHeaderLabels({tx("fights.column_when"), tx("fights.column_type"), tx("fights.column_duration"),
                           tx("fights.column_map"), tx("fights.column_items"), tx("fights.column_kamas")});
    tree->setAlternatingRowColors(true);
    tree->setSortingEnabled(false);
    // Otherwise the kamas column would take the spare width, which is meant for the map and haul
    // texts in column 3.
    tree->header()->setStretchLastSection(false);
    tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree->header()->setSectionResizeMode(3, QHeaderView::Stretch);
    return tree;
}

void fill_fight_rows(QTreeWidgetItem* row, const storage::FightDetail& fight, const ItemNames& names) {
    for (const auto& fighter : fight.fighters) {
        if (fighter.worth_a_line()) set_cells(new QTreeWidgetItem(row), fighter_row_cells(fighter, names));
    }
}

// An id the store does not find leaves the dialog open with an empty tree and no title of its own.
FightDetailDialog::FightDetailDialog(storage::Store& store, std::int64_t fight_id, std::int64_t items,
                                     std::int64_t kamas, QWidget* parent)
    : QDialog(parent), fight_id_(fight_id) {
    auto* layout = new QVBoxLayout(this);
    tree_ = make_fights_tree(this);
    layout->addWidget(tree_);
    resize(theme::DETAIL_WIDTH, theme::DETAIL_HEIGHT);
    const auto fight = store.fight_detail(fight_id);
    if (!fight) return;
    storage::FightRow listed;
    // Copies only the header part the two records share; the sums come from the caller.
    static_cast<storage::FightHeader&>(listed) = *fight;
    listed.items = items;
    listed.kamas = kamas;
    setWindowTitle(tx("find.detail_title", {{"when", format::date_time(fight->ended_at)}}));
    auto* row = new QTreeWidgetItem(tree_);
    set_cells(row, fight_row_cells(listed));
    fill_fight_rows(row, *fight, item_names_of(store, {&*fight}));
    row->setExpanded(true);
}

FightsView::FightsView(storage::Store& store, QWidget* parent) : SessionScreen(store, parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tree_ = make_fights_tree(this);
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* row) { fill(row); });
    layout->addWidget(tree_);
}

void FightsView::rebuild() {
    tree_->clear();
    for (const auto& fight : store_.list_fights(session_, PAGE)) {
        auto* row = new QTreeWidgetItem(tree_);
        set_cells(row, fight_row_cells(fight));
        row->setData(0, ID_ROLE, QVariant::fromValue<qlonglong>(fight.id));
        new QTreeWidgetItem(row, QStringList{UNREAD});
    }
}

void FightsView::fill(QTreeWidgetItem* row) {
    // Expanding fires again after each collapse: only a row still holding its placeholder is read.
    if (row->childCount() != 1 || row->child(0)->text(0) != UNREAD) return;
    const QVariant id = row->data(0, ID_ROLE);
    if (!id.isValid()) return;
    ++details_read_;
    const auto fight = store_.fight_detail(id.toLongLong());
    delete row->takeChild(0);
    // The placeholder is already gone, so a fight not found ends up without children and is not
    // asked for again until the next rebuild.
    if (!fight) return;
    fill_fight_rows(row, *fight, item_names_of(store_, {&*fight}));
}

}  // namespace tallywick::gui
