/*
 * Shows what each client has paid for and used in fights, and lets the user record a sale, reset a
 * client or delete a single movement. The tree has one row per client with its movements as
 * children, and each row carries a key in its item data. Selection and buttons work from that key
 * and not from row pointers, because a rebuild destroys all the rows and makes new ones. An action
 * writes to the store and then schedules a rebuild, so the tree is never edited in place. Resets
 * and deletions go through run_undoable(), a sale does not.
 */
#include "tallywick/gui/views/packs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <set>

#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/undo.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

namespace {

// Both roles are set on column 0 of a row and read back by key_of(): the first holds the row's
// kind, the second the client's name or the movement's id, depending on that kind.
constexpr int KIND_ROLE = Qt::UserRole;
constexpr int VALUE_ROLE = Qt::UserRole + 1;
// Fits in a 32-bit int, whose largest value is 2147483647.
constexpr int MAX_KAMAS = 2000000000;
// The space a line edit keeps on each side of its text inside its frame (Qt's own, not adjustable).
constexpr int LINE_EDIT_MARGIN_PX = 2;

}  // namespace

// The cells follow the order of the tree's header labels, so a column added or moved here has to
// change there too, and in the column numbers rebuild() uses. The status text's key is built from
// to_string(), so a new status needs its own translation.
std::array<std::string, PACK_COLUMNS> pack_client_cells(const storage::ClientPackRecord& client) {
    const std::string status = i18n::t("packs.status_" + std::string(to_string(client.status)));
    // Dashes rather than zeros, so a client who is not tracked does not look like one with no
    // fights left.
    if (!client.tracked) {
        const std::string dash = format::dash();
        return {client.name, dash, dash, dash, dash, dash, status};
    }
    return {client.name,
            format::number(client.fights_paid),
            format::number(client.fights_used),
            format::number(client.remaining),
            format::kamas(client.kamas_paid),
            format::date_time(client.since),
            status};
}

// A movement borrows the client's columns: its kind stands under the client's name, its note under
// the status. Used and remaining are dashes for both kinds, and a reset has no fights or kamas to
// show either. The date comes from bought_at in both cases.
std::array<std::string, PACK_COLUMNS> pack_movement_cells(const storage::PackMovement& movement) {
    const bool purchase = movement.kind == storage::PackMovementKind::purchase;
    const std::string dash = format::dash();
    return {i18n::t(purchase ? "packs.movement_purchase" : "packs.movement_reset"),
            purchase ? format::number(movement.fights_paid) : dash,
            dash,
            dash,
            purchase ? format::kamas(movement.kamas_paid) : dash,
            format::date_time(movement.bought_at),
            movement.note.value_or("")};
}

// No value means the row keeps its normal text colour.
std::optional<const char*> pack_status_colour(storage::PackStatus status) {
    switch (status) {
        case storage::PackStatus::over: return theme::BAD;
        case storage::PackStatus::last: return theme::ACCENT;
        case storage::PackStatus::ok: return theme::GOOD;
        case storage::PackStatus::none: return std::nullopt;
    }
    // Reached only by a value that matches no case. The switch has no default, so compilers can
    // warn when a new status is not handled.
    return std::nullopt;
}

// Gives one notice at most, the most pressing first: unknown roles, then clients who are over,
// then those on their last. With one client over and two on their last, only the first is named.
PacksNotice packs_notice(const storage::PacksRecord& packs) {
    if (!packs.roles_known) return {true, false, true, i18n::t("packs.no_roles")};
    const std::vector<std::string> over = packs.names_with(storage::PackStatus::over);
    const std::vector<std::string> last = packs.names_with(storage::PackStatus::last);
    if (!over.empty()) return {true, true, false, i18n::t("packs.alert_over", {{"names", join_names(over)}})};
    if (!last.empty()) return {true, false, false, i18n::t("packs.alert_last", {{"names", join_names(last)}})};
    return {};
}

// ---------------------------------------------------------------- the sale dialog

