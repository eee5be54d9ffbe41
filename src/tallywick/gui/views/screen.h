// What every screen of the window shares: it rebuilds itself from the store on refresh(), and an edit
// made on the screen asks for a rebuild that runs on the next turn of the event loop.
#pragma once

#include <QLayout>
#include <QScrollArea>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QPushButton;
class QVBoxLayout;

#include "tallywick/gui/format.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/storage/store.h"

namespace tallywick::gui {

// Names as the banners list them: "a, b, c".
std::string join_names(const std::vector<std::string>& names);

class Notice;
class UndoActions;

inline constexpr int FIX_ROLES_WIDTH = 130;

// The banner's "fix roles" button, added to the notice; the caller connects it.
QPushButton* add_fix_roles_button(Notice* notice);

// A frameless scroll area over a list of cards (ledger panels, fight cards). Either built anew on
// every refresh: start() gives the new list, finish() shows it and deletes the old one with its cards;
// or kept: show() lays out the cards given, in order, and deletes those it showed before and no longer
// is given.
class CardList : public QScrollArea {
public:
    CardList(int spacing, QWidget* parent);
    ~CardList() override;
    QVBoxLayout* start();
    void finish();
    void show(const std::vector<QWidget*>& cards);
    // The widget that holds the cards show() lays out (made when there is none yet): the parent to
    // give new cards.
    QWidget* content();
    // The cards of the list shown, in order.
    template <class T>
    std::vector<T*> cards() const {
        std::vector<T*> out;
        if (widget() == nullptr || widget()->layout() == nullptr) return out;
        const QLayout* list = widget()->layout();
        for (int i = 0; i < list->count(); ++i) {
            if (auto* card = qobject_cast<T*>(list->itemAt(i)->widget())) out.push_back(card);
        }
        return out;
    }

private:
    int spacing_;
    QWidget* next_ = nullptr;
};

class Screen : public QWidget {
    Q_OBJECT
public:
    explicit Screen(storage::Store& store, QWidget* parent = nullptr);
    // Rebuilds the screen from the store. A screen on a tab the user is not looking at only takes
    // note and rebuilds when it is shown: a new fight then costs the rebuild of one screen, not six.
    void refresh();
    // How many times the screen was asked to rebuild (the window's reactions are checked by it).
    int refreshes() const { return refreshes_; }
    // How many times it was rebuilt.
    int rebuilds() const { return rebuilds_; }
    // Asked to rebuild while out of sight, and not rebuilt since.
    bool stale() const { return stale_; }
    // The one-click actions that change what is billed go through `undo` (none: written as they are).
    void set_undo(UndoActions* undo) { undo_ = undo; }

protected:
    void showEvent(QShowEvent* event) override;
    virtual void rebuild() = 0;
    // An edit wants the screen rebuilt. A rebuild destroys the rows and panels, including the one whose
    // signal is being delivered, so it never runs inside that signal: it runs from a zero-delay timer,
    // once for every burst of edits made in one turn of the event loop, and is followed by
    // rebuilt_after_edit().
    void schedule_rebuild();
    // The screens that announce their own edits emit changed() from here.
    virtual void rebuilt_after_edit() {}

    storage::Store& store_;
    UndoActions* undo_ = nullptr;

private:
    int refreshes_ = 0;
    int rebuilds_ = 0;
    bool rebuild_pending_ = false;
    bool stale_ = false;
};

// A screen filtered by session: no id means every session.
class SessionScreen : public Screen {
    Q_OBJECT
public:
    using Screen::Screen;
    // Sets the filter and rebuilds.
    virtual void set_session(std::optional<std::int64_t> session_id);
    std::optional<std::int64_t> session() const { return session_; }

protected:
    std::optional<std::int64_t> session_;
};

}  // namespace tallywick::gui
