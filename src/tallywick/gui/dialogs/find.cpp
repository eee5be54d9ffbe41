/*
 * Searches the stored fights and lists them in a sortable table, from which one fight's detail can
 * be opened. Typing starts a short delay, while Return or a change of session searches at once;
 * each way ends in search(), which asks the store and hands the result to the model. The model
 * keeps the formatted cells beside the raw fights, and a proxy sorts by the raw values where text
 * would sort wrongly. Rows seen in the table are therefore proxy rows, and must be mapped back
 * before the model is asked about them.
 */
#include "tallywick/gui/dialogs/find.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "tallywick/common/log.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/views/fights.h"

namespace tallywick::gui {

// The order of the cells must follow FoundColumn, since the model indexes them by column. Missing
// values become a dash, and items are joined into one cell: a line named Plume with quantity 3
// reads "Plume ×3".
std::array<std::string, FOUND_COLUMNS> found_row_cells(const storage::FoundFight& fight) {
    std::vector<std::string> items;
    for (const auto& line : fight.items) items.push_back(line.name + " \u00d7" + format::number(line.quantity));
    return {format::date_time(fight.ended_at),
            fight.session_name.value_or(format::dash()),
            fight.map_label.value_or(format::dash()),
            fight.players.empty() ? format::dash() : fmt::format("{}", fmt::join(fight.players, ", ")),
            format::outcome_label(fight.outcome),
            items.empty() ? format::dash() : fmt::format("{}", fmt::join(items, " \u00b7 ")),
            format::kamas(fight.kamas)};
}

std::string found_count_text(const storage::FightSearch& search) {
    return format::fights_found(search.matched, search.total, static_cast<std::int64_t>(search.fights.size()));
}

// ---------------------------------------------------------------- the model

void FoundFightsModel::set_fights(std::vector<storage::FoundFight> fights) {
    beginResetModel();
    fights_ = std::move(fights);
    // cells_[row] must always belong to fights_[row], so both are replaced within one model reset.
    // Formatting here once spares data() from doing it on each paint and comparison.
    cells_.clear();
    cells_.reserve(fights_.size());
    for (const auto& fight : fights_) cells_.push_back(found_row_cells(fight));
    endResetModel();
}

int FoundFightsModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: only the invalid root index has rows, and a cell has no children.
    return parent.isValid() ? 0 : static_cast<int>(fights_.size());
}

int FoundFightsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : FOUND_COLUMNS; }

QVariant FoundFightsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= FOUND_COLUMNS) return {};
    const auto row = static_cast<std::size_t>(index.row());
    const storage::FoundFight& fight = fights_[row];
    const auto column = static_cast<FoundColumn>(index.column());
    if (role == Qt::DisplayRole) return qs(cells_[row][static_cast<std::size_t>(column)]);
    if (role == ID_ROLE) return QVariant::fromValue<qlonglong>(fight.id);
    if (role == Qt::TextAlignmentRole) {
        if (column == FOUND_KAMAS) return QVariant(static_cast<int>(Qt::AlignRight | Qt::AlignVCenter));
        return {};
    }
    if (role != SORT_ROLE) return {};
    // Dates, item counts and kamas sort by value, so 9 comes before 10 although "10" comes first
    // as text. The other columns sort by their shown text with case folded.
    switch (column) {
        case FOUND_WHEN: return fight.ended_at;
        case FOUND_ITEMS: return QVariant::fromValue<qlonglong>(fight.item_count);
        case FOUND_KAMAS: return QVariant::fromValue<qlonglong>(fight.kamas);
        case FOUND_SESSION:
        case FOUND_MAP:
        case FOUND_PLAYERS:
        case FOUND_OUTCOME: return qs(cells_[row][static_cast<std::size_t>(column)]).toCaseFolded();
    }
    return {};
}

QVariant FoundFightsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static constexpr std::array<const char*, FOUND_COLUMNS> KEYS{
        "find.column_when",    "find.column_session", "find.column_map",  "find.column_players",
        "find.column_outcome", "find.column_items",   "find.column_kamas"};
    if (section < 0 || section >= FOUND_COLUMNS) return {};
    return tx(KEYS[static_cast<std::size_t>(section)]);
}

// ---------------------------------------------------------------- the dialog

