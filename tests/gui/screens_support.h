// Helpers of the screen tests: fights stated in a line, fights arriving as from the capture thread,
// and the screens' own parts.
#pragma once

#include <QApplication>
#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui_support.h"
#include "sample_fights.h"
#include "tallywick/gui/iconcache.h"
#include "tallywick/gui/views/screens.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::test {

inline QString tq(std::string_view key, i18n::Fields fields = {}) { return gui::qs(i18n::t(key, fields)); }

// One player's part in a fight: the name and what they looted.
struct Haul {
    std::string name;
    std::vector<recognition::LootLine> loot = {};
    std::string outcome = "RESULT_VICTORY";
};

// A fight of these players and a monster that dropped nothing.
inline recognition::FightRecord fight_of(double ended_at, const std::vector<Haul>& hauls) {
    std::vector<recognition::FighterResult> fighters;
    std::int64_t id = 5300000001;
    for (const auto& haul : hauls) {
        auto fighter = player(id++, haul.name, 50, 10, haul.loot);
        fighter.outcome = recognition::outcome_from_string(haul.outcome);
        fighters.push_back(std::move(fighter));
    }
    fighters.push_back(monster(-1));
    return fight(ended_at, std::move(fighters));
}

class ScreenTest : public WindowTest {
protected:
    std::filesystem::path icons_dir() const { return dir_.path() / "icons"; }

    std::int64_t store_fight(double ended_at, const std::vector<Haul>& hauls,
                             std::optional<std::int64_t> session = std::nullopt) {
        auto id = store_->add_fight(fight_of(ended_at, hauls), session);
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

    // The fight reaches the window the way capture delivers it: stored and published on another
    // thread, the window's reaction queued to this one.
    void arrive(double ended_at, const std::vector<Haul>& hauls) {
        std::thread capture([&] { service_->ingest(fight_of(ended_at, hauls)); });
        capture.join();
    }

    void show_tab(QWidget* screen) {
        window_->tabs()->setCurrentWidget(screen);
        QApplication::processEvents();
    }

    // The ledger's panel of this client; null when the ledger shows none.
    gui::ClientPanel* panel(const std::string& name) {
        for (auto* p : window_->ledger_view()->panels()) {
            if (p->client().name == name) return p;
        }
        return nullptr;
    }
};

// The popup menu open now, if any.
inline QMenu* open_menu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

// A right click on the row, delivered as the platform delivers it.
inline void context_click(QTreeWidget* tree, QTreeWidgetItem* row) {
    const QPoint pos = tree->visualItemRect(row).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, tree->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(tree->viewport(), &event);
}

// A double click on the row: a press makes it the pressed row first, as a real double click does.
inline void double_click(QTreeWidget* tree, QTreeWidgetItem* row) {
    const QPoint pos = tree->visualItemRect(row).center();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, pos);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, pos);
}

// The first top-level row whose first column reads `text`.
inline QTreeWidgetItem* row_named(QTreeWidget* tree, const QString& text) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->text(0) == text) return tree->topLevelItem(i);
    }
    return nullptr;
}

}  // namespace tallywick::test
