#include "tallywick/gui/views/screen.h"

#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <unordered_set>

#include "tallywick/gui/widgets.h"

namespace tallywick::gui {


std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

QPushButton* add_fix_roles_button(Notice* notice) {
    auto* button = new QPushButton(tx("ledger.fix_roles"), notice);
    button->setObjectName("primary");
    button->setFixedWidth(FIX_ROLES_WIDTH);
    notice->add_action(button);
    return button;
}

CardList::CardList(int spacing, QWidget* parent) : QScrollArea(parent), spacing_(spacing) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
}

CardList::~CardList() { delete next_; }

QVBoxLayout* CardList::start() {
    delete next_;
    next_ = new QWidget();
    auto* list = new QVBoxLayout(next_);
    list->setContentsMargins(0, 0, 8, 0);  // room for the scroll bar
    list->setSpacing(spacing_);
    return list;
}

void CardList::finish() {
    static_cast<QVBoxLayout*>(next_->layout())->addStretch(1);
    setWidget(next_);  // deletes the previous list
    next_ = nullptr;
}

QWidget* CardList::content() {
    QWidget* content = widget();
    if (content == nullptr || content->layout() == nullptr) {
        content = new QWidget();
        auto* list = new QVBoxLayout(content);
        list->setContentsMargins(0, 0, 8, 0);  // room for the scroll bar
        list->setSpacing(spacing_);
        setWidget(content);  // deletes a list built by start() and finish()
    }
    return content;
}

void CardList::show(const std::vector<QWidget*>& cards) {
    auto* list = static_cast<QVBoxLayout*>(content()->layout());
    const std::unordered_set<QWidget*> kept(cards.begin(), cards.end());
    std::vector<QWidget*> gone;
    while (QLayoutItem* item = list->takeAt(0)) {
        if (QWidget* card = item->widget(); card != nullptr && kept.count(card) == 0) gone.push_back(card);
        delete item;
    }
    for (QWidget* card : cards) list->addWidget(card);
    list->addStretch(1);
    // After the new cards are in: deleting a card that has focus moves it, and it should land on a card
    // still shown.
    for (QWidget* card : gone) delete card;
}

Screen::Screen(storage::Store& store, QWidget* parent) : QWidget(parent), store_(store) {}

void Screen::refresh() {
    ++refreshes_;
    // Out of sight: another tab is current, in a window on screen or about to be shown (the window
    // builds only the screen it opens on). A screen on its own (no parent) is always rebuilt.
    if (parentWidget() != nullptr && !isVisibleTo(window())) {
        stale_ = true;
        return;
    }
    stale_ = false;
    ++rebuilds_;
    rebuild();
}

void Screen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!stale_) return;
    // From the event loop: the window refreshes the tab that became current right after showing it,
    // and then there is nothing left to do here.
    QTimer::singleShot(0, this, [this] {
        if (stale_ && isVisible()) refresh();
    });
}

void Screen::schedule_rebuild() {
    if (rebuild_pending_) return;
    rebuild_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        rebuild_pending_ = false;
        refresh();
        rebuilt_after_edit();
    });
}

void SessionScreen::set_session(std::optional<std::int64_t> session_id) {
    session_ = session_id;
    refresh();
}

}  // namespace tallywick::gui
