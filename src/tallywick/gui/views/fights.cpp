#include "tallywick/gui/views/fights.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "tallywick/gui/format.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

namespace {

constexpr int ID_ROLE = Qt::UserRole;
// The placeholder child that gives an unread row its expansion arrow.
const QString UNREAD = QStringLiteral("\u2026");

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

FightsView::FightsView(storage::Store& store, QWidget* parent) : SessionScreen(store, parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(FIGHT_COLUMNS);
    tree_->setHeaderLabels({tx("fights.column_when"), tx("fights.column_type"), tx("fights.column_duration"),
                            tx("fights.column_map"), tx("fights.column_items"), tx("fights.column_kamas")});
    tree_->setAlternatingRowColors(true);
    tree_->setSortingEnabled(false);
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree_->header()->setSectionResizeMode(3, QHeaderView::Stretch);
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
    if (row->childCount() != 1 || row->child(0)->text(0) != UNREAD) return;
    const QVariant id = row->data(0, ID_ROLE);
    if (!id.isValid()) return;
    ++details_read_;
    const auto fight = store_.fight_detail(id.toLongLong());
    delete row->takeChild(0);
    if (!fight) return;
    const auto names = item_names_of(store_, {&*fight});
    for (const auto& fighter : fight->fighters) {
        if (fighter.worth_a_line()) set_cells(new QTreeWidgetItem(row), fighter_row_cells(fighter, names));
    }
}

}  // namespace tallywick::gui
