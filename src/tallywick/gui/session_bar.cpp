/*
 * Builds the row for picking a session and turns clicks into signals, leaving the work itself to
 * whoever listens. The picker is the only store of the selection: each item carries its session's
 * id as data, and session_id() reads it back. A pick by the user updates the delete button and
 * then emits session_changed; show_sessions() refills the list without emitting it.
 */
#include "tallywick/gui/session_bar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

#include "tallywick/gui/flow.h"
#include "tallywick/gui/format.h"

namespace tallywick::gui {

SessionBar::SessionBar(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The picker and the session buttons wrap onto a second line rather than push the exports out.
    auto* left = new QWidget(this);
    auto* wrapping = new FlowLayout(left, 8, 6);
    picker_ = new QComboBox(this);
    picker_->setMinimumWidth(280);
    wrapping->addWidget(picker_);
    auto* add_button = new QPushButton(tx("session.new"), this);
    auto* rename_button = new QPushButton(tx("session.rename"), this);
    delete_button_ = new QPushButton(tx("session.delete"), this);
    connect(add_button, &QPushButton::clicked, this, &SessionBar::new_requested);
    connect(rename_button, &QPushButton::clicked, this, &SessionBar::rename_requested);
    connect(delete_button_, &QPushButton::clicked, this, &SessionBar::delete_requested);
    wrapping->addWidget(add_button);
    wrapping->addWidget(rename_button);
    wrapping->addWidget(delete_button_);
    // The stretch of 1 gives spare width to the left part, while the export buttons keep their own
    // size.
    row->addWidget(left, 1);
    auto* ledger_button = new QPushButton(tx("session.export_ledger"), this);
    ledger_button->setObjectName("primary");
    auto* totals_button = new QPushButton(tx("session.export_totals"), this);
    connect(ledger_button, &QPushButton::clicked, this, &SessionBar::export_ledger_requested);
    connect(totals_button, &QPushButton::clicked, this, &SessionBar::export_totals_requested);
    row->addWidget(ledger_button);
    row->addWidget(totals_button);
    // Connected last, when both the picker and the delete button that update_buttons() relies on
    // exist. The button is updated before the signal, so listeners find it already matching the
    // new selection.
    connect(picker_, &QComboBox::currentIndexChanged, this, [this] {
        update_buttons();
        Q_EMIT session_changed();
    });
}

void SessionBar::show_sessions(const std::vector<storage::SessionRow>& sessions, std::optional<std::int64_t> select) {
    // Clearing, filling and selecting each can change the current index; unblocked, listeners
    // would hear of selections that exist only halfway through the refill.
    const QSignalBlocker block(picker_);
    picker_->clear();
    // An invalid QVariant marks the "all sessions" row, which session_id() turns into nullopt.
    picker_->addItem(tx("session.all"), QVariant());
    const QString suffix = tx("session.active_suffix");
    for (const auto& session : sessions) {
        // Only the bracket part goes through arg(), so a "%1" inside a session name stays as it
        // is. A session "Monday" with 12 fights reads "Monday (12)".
        QString text = qs(session.name) + QStringLiteral(" (%1)").arg(session.fights);
        if (session.active) text += suffix;
        picker_->addItem(text, QVariant::fromValue<qlonglong>(session.id));
    }
    int index = 0;
    if (select) {
        // The id is wrapped in the same type as when it was stored, so the two compare equal.
        // findData() gives -1 for an id no longer listed, and row 0, all sessions, stays chosen.
        const int found = picker_->findData(QVariant::fromValue<qlonglong>(*select));
        if (found >= 0) index = found;
    }
    picker_->setCurrentIndex(index);
    // Called by hand because the blocker also silences the picker's own handler.
    update_buttons();
}

std::optional<std::int64_t> SessionBar::session_id() const {
    const QVariant data = picker_->currentData();
    if (!data.isValid()) return std::nullopt;
    return data.toLongLong();
}

void SessionBar::update_buttons() {
    const bool one = session_id().has_value();
    delete_button_->setEnabled(one);
    delete_button_->setToolTip(one ? QString() : tx("session.delete_tip"));
}

}  // namespace tallywick::gui