FindDialog::FindDialog(storage::Store& store, std::optional<std::int64_t> session, QWidget* parent, std::size_t limit)
    : QDialog(parent), store_(store), limit_(limit) {
    setWindowTitle(tx("find.title"));
    auto* layout = new QVBoxLayout(this);

    auto* row = new QHBoxLayout();
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(tx("find.placeholder"));
    field_->setClearButtonEnabled(true);
    row->addWidget(field_, 1);
    row->addWidget(new QLabel(tx("find.session"), this));
    session_choice_ = new QComboBox(this);
    row->addWidget(session_choice_);
    layout->addLayout(row);

    model_ = new FoundFightsModel(this);
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(model_);
    // Makes the proxy compare what data() returns for SORT_ROLE instead of the displayed text.
    proxy_->setSortRole(FoundFightsModel::SORT_ROLE);
    table_ = new QTableView(this);
    table_->setModel(proxy_);
    table_->setSortingEnabled(true);
    table_->sortByColumn(FOUND_WHEN, Qt::DescendingOrder);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table_->horizontalHeader()->setSectionResizeMode(FOUND_ITEMS, QHeaderView::Stretch);
    layout->addWidget(table_, 1);

    auto* footer = new QHBoxLayout();
    count_ = new QLabel(this);
    count_->setObjectName("muted");
    footer->addWidget(count_);
    footer->addStretch(1);
    auto* hint = new QLabel(tx("find.hint"), this);
    hint->setObjectName("muted");
    footer->addWidget(hint);
    layout->addLayout(footer);

    resize(theme::FIND_WIDTH, theme::FIND_HEIGHT);

    // The list has to be filled before a session can be found in it. Both calls come before the
    // connections, so opening the dialog runs a single search, the one at the end.
    reload_sessions();
    choose_session(session);

    delay_.setSingleShot(true);
    delay_.setInterval(FIND_DELAY_MS);
    connect(&delay_, &QTimer::timeout, this, &FindDialog::search);
    // Each edit restarts the single-shot timer, so a word typed quickly causes one search after
    // the last key.
    connect(field_, &QLineEdit::textEdited, this, [this] { delay_.start(); });
    connect(field_, &QLineEdit::returnPressed, this, &FindDialog::search);
    connect(session_choice_, &QComboBox::currentIndexChanged, this, &FindDialog::search);
    // Enter on a row and a double click both activate it.
    connect(table_, &QAbstractItemView::activated, this, &FindDialog::open_row);
    search();
}

FightDetailDialog* FindDialog::detail() const { return detail_; }

std::optional<std::int64_t> FindDialog::session_id() const {
    const QVariant data = session_choice_->currentData();
    // The entry for all sessions carries an invalid QVariant, which becomes nullopt: no
    // restriction to one session.
    if (!data.isValid()) return std::nullopt;
    return data.toLongLong();
}

void FindDialog::choose_session(std::optional<std::int64_t> session) {
    // Index 0 is the entry for all sessions, which reload_sessions() adds first. findData() gives
    // -1 for an unknown id, and the current choice then stays.
    const int index = session ? session_choice_->findData(QVariant::fromValue<qlonglong>(*session)) : 0;
    if (index >= 0) session_choice_->setCurrentIndex(index);
}

void FindDialog::reload_sessions() {
    const auto chosen = session_id();
    // Clearing and refilling move the current index, and each move would otherwise start a search.
    const QSignalBlocker quiet(session_choice_);
    session_choice_->clear();
    session_choice_->addItem(tx("session.all"), QVariant());
    for (const auto& session : store_.list_sessions()) {
        session_choice_->addItem(qs(session.name), QVariant::fromValue<qlonglong>(session.id));
    }
    // The first entry added became current, so a session no longer in the list falls back to all
    // sessions.
    choose_session(chosen);
}

void FindDialog::search() {
    // Return or a change of session may come while the delay still runs; stopping it prevents a
    // second, identical search.
    delay_.stop();
    ++searches_;
    // Runs from a timer and from signals: an error (a database gone, a store closed as the window
    // shuts down) is said in the dialog, never thrown into the event loop.
    try {
        auto found = store_.search_fights(field_->text().toStdString(), session_id(), limit_);
        // The count reads the size of the list, so it must come before the next line moves the
        // list away.
        count_->setText(qs(found_count_text(found)));
        model_->set_fights(std::move(found.fights));
        table_->resizeColumnsToContents();
    } catch (const std::exception& e) {
        log::of<"gui.find">()->warn("search failed: {}", e.what());
        // Empties the table so that rows of an earlier search do not stand beside the error.
        model_->set_fights({});
        count_->setText(tx("common.action_failed", {{"error", e}}));
    }
}

void FindDialog::open_row(const QModelIndex& index) {
    if (!index.isValid()) return;
    // The index is the proxy's: after sorting, the top row may be the model's row 7, and using it
    // unmapped would open another fight.
    const storage::FoundFight& fight = model_->fight(proxy_->mapToSource(index).row());
    // One detail window at a time: the earlier one is closed before the next is built.
    if (detail_) detail_->close();
    try {
        detail_ = new FightDetailDialog(store_, fight.id, fight.item_count, fight.kamas, this);
    } catch (const std::exception& e) {
        log::of<"gui.find">()->warn("opening fight {} failed: {}", fight.id, e.what());
        count_->setText(tx("common.action_failed", {{"error", e}}));
        return;
    }
    // Closing the detail deletes it, so it does not linger until this dialog, its parent, goes.
    detail_->setAttribute(Qt::WA_DeleteOnClose);
    detail_->show();
}

}  // namespace tallywick::gui
