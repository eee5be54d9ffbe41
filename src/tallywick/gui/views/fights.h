// The fight history: one row per fight, newest first, each expandable to one row per fighter with
// their haul. A fight's fighters are read only when its row is first expanded.
//
// The same fight row and fighter rows make the detail of one fight wherever else a fight is opened
// (FightDetailDialog: the results of a search).
#pragma once

#include <QDialog>
#include <array>
#include <cstdint>
#include <string>

#include "tallywick/gui/views/live.h"
#include "tallywick/gui/views/screen.h"
#include "tallywick/storage/records.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace tallywick::gui {

inline constexpr int PAGE = 200;
inline constexpr int FIGHT_COLUMNS = 6;

// The texts of a fight row and of a fighter row, column by column.
std::array<std::string, FIGHT_COLUMNS> fight_row_cells(const storage::FightRow& fight);
std::array<std::string, FIGHT_COLUMNS> fighter_row_cells(const storage::FighterRow& fighter, const ItemNames& names);

// The history's tree: its columns, headings and sizing.
QTreeWidget* make_fights_tree(QWidget* parent);
// Puts the fight's cells on `row` and its fighters below it, one row per fighter worth a line.
void fill_fight_rows(QTreeWidgetItem* row, const storage::FightDetail& fight, const ItemNames& names);

// One fight in the history's own rows, expanded: the fight's row and each fighter's haul. `items` and
// `kamas` are the fight's sums as its listing gives them.
class FightDetailDialog : public QDialog {
    Q_OBJECT
public:
    FightDetailDialog(storage::Store& store, std::int64_t fight_id, std::int64_t items, std::int64_t kamas,
                      QWidget* parent = nullptr);

    std::int64_t fight_id() const { return fight_id_; }
    QTreeWidget* tree() const { return tree_; }

private:
    std::int64_t fight_id_ = 0;
    QTreeWidget* tree_ = nullptr;
};

class FightsView : public SessionScreen {
    Q_OBJECT
public:
    explicit FightsView(storage::Store& store, QWidget* parent = nullptr);

    QTreeWidget* tree() const { return tree_; }
    // How many fight details the screen has read (they are read on expansion only).
    int details_read() const { return details_read_; }

protected:
    void rebuild() override;

private:
    void fill(QTreeWidgetItem* row);

    QTreeWidget* tree_ = nullptr;
    int details_read_ = 0;
};

}  // namespace tallywick::gui
