// The fight history: one row per fight, newest first, each expandable to one row per fighter with
// their haul. A fight's fighters are read only when its row is first expanded.
#pragma once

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
