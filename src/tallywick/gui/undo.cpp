/*
 * Runs a store write while the store records the rows it changes, then keeps a non-empty record as
 * a command on the undo stack. Undo and redo share put_back, which hands the record to the store
 * with a direction, posts a notice and emits changed(). If the store throws, the command marks
 * itself obsolete and the notice gives the reason instead.
 */
#include "tallywick/gui/undo.h"

#include <QUndoCommand>

#include "tallywick/common/log.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/notices.h"

namespace tallywick::gui {

class ChangeCommand : public QUndoCommand {
public:
    ChangeCommand(UndoActions& owner, storage::Change change, const QString& label)
        : QUndoCommand(label), owner_(owner), change_(std::move(change)) {}

    void undo() override { put_back(true); }
    void redo() override {
        // Pushed once the action has run: the first redo is the action itself.
        if (first_) {
            first_ = false;
            return;
        }
        put_back(false);
    }

private:
    void put_back(bool undo) {
        try {
            owner_.store_.put_back(change_, undo);
        } catch (const storage::ChangedSince&) {
            // QUndoStack deletes an obsolete command once its undo() or redo() returns, so a
            // refused change cannot be tried again.
            setObsolete(true);
            owner_.refused(text(), tx("undo.changed_since"));
            return;
        } catch (const std::exception& e) {
            log::of<"gui.undo">()->error("could not put back \"{}\": {}", text().toStdString(), e.what());
            setObsolete(true);
            owner_.refused(text(), qs(e.what()));
            return;
        }
        owner_.notices_.pass(tx(undo ? "undo.undone" : "undo.redone", {{"what", text().toStdString()}}));
        Q_EMIT owner_.changed();
    }

    // Outlives the command: the stack that owns the commands is a member of this object.
    UndoActions& owner_;
    const storage::Change change_;
    bool first_ = true;
};

UndoActions::UndoActions(storage::Store& store, NoticeBoard& notices, QObject* parent)
    : QObject(parent), store_(store), notices_(notices), stack_(this) {}

void UndoActions::run(const QString& label, std::vector<storage::RowScope> scope, const std::function<void()>& action) {
    storage::Change change = store_.record_change(std::move(scope), action);
    if (change.empty()) return;  // nothing to take back
    // The stack owns the command from here, and pushing discards any undone commands still waiting
    // for a redo.
    stack_.push(new ChangeCommand(*this, std::move(change), label));
    notices_.pass(label, NoticeAction{tx("undo.action"), [this] { stack_.undo(); }}, UNDO_OFFER_MS);
}

void UndoActions::refused(const QString& label, const QString& why) {
    notices_.pass(tx("undo.refused", {{"what", label.toStdString()}, {"why", why.toStdString()}}));
}

void run_undoable(UndoActions* undo, const QString& label, std::vector<storage::RowScope> scope,
                  const std::function<void()>& action) {
    if (undo != nullptr) {
        undo->run(label, std::move(scope), action);
    } else {
        // The write still happens, but nothing is recorded and no notice is posted.
        action();
    }
}

}  // namespace tallywick::gui
