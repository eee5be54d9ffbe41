/*
 * Builds the screens as plain titled pages: each tab's constructor passes its translation key to
 * one shared helper. Refreshing counts the request and rebuilds at once, and a change of session
 * or a new fight takes that same path.
 */
#include "tallywick/gui/views/screens.h"

#include <QVBoxLayout>

#include "tallywick/gui/iconcache.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::gui {

Screen::Screen(storage::Store& store, QWidget* parent) : QWidget(parent), store_(store) {}

void Screen::refresh() {
    ++refreshes_;
    rebuild();
}

// The filter is stored before the refresh, so a rebuild that reads it sees the new session.
void SessionScreen::set_session(std::optional<std::int64_t> session_id) {
    session_ = session_id;
    refresh();
}

// The layout belongs to the screen passed in. A widget holds one layout, so this is to be called
// once per screen.
void CaptionScreen::caption(QWidget* screen, const char* key) {
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(section_title(qs(i18n::t(key)), screen));
    // Takes the spare height, which keeps the title at the top.
    layout->addStretch(1);
}

LedgerView::LedgerView(storage::Store& store, IconCache& /*icons*/, QWidget* parent) : SessionScreen(store, parent) {
    caption(this, "tab.ledger");
}

PacksView::PacksView(storage::Store& store, QWidget* parent) : Screen(store, parent) { caption(this, "tab.packs"); }

LiveView::LiveView(storage::Store& store, IconCache& /*icons*/, QWidget* parent) : SessionScreen(store, parent) {
    caption(this, "tab.live");
}

void LiveView::note_new_fight(const storage::FightDetail& /*fight*/) { refresh(); }

FightsView::FightsView(storage::Store& store, QWidget* parent) : SessionScreen(store, parent) {
    caption(this, "tab.fights");
}

TotalsView::TotalsView(storage::Store& store, IconCache& /*icons*/, QWidget* parent) : SessionScreen(store, parent) {
    caption(this, "tab.totals");
}

PendingView::PendingView(storage::Store& store, QWidget* parent) : Screen(store, parent) {
    caption(this, "tab.pending");
}

}  // namespace tallywick::gui