PackDialog::PackDialog(const std::vector<std::string>& names, const std::optional<std::string>& preselect,
                       QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tx("packs.new"));
    setMinimumWidth(430);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    auto* explanation = muted(tx("packs.explanation"), this);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto* form = new QFormLayout();
    form->setSpacing(10);
    client_ = new QComboBox(this);
    // The name is stored as the item's data as well as its text: the preselection searches the
    // data and result_pack() reads it.
    for (const auto& name : names) client_->addItem(qs(name), qs(name));
    // findData() gives -1 for a name that is not in the list, which would leave the box blank. The
    // maximum turns that into 0, the first client.
    if (preselect) client_->setCurrentIndex(std::max(0, client_->findData(qs(*preselect))));
    form->addRow(tx("packs.column_client"), client_);
    fights_ = new QSpinBox(this);
    // A sale covers at least one fight, while the price below may be 0.
    fights_->setRange(1, 999);
    fights_->setValue(5);
    form->addRow(tx("packs.field_fights"), fights_);
    kamas_ = new AmountSpinBox(this);
    kamas_->setRange(0, MAX_KAMAS);
    kamas_->setSingleStep(100000);
    form->addRow(tx("packs.field_kamas"), kamas_);
    note_ = new QLineEdit(this);
    note_->setPlaceholderText(tx("packs.field_note_hint"));
    // The hint is an example, read only if whole: the field is made wide enough for it in every
    // language (the Spanish one is the longest), and the dialog grows with it.
    note_->ensurePolished();
    // Measuring starts only after the polish above, which applies the style sheet's font. The
    // option describes the field to the style, which needs it to add its own frame to the text's
    // size.
    QStyleOptionFrame frame;
    frame.initFrom(note_);
    // initFrom() copied the size the field has before any layout, which says nothing about the
    // final one.
    frame.rect = QRect();
    frame.lineWidth = note_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, note_);
    const QMargins text = note_->textMargins();
    // The room the text itself needs: a hint 300 px wide, with no text margins set, gives 300 + 2
    // * 2 = 304 px before the frame is added.
    const QSize hint(note_->fontMetrics().horizontalAdvance(note_->placeholderText()) + 2 * LINE_EDIT_MARGIN_PX +
                         text.left() + text.right(),
                     note_->fontMetrics().height());
    // Only the width is used, the height stays the field's own choice.
    note_->setMinimumWidth(note_->style()->sizeFromContents(QStyle::CT_LineEdit, &frame, hint, note_).width());
    form->addRow(tx("packs.field_note"), note_);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(tx("common.save"));
    buttons->button(QDialogButtonBox::Cancel)->setText(tx("common.cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Meant to be read after exec() has returned Accepted, while the dialog still exists.
PackSale PackDialog::result_pack() const {
    PackSale sale;
    sale.name = client_->currentData().toString().toStdString();
    sale.fights = fights_->value();
    sale.kamas = kamas_->value();
    // A note made only of spaces counts as none, and the sale's note then stays unset.
    const QString note = note_->text().trimmed();
    if (!note.isEmpty()) sale.note = note.toStdString();
    return sale;
}

// ---------------------------------------------------------------- the screen

PacksView::PacksView(storage::Store& store, QWidget* parent) : Screen(store, parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    notice_ = new Notice(QString(), false, this);
    fix_roles_ = add_fix_roles_button(notice_);
    // The view only asks for the roles to be fixed, and whoever is connected to the signal does
    // the rest.
    connect(fix_roles_, &QPushButton::clicked, this, [this] { Q_EMIT roles_requested(); });
    notice_->hide();
    layout->addWidget(notice_);

    cards_ = new CardRow(this);
    // These keys are the ones rebuild() uses to fill the cards, so the two lists must match.
    cards_->add("tracked", tx("packs.card_tracked"));
    cards_->add("remaining", tx("packs.card_remaining"), true);
    cards_->add("over", tx("packs.card_over"));
    cards_->add("kamas", tx("packs.card_kamas"), true);
    layout->addWidget(cards_);

    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(PACK_COLUMNS);
    tree_->setHeaderLabels({tx("packs.column_client"), tx("packs.column_paid"), tx("packs.column_used"),
                            tx("packs.column_remaining"), tx("packs.column_kamas"), tx("packs.column_since"),
                            tx("packs.column_status")});
    tree_->setAlternatingRowColors(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows stay in the order rebuild() adds them. Sorting would compare the formatted texts of the
    // cells and break the order of the movements.
    tree_->setSortingEnabled(false);
    // The client's name takes the spare width. Left on, this setting would make the status column
    // stretch as well.
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < PACK_COLUMNS; ++column) {
        tree_->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    // Covers selections made by the user. During a rebuild the tree's signals are blocked, so
    // rebuild() updates the buttons itself.
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &PacksView::update_buttons);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) { on_double_click(row); });
    layout->addWidget(tree_, 1);

    // Has the same stretch as the tree and takes its place: rebuild() shows one or the other.
    empty_ = new Empty(tx("packs.empty"), this);
    empty_->hide();
    layout->addWidget(empty_, 1);

    auto* hint = muted(tx("packs.wins_only"), this);
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    new_button_ = new QPushButton(tx("packs.new"), this);
    new_button_->setObjectName("primary");
    reset_button_ = new QPushButton(tx("packs.reset"), this);
    reset_button_->setToolTip(tx("packs.reset_tip"));
    delete_button_ = new QPushButton(tx("packs.delete"), this);
    delete_button_->setToolTip(tx("packs.delete_tip"));
    // clicked() carries a bool, which is no client's name, so the lambda drops it and no client is
    // preselected.
    connect(new_button_, &QPushButton::clicked, this, [this] { new_pack(); });
    connect(reset_button_, &QPushButton::clicked, this, &PacksView::reset_selected);
    connect(delete_button_, &QPushButton::clicked, this, &PacksView::delete_selected);
    buttons->addWidget(new_button_);
    buttons->addWidget(reset_button_);
    buttons->addWidget(delete_button_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // Nothing is selected yet, so reset and delete start disabled.
    update_buttons();
}

// Gives nothing for a null row or one without a kind. The part a key does not use is left empty or
// 0, so two keys of the same row compare equal.
std::optional<PackRowKey> PacksView::key_of(const QTreeWidgetItem* row) {
    if (row == nullptr) return std::nullopt;
    const QVariant kind = row->data(0, KIND_ROLE);
    if (!kind.isValid()) return std::nullopt;
    if (kind.value<PackRowKey::Kind>() == PackRowKey::Kind::client) {
        return PackRowKey{PackRowKey::Kind::client, row->data(0, VALUE_ROLE).toString(), 0};
    }
    return PackRowKey{PackRowKey::Kind::movement, QString(), row->data(0, VALUE_ROLE).toLongLong()};
}

std::optional<PackRowKey> PacksView::selected_key() const {
    // The tree allows a single selection, so the first row is the only one.
    const auto rows = tree_->selectedItems();
    return rows.isEmpty() ? std::nullopt : key_of(rows.first());
}

// Remembers which clients are expanded and which row is selected, makes all rows anew from the
// store, then restores both.
void PacksView::rebuild() {
    const auto packs = store_.packs();
    cards_->set("tracked", qs(format::number(packs.totals.tracked)));
    cards_->set("remaining", qs(format::number(packs.totals.remaining)));
    cards_->set("over", qs(format::number(packs.totals.over)));
    cards_->set("kamas", qs(format::kamas(packs.totals.kamas_paid)));

    const auto notice = packs_notice(packs);
    notice_->setVisible(notice.shown);
    notice_->set_error(notice.error);
    // The text can contain clients' names, so it is escaped before it reaches the notice.
    notice_->set_text(escaped(qs(notice.text)));
    fix_roles_->setVisible(notice.fix_roles);

    // Expansion is remembered by the name in column 0. Only the top level is looked at, since
    // movements have no children.
    std::set<QString> expanded;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        if (tree_->topLevelItem(i)->isExpanded()) expanded.insert(tree_->topLevelItem(i)->text(0));
    }
    // The key is a copy, so it stays valid when the rows are gone.
    const auto selected = selected_key();

    {
        // The rows go and come back: the selection they lose on the way is not the user's doing.
        const QSignalBlocker block(tree_);
        // Destroys every item, so no row pointer taken before this point may be used after it.
        tree_->clear();
        const bool any = !packs.clients.empty();
        tree_->setVisible(any);
        empty_->setVisible(!any);
        // Without clients there is nobody to sell to. new_pack() checks again, because the store
        // may change before the click.
        new_button_->setEnabled(any);
        QTreeWidgetItem* current = nullptr;
        // Takes the first row whose key equals the remembered one. If that row no longer exists,
        // current stays null.
        const auto keep = [&](QTreeWidgetItem* row) {
            if (current == nullptr && selected && key_of(row) == selected) current = row;
        };
        const QBrush muted_brush{QColor(theme::MUTED)};
        for (const auto& client : packs.clients) {
            const auto cells = pack_client_cells(client);
            auto* row = new QTreeWidgetItem(tree_);
            for (int column = 0; column < PACK_COLUMNS; ++column) row->setText(column, qs(cells[column]));
            for (int column = 1; column <= 4; ++column) row->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
            if (const auto colour = pack_status_colour(client.status)) {
                // The status colours two cells, the fights remaining and the status itself.
                row->setForeground(3, QBrush(QColor(*colour)));
                row->setForeground(6, QBrush(QColor(*colour)));
            }
            if (client.status == storage::PackStatus::over) {
                row->setToolTip(6, plain_tip(tx("packs.status_over_tip", {{"name", client.name}})));
            }
            row->setData(0, KIND_ROLE, QVariant::fromValue(PackRowKey::Kind::client));
            row->setData(0, VALUE_ROLE, qs(client.name));
            keep(row);
            // Walked backwards, so the last movement of the list comes first: A, B, C is shown as
            // C, B, A.
            for (auto it = client.movements.rbegin(); it != client.movements.rend(); ++it) {
                const auto texts = pack_movement_cells(*it);
                auto* child = new QTreeWidgetItem(row);
                for (int column = 0; column < PACK_COLUMNS; ++column) {
                    child->setText(column, qs(texts[column]));
                    child->setForeground(column, muted_brush);
                }
                child->setData(0, KIND_ROLE, QVariant::fromValue(PackRowKey::Kind::movement));
                // The type is spelled out because std::int64_t is a long on some platforms, while
                // key_of() reads the value back as a long long.
                child->setData(0, VALUE_ROLE, QVariant::fromValue<qlonglong>(it->id));
                keep(child);
            }
            // A client who was not on screen before starts collapsed.
            row->setExpanded(expanded.count(qs(client.name)) > 0);
        }
        if (current != nullptr) {
            tree_->setCurrentItem(current);
        } else {
            // The current item and the selection are separate things in Qt, so both are cleared
            // when the remembered row is gone.
            tree_->setCurrentItem(nullptr);
            tree_->clearSelection();
        }
    }
    // The blocked signals did not report the new selection, so the buttons would otherwise keep
    // their old state.
    update_buttons();
}

