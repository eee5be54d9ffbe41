// The six screens of the main window, in tab order. Each rebuilds itself from the store on refresh();
// the ledger, live, history and totals screens also follow the window's session filter.
#pragma once

#include <QWidget>
#include <cstdint>
#include <optional>

#include "tallywick/storage/records.h"
#include "tallywick/storage/store.h"

namespace tallywick::gui {

class IconCache;

class Screen : public QWidget {
    Q_OBJECT
public:
    Screen(storage::Store& store, QWidget* parent = nullptr);
    // Rebuilds the screen from the store.
    void refresh();
    // How many times the screen was rebuilt (the window's reactions are checked by it).
    int refreshes() const { return refreshes_; }

protected:
    virtual void rebuild() = 0;
    storage::Store& store_;

private:
    int refreshes_ = 0;
};

// A screen filtered by session: no id means every session.
class SessionScreen : public Screen {
    Q_OBJECT
public:
    using Screen::Screen;
    void set_session(std::optional<std::int64_t> session_id);
    std::optional<std::int64_t> session() const { return session_; }

protected:
    std::optional<std::int64_t> session_;
};

// Placeholder body shared by the screens until each gets its own: its caption.
class CaptionScreen {
protected:
    static void caption(QWidget* screen, const char* key);
};

class LedgerView : public SessionScreen, CaptionScreen {
    Q_OBJECT
public:
    LedgerView(storage::Store& store, IconCache& icons, QWidget* parent = nullptr);
Q_SIGNALS:
    void roles_requested();
    void changed();

protected:
    void rebuild() override {}
};

class PacksView : public Screen, CaptionScreen {
    Q_OBJECT
public:
    explicit PacksView(storage::Store& store, QWidget* parent = nullptr);
Q_SIGNALS:
    void roles_requested();
    void changed();

protected:
    void rebuild() override {}
};

class LiveView : public SessionScreen, CaptionScreen {
    Q_OBJECT
public:
    LiveView(storage::Store& store, IconCache& icons, QWidget* parent = nullptr);
    // Marks the fight as arrived while watching and rebuilds the feed.
    void note_new_fight(const storage::FightDetail& fight);

protected:
    void rebuild() override {}
};

class FightsView : public SessionScreen, CaptionScreen {
    Q_OBJECT
public:
    explicit FightsView(storage::Store& store, QWidget* parent = nullptr);

protected:
    void rebuild() override {}
};

class TotalsView : public SessionScreen, CaptionScreen {
    Q_OBJECT
public:
    TotalsView(storage::Store& store, IconCache& icons, QWidget* parent = nullptr);

protected:
    void rebuild() override {}
};

class PendingView : public Screen, CaptionScreen {
    Q_OBJECT
public:
    explicit PendingView(storage::Store& store, QWidget* parent = nullptr);
Q_SIGNALS:
    void changed();

protected:
    void rebuild() override {}
};

}  // namespace tallywick::gui
