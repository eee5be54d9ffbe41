/*
 * Merges the lasting conditions and the one passing message into a single notice widget. Each
 * change updates the stored entries and then calls render(), which builds the text and buttons
 * anew from them. shown_ holds the text last drawn and lets render() skip repeated work; emptying
 * it forces the next redraw.
 */
#include "tallywick/gui/notices.h"

#include <QPushButton>

#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

NoticeBoard::NoticeBoard(Notice* widget, QObject* parent) : QObject(parent), widget_(widget) {
    expiry_.setSingleShot(true);
    connect(&expiry_, &QTimer::timeout, this, [this] {
        passing_.reset();
        render();
    });
    // Nothing is stored yet, so this first render hides the widget.
    render();
}

void NoticeBoard::set(NoticeCondition condition, const QString& text, std::optional<NoticeAction> action) {
    auto& entry = conditions_[condition];
    // Actions are compared by label only, since two std::function objects cannot be compared.
    const bool same_action = entry.action.has_value() == action.has_value() &&
                             (!action || entry.action->label == action->label);
    entry.text = text;
    entry.action = std::move(action);
    if (!same_action) shown_.clear();  // the buttons are made again
    render();
}

void NoticeBoard::clear(NoticeCondition condition) {
    if (conditions_.erase(condition) > 0) {
        shown_.clear();
        render();
    }
}

QString NoticeBoard::text_of(NoticeCondition condition) const {
    const auto found = conditions_.find(condition);
    return found == conditions_.end() ? QString() : found->second.text;
}

void NoticeBoard::pass(const QString& text, std::optional<NoticeAction> action, int ms) {
    passing_ = Entry{text, std::move(action)};
    // Emptied so that a repeated text with a different action still gets its new button.
    shown_.clear();
    // Starting a running timer restarts it, so a new message gets its full time and not the rest
    // of the previous one's.
    expiry_.start(ms);
    render();
}

std::optional<QString> NoticeBoard::passing() const {
    if (!passing_) return std::nullopt;
    return passing_->text;
}

void NoticeBoard::render() {
    QStringList lines;
    std::vector<const Entry*> entries;
    // The map is ordered by the enum's values, so reordering NoticeCondition reorders the lines on
    // screen.
    for (const auto& [condition, entry] : conditions_) entries.push_back(&entry);
    if (passing_) entries.push_back(&*passing_);
    for (const Entry* entry : entries) lines << entry->text.toHtmlEscaped();
    // An empty text is let through the check below, so that removing the last entry reaches the
    // hide() branch.
    const QString text = lines.join(QStringLiteral("<br>"));
    // The poll sets the same conditions every two seconds: the widget is touched only on a change.
    if (text == shown_ && !text.isEmpty()) return;
    shown_ = text;
    // Deleted later, not now: a button's own action may change the board and so lead here while
    // that button is still handling its click.
    for (QPushButton* button : buttons_) button->deleteLater();
    buttons_.clear();
    if (entries.empty()) {
        widget_->hide();
        return;
    }
    widget_->set_text(text);
    // A passing message on its own uses the ordinary look; a single condition turns the whole
    // notice into an error.
    widget_->set_error(!conditions_.empty());
    for (const Entry* entry : entries) {
        if (!entry->action) continue;
        auto* button = new QPushButton(entry->action->label, widget_);
        // The button holds its own copy of the action, so the entry may be replaced or erased
        // while the action runs.
        connect(button, &QPushButton::clicked, this, [run = entry->action->run] {
            if (run) run();
        });
        widget_->add_action(button);
        buttons_.push_back(button);
    }
    widget_->show();
}

}  // namespace tallywick::gui