// Reset needs a client and delete needs a movement, so at most one of the two is enabled.
void PacksView::update_buttons() {
    const auto key = selected_key();
    reset_button_->setEnabled(key && key->kind == PackRowKey::Kind::client);
    delete_button_->setEnabled(key && key->kind == PackRowKey::Kind::movement);
}

// A double click on a movement does nothing. The name is copied into the timer's lambda, and with
// this view as context the call is dropped if the view is destroyed first.
void PacksView::on_double_click(QTreeWidgetItem* row) {
    const auto key = key_of(row);
    if (!key || key->kind != PackRowKey::Kind::client) return;
    // The dialog runs a nested event loop in which a fight may rebuild this tree and destroy the row
    // whose signal is being delivered: the sale starts once that signal is over, from the name alone.
    QTimer::singleShot(0, this, [this, name = key->name.toStdString()] { new_pack(name); });
}

void PacksView::new_pack(const std::optional<std::string>& preselect) {
    std::vector<std::string> names;
    // Read from the store and not from the tree, which may lag behind until the next rebuild.
    for (const auto& client : store_.packs().clients) names.push_back(client.name);
    if (names.empty()) {
        QMessageBox::information(this, tx("packs.new"), tx("packs.nobody_to_bill"));
        return;
    }
    PackDialog dialog(names, preselect, this);
    // Cancelling leaves the store untouched and needs no rebuild.
    if (dialog.exec() != QDialog::Accepted) return;
    const auto sale = dialog.result_pack();
    store_.add_pack(sale.name, sale.fights, sale.kamas, sale.note);
    schedule_rebuild();
}

