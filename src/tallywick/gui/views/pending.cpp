/*
 * Fills a flat table with one row for each pending record read from the store, and marks deals as
 * settled from it. Each row carries its session id and client name as hidden item data, and
 * settling reads those back, so neither the shown text nor the row order matters to it. The button
 * and the double click lead to the same method, which writes the deals as one undoable step and
 * then asks for a deferred rebuild. The rebuild reads the store again, so settled rows are not
 * taken out one by one.
 */
#include "tallywick/gui/views/pending.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "tallywick/gui/format.h"
#include "tallywick/gui/undo.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

namespace {

// Both roles sit on column 0 and together identify a deal to storage. The visible cells could not
// serve: they show the session's name, not its id.
constexpr int SESSION_ROLE = Qt::UserRole;
constexpr int NAME_ROLE = Qt::UserRole + 1;

}  // namespace

// The count is of rows, not of distinct names. Two rows owing 3 items and 100 kamas, and 2 items
// and 50 kamas, give count 2, items 5 and kamas 150.
std::string pending_summary(const std::vector<storage::PendingRecord>& rows) {
    if (rows.empty()) return {};
    std::int64_t items = 0;
    std::int64_t kamas = 0;
    for (const auto& row : rows) {
        items += row.items_owed;
        kamas += row.fee_kamas;
    }
    return i18n::t("pending.summary", {{"count", rows.size()},
                                       {"items", format::number(items)},
                                       {"kamas", format::kamas(kamas)}});
}

// The order must match the header labels set in the constructor and the column numbers used there
// and in rebuild() for stretching, aligning and fitting.
std::array<std::string, PENDING_COLUMNS> pending_cells(const storage::PendingRecord& row) {
    return {row.name,
            row.session_name,
            format::date_time(row.started_at),
            format::deal_label(row.kind),
            format::number(row.items_owed),
            format::kamas(row.fee_kamas)};
}

PendingView::PendingView(storage::Store& store, QWidget* parent) : Screen(store, parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    summary_ = muted(QString(), this);
    layout->addWidget(summary_);

    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(PENDING_COLUMNS);
    tree_->setHeaderLabels({tx("pending.column_client"), tx("pending.column_session"), tx("pending.column_when"),
                            tx("pending.column_deal"), tx("pending.column_owed"), tx("pending.column_fee")});
    tree_->setRootIsDecorated(false);
    tree_->setAlternatingRowColors(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows stay in the order the store returned them.
    tree_->setSortingEnabled(false);
    tree_->setUniformRowHeights(true);  // one line each: Qt then measures one row, not every row
    tree_->header()->setStretchLastSection(false);
    // The session's name takes what is left; every other column fits its text (at each rebuild), so
    // dates and deal names are never cut.
    tree_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) { settle({row}); });
    layout->addWidget(tree_, 1);

    settle_ = new QPushButton(tx("pending.settle"), this);
    // With no row selected the list is empty, and settle() returns without writing.
    connect(settle_, &QPushButton::clicked, this, [this] { settle(tree_->selectedItems()); });
    layout->addWidget(settle_, 0, Qt::AlignLeft);

    empty_ = new Empty(tx("pending.empty"), this);
    // Same stretch as the tree: rebuild() shows one or the other, so whichever is visible gets the
    // whole space.
    layout->addWidget(empty_, 1);
}

void PendingView::rebuild() {
    const auto rows = store_.pending(false);  // the counts are shown, not the lines
    // Deletes the row items, so no row pointer may be kept across a rebuild; the selection goes
    // with them.
    tree_->clear();
    const bool any = !rows.empty();
    tree_->setVisible(any);
    settle_->setVisible(any);
    empty_->setVisible(!any);
    summary_->setText(qs(pending_summary(rows)));
    for (const auto& record : rows) {
        auto* row = new QTreeWidgetItem(tree_);
        const auto cells = pending_cells(record);
        for (int column = 0; column < PENDING_COLUMNS; ++column) row->setText(column, qs(cells[column]));
        row->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
        row->setTextAlignment(5, Qt::AlignRight | Qt::AlignVCenter);
        // Stored as qlonglong and read back with toLongLong(), so a 64-bit id survives whole.
        row->setData(0, SESSION_ROLE, QVariant::fromValue<qlonglong>(record.session_id));
        row->setData(0, NAME_ROLE, qs(record.name));
    }
    // Runs once the rows are in, since their text decides the widths. Column 1 is left out because
    // it stretches.
    fit_columns(tree_, {0, 2, 3, 4, 5});
}

void PendingView::settle(const QList<QTreeWidgetItem*>& rows) {
    // Keys are copied out of the rows first, so nothing below depends on the items staying alive.
    std::vector<std::pair<std::int64_t, std::string>> debts;
    for (const auto* row : rows) {
        if (row == nullptr) continue;
        const QVariant session = row->data(0, SESSION_ROLE);
        const QVariant name = row->data(0, NAME_ROLE);
        // A row lacking either half of its key is skipped rather than settled under id 0 or an
        // empty name.
        if (!session.isValid() || !name.isValid()) continue;
        debts.emplace_back(session.toLongLong(), name.toString().toStdString());
    }
    if (debts.empty()) return;
    // One scope per debt, so the undo step covers the same deals the writes below touch: three
    // debts give three scopes and a label with count 3.
    std::vector<storage::RowScope> scope;
    for (const auto& [session, name] : debts) scope.push_back(storage::scopes::deal(session, name));
    const QString label = debts.size() == 1 ? tx("undo.settled", {{"name", debts.front().second}})
                                            : tx("undo.pending_settled", {{"count", static_cast<std::int64_t>(debts.size())}});
    // The lambda captures debts by reference, so it has to run before this method returns.
    run_undoable(undo_, label, std::move(scope), [&] {
        for (const auto& [session, name] : debts) store_.set_settled(session, name, true);
    });
    schedule_rebuild();
}

}  // namespace tallywick::gui
