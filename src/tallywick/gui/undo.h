// Taking back the window's one-click actions that change what is billed: ticking a client paid,
// leaving an item to the clients, marking pending debts paid, resetting a pack, deleting a pack
// movement, deleting a session.
//
// Each action runs through UndoActions, which records the rows it changed (storage/undo.h), keeps it on
// the window's one QUndoStack and offers "Undo" in the notice for a few seconds; Ctrl+Z takes back the
// latest when no text field has the focus (a text field keeps its own undo). An undo that finds its
// rows changed since (capture and other programs write too) refuses and says so, and the action leaves
// the stack.
#pragma once

#include <QObject>
#include <QString>
#include <QUndoStack>
#include <functional>
#include <vector>

#include "tallywick/storage/store.h"

namespace tallywick::gui {

class NoticeBoard;

// How long the notice offers to take an action back.
inline constexpr int UNDO_OFFER_MS = 6000;

class UndoActions : public QObject {
    Q_OBJECT
public:
    UndoActions(storage::Store& store, NoticeBoard& notices, QObject* parent = nullptr);

    QUndoStack& stack() { return stack_; }
    // Runs `action` (a write to the store) recording the rows of `scope`, keeps it on the stack and
    // offers to take it back; `label` says what was done ("Alice marked paid"). The action's errors
    // pass through, and nothing is kept then.
    void run(const QString& label, std::vector<storage::RowScope> scope, const std::function<void()>& action);

Q_SIGNALS:
    // After an undo or a redo: the screens read the store again.
    void changed();

private:
    friend class ChangeCommand;
    // An undo or redo that could not be done: said in the notice.
    void refused(const QString& label, const QString& why);

    storage::Store& store_;
    NoticeBoard& notices_;
    QUndoStack stack_;
};

// Runs the action through `undo` when there is one, else as it is (a screen on its own, in a test).
void run_undoable(UndoActions* undo, const QString& label, std::vector<storage::RowScope> scope,
                  const std::function<void()>& action);

}  // namespace tallywick::gui