void PacksView::reset_selected() {
    const auto key = selected_key();
    if (!key || key->kind != PackRowKey::Kind::client) return;
    // The selection may change while the question is open, so the name asked about is the one that
    // gets reset, whatever is selected by then.
    const QString name = key->name;
    QMessageBox box(QMessageBox::Question, tx("packs.reset"), tx("packs.reset_confirm", {{"name", name.toStdString()}}),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);  // the client's name is in it
    box.setInformativeText(tx("packs.reset_detail"));
    QPushButton* confirm = box.addButton(tx("packs.reset"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(tx("common.cancel"), QMessageBox::RejectRole);
    // Enter confirms and Escape cancels.
    box.setDefaultButton(confirm);
    box.setEscapeButton(cancel);
    box.exec();
    // Any way of closing the box other than the confirm button counts as a refusal.
    if (box.clickedButton() != confirm) return;
    // The undo scope covers this client's packs only, the same client the action resets.
    run_undoable(undo_, tx("undo.pack_reset", {{"name", name.toStdString()}}), {storage::scopes::packs_of(name.toStdString())},
                 [&] { store_.reset_pack(name.toStdString()); });
    schedule_rebuild();
}

// Unlike a reset, this asks no question first and relies on undo as the way back.
void PacksView::delete_selected() {
    const auto key = selected_key();
    if (!key || key->kind != PackRowKey::Kind::movement) return;
    const std::int64_t movement = key->movement;
    // The lambda captures a local variable by reference, so it must have run by the time this
    // method returns.
    run_undoable(undo_, tx("undo.pack_deleted"), {storage::scopes::pack_movement(movement)},
                 [&] { store_.delete_pack(movement); });
    // After the rebuild the deleted movement's key matches no row, so the selection is cleared and
    // the delete button goes off.
    schedule_rebuild();
}

}  // namespace tallywick::gui
