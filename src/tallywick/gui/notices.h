// What the window's red notice says: lasting conditions and passing messages.
//
// A condition lasts until whoever set it clears it (capture that could not start, fights waiting for
// the database, a database file gone, fights no file could take, a log that cannot be written, a
// settings file that could not be read, a screen that failed to refresh); the status poll sets and
// clears only its own, so a condition set once at start-up is never wiped by the next poll. A passing
// message (a confirmation, an offer to undo) shows below the conditions until it expires or the next
// one replaces it. Each entry has its text and, optionally, one action shown as a button beside it.
//
// Texts are plain: they are escaped here, since most carry outside text (paths, library messages).
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QPushButton;

namespace tallywick::gui {

class Notice;

// In the order they are shown.
enum class NoticeCondition {
    database_gone,
    fights_unkept,
    storage_waiting,
    journal_fallback,
    capture_failed,
    screen_failed,
    log_unwritable,
    settings_unreadable,
};

struct NoticeAction {
    QString label;
    std::function<void()> run;
};

inline constexpr int PASSING_NOTICE_MS = 8000;

class NoticeBoard : public QObject {
    Q_OBJECT
public:
    // The board drives `widget` (shown only while it has something to say).
    explicit NoticeBoard(Notice* widget, QObject* parent = nullptr);

    void set(NoticeCondition condition, const QString& text, std::optional<NoticeAction> action = std::nullopt);
    void clear(NoticeCondition condition);
    bool has(NoticeCondition condition) const { return conditions_.contains(condition); }
    QString text_of(NoticeCondition condition) const;
    // Shows `text` for `ms`, replacing the passing message before it.
    void pass(const QString& text, std::optional<NoticeAction> action = std::nullopt, int ms = PASSING_NOTICE_MS);
    std::optional<QString> passing() const;
    // The action buttons now shown, for tests.
    const std::vector<QPushButton*>& buttons() const { return buttons_; }

private:
    struct Entry {
        QString text;
        std::optional<NoticeAction> action;
    };
    void render();

    Notice* widget_;
    std::map<NoticeCondition, Entry> conditions_;
    std::optional<Entry> passing_;
    QTimer expiry_;
    QString shown_;
    std::vector<QPushButton*> buttons_;
};

}  // namespace tallywick::gui
