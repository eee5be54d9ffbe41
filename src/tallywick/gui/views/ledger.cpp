#include "tallywick/gui/views/ledger.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <initializer_list>

#include "tallywick/common/log.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/iconcache.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/undo.h"
#include "tallywick/gui/views/welcome.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

namespace {

constexpr int GID_ROLE = Qt::UserRole;
constexpr int KEPT_ROLE = Qt::UserRole + 1;
constexpr int MAX_FEE = 2000000000;

}  // namespace

bool panel_starts_expanded(std::optional<bool> remembered, bool settled) { return remembered.value_or(!settled); }

std::optional<std::string> ledger_roles_notice(const storage::LedgerRecord& ledger) {
    if (!ledger.roles_known) return i18n::t("ledger.roles_unknown");
    if (ledger.roles_confirmed) return std::nullopt;
    std::vector<std::string> clients;
    for (const auto& client : ledger.clients) clients.push_back(client.name);
    return i18n::t("ledger.roles_guessed", {{"you", join_names(ledger.self)},
                                            {"clients", clients.empty() ? i18n::t("ledger.nobody") : join_names(clients)}});
}

std::string ledger_summary(const storage::ClientRecord& client) {
    std::string text = i18n::t("ledger.summary_owed", {{"count", format::number(client.items_owed)}});
    if (client.fee_kamas != 0) text += i18n::t("ledger.summary_fee", {{"amount", format::kamas(client.fee_kamas)}});
    return text;
}

std::string ledger_footer(const storage::ClientRecord& client) {
    std::string text = i18n::t("ledger.footer_owed", {{"count", format::number(client.items_owed)}});
    if (client.items_kept != 0) text += i18n::t("ledger.footer_kept", {{"count", format::number(client.items_kept)}});
    if (client.fee_kamas != 0) text += i18n::t("ledger.footer_fee", {{"amount", format::kamas(client.fee_kamas)}});
    return text;
}

int ledger_tree_height(int rows, int row_height, int header_height) {
    return std::min(rows, LEDGER_TREE_ROWS) * (row_height > 0 ? row_height : ICON_SIZE) + header_height + 6;
}

// ---------------------------------------------------------------- one client

ClientPanel::ClientPanel(storage::Store& store, std::optional<std::int64_t> session, storage::ClientRecord client,
                         IconCache& icons, std::optional<bool> expanded, QWidget* parent)
    : QFrame(parent),
      store_(store),
      session_(session),
      client_(std::move(client)),
      icons_(icons),
      expanded_(panel_starts_expanded(expanded, client_.settled)) {
    setObjectName("card");
    // A right click anywhere on the panel that no part of it takes for itself offers the bill.
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &ClientPanel::show_panel_menu);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(14, 12, 14, 12);
    layout_->setSpacing(9);
    build_header(layout_);
    // The body (deal, fee, items) is built when first unfolded: a ledger of fifty clients, most of
    // them paid and folded, then costs the panels one looks at.
    apply_fold();
}

ClientPanel::~ClientPanel() {
    // Destroying a focused editor makes it lose focus, and the fee box then reports the end of an edit:
    // by then this panel is half gone, so nothing may reach it any more.
    for (QObject* editor : std::initializer_list<QObject*>{kind_, fee_, settled_}) {
        if (editor != nullptr) disconnect(editor, nullptr, this, nullptr);
    }
}

void ClientPanel::build_header(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    fold_ = new QToolButton(this);
    fold_->setAutoRaise(true);
    connect(fold_, &QToolButton::clicked, this, &ClientPanel::toggle_fold);
    row->addWidget(fold_);
    // A name from the traffic or a shared database: plain, and cut before it pushes the header's
    // summary and check box out of the panel.
    name_ = new ElidedLabel(qs(client_.name), this);
    name_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    auto* name = name_;
    row->addWidget(name);
    if (client_.level) row->addWidget(muted(tx("common.level_short", {{"level", *client_.level}}), this));
    row->addWidget(muted(tx("ledger.fights_count", {{"count", client_.fights}}), this));
    if (!client_.named) {
        auto* unnamed = new QLabel(tx("ledger.unnamed"), this);
        unnamed->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(theme::BAD));
        row->addWidget(unnamed);
    }
    row->addStretch(1);
    summary_ = muted(qs(ledger_summary(client_)), this);
    row->addWidget(summary_);
    // Two short buttons, the full bill and the one-line one: the name before them is cut first when
    // the window is narrow.
    const auto bill_button = [this, row](const char* text, const char* tip, bill::Variant variant) {
        auto* button = new QToolButton(this);
        button->setAutoRaise(true);
        button->setText(tx(text));
        button->setToolTip(tx(tip));
        connect(button, &QToolButton::clicked, this, [this, variant] { copy_bill(variant); });
        row->addWidget(button);
        return button;
    };
    bill_ = bill_button("bill.copy", "bill.copy_tip", bill::Variant::full);
    bill_line_ = bill_button("bill.copy_line", "bill.copy_line_tip", bill::Variant::compact);
    settled_ = new QCheckBox(tx("ledger.settled"), this);
    settled_->setChecked(client_.settled);
    if (!session_) {
        // Over several sessions the deal fields are the store's combination of many deals.
        settled_->setEnabled(false);
        settled_->setToolTip(tx("ledger.no_session_tip"));
    }
    connect(settled_, &QCheckBox::toggled, this, [this](bool on) { write_settled(on); });
    row->addWidget(settled_);
    layout->addLayout(row);
}

void ClientPanel::build_body(QVBoxLayout* layout) {
    body_ = new QWidget(this);
    auto* body = new QVBoxLayout(body_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(9);

    auto* deal = new QHBoxLayout();
    deal->setSpacing(8);
    deal->addWidget(muted(tx("ledger.deal"), body_));
    kind_ = new QComboBox(body_);
    for (const auto kind : storage::DEAL_KINDS) {
        kind_->addItem(qs(format::deal_label(kind)), static_cast<int>(kind));
    }
    // Deals that disagree (mixed) show the first kind: choosing one writes it to this session's deal.
    kind_->setCurrentIndex(std::max(0, kind_->findData(static_cast<int>(client_.kind))));
    deal->addWidget(kind_);
    fee_ = new AmountSpinBox(body_);
    fee_->setRange(0, MAX_FEE);
    fee_->setSingleStep(1000);
    fee_->setValue(static_cast<int>(std::clamp<std::int64_t>(client_.fee_kamas, 0, MAX_FEE)));
    fee_->setToolTip(tx("ledger.fee_tip"));
    deal->addWidget(fee_);
    deal->addStretch(1);
    auto* looted = muted(tx("ledger.looted_kamas", {{"amount", format::kamas(client_.kamas_looted)}}), body_);
    looted->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    looted->setToolTip(tx("ledger.looted_kamas_tip"));
    deal->addWidget(looted);
    body->addLayout(deal);

    if (!session_) {
        for (QWidget* editor : std::initializer_list<QWidget*>{kind_, fee_}) {
            editor->setEnabled(false);
            editor->setToolTip(tx("ledger.no_session_tip"));
        }
    }
    connect(kind_, &QComboBox::currentIndexChanged, this, [this] { write_deal(); });
    connect(fee_, &QSpinBox::editingFinished, this, [this] { write_deal(); });

    auto* items = new QVBoxLayout();
    items->setSpacing(6);
    tree_ = new QTreeWidget(body_);
    tree_->setColumnCount(2);
    tree_->setHeaderLabels({tx("ledger.column_item"), tx("ledger.column_quantity")});
    tree_->setRootIsDecorated(false);
    tree_->setAlternatingRowColors(false);
    tree_->setSortingEnabled(false);
    tree_->setIconSize(QSize(ICON_SIZE, ICON_SIZE));
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_->setUniformRowHeights(true);  // one line each: Qt then measures one row, not every row
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, &ClientPanel::show_item_menu);
    fill_items();
    items->addWidget(tree_);
    footer_ = muted(qs(ledger_footer(client_)), body_);
    items->addWidget(footer_);
    body->addLayout(items);
    layout->addWidget(body_);
}

void ClientPanel::fill_items() {
    const auto add = [this](const storage::ItemLine& line, bool kept) {
        auto* row = new QTreeWidgetItem(tree_);
        row->setText(0, kept ? tx("ledger.kept_suffix", {{"name", line.name}}) : qs(line.name));
        row->setIcon(0, icons_.icon(line.gid));
        row->setText(1, qs(format::number(line.quantity)));
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        row->setData(0, GID_ROLE, QVariant::fromValue<qlonglong>(line.gid));
        row->setData(0, KEPT_ROLE, kept);
        if (!line.known) row->setToolTip(0, tx("ledger.unresolved_tip"));
        if (kept) {
            row->setForeground(0, QBrush(Qt::gray));
            row->setForeground(1, QBrush(Qt::gray));
        }
    };
    for (const auto& line : client_.items) add(line, false);
    for (const auto& line : client_.kept) add(line, true);
    if (tree_->topLevelItemCount() == 0) {
        auto* row = new QTreeWidgetItem(tree_, {tx("ledger.nothing_looted"), tx("common.dash")});
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
    fit_columns(tree_, {1});
    const int rows = tree_->topLevelItemCount();
    tree_->setFixedHeight(ledger_tree_height(rows, tree_->sizeHintForRow(0), tree_->header()->sizeHint().height()));
}

void ClientPanel::refresh_icons() {
    if (tree_ == nullptr) return;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = tree_->topLevelItem(i);
        const QVariant gid = row->data(0, GID_ROLE);
        if (gid.isValid()) row->setIcon(0, icons_.icon(gid.toLongLong()));
    }
}

void ClientPanel::apply_fold() {
    if (expanded_ && body_ == nullptr) build_body(layout_);
    if (body_ != nullptr) body_->setVisible(expanded_);
    summary_->setVisible(!expanded_);
    fold_->setArrowType(expanded_ ? Qt::DownArrow : Qt::RightArrow);
    fold_->setToolTip(tx(expanded_ ? "ledger.fold" : "ledger.unfold"));
}

void ClientPanel::toggle_fold() {
    expanded_ = !expanded_;
    apply_fold();
    Q_EMIT folded(qs(client_.name), expanded_);
}

void ClientPanel::write_deal() {
    if (!session_) return;
    edited_ = true;
    store_.set_deal(*session_, client_.name, static_cast<storage::DealKind>(kind_->currentData().toInt()), fee_->value());
    Q_EMIT changed();
}

void ClientPanel::write_settled(bool settled) {
    if (!session_) return;
    edited_ = true;
    run_undoable(undo_, tx(settled ? "undo.settled" : "undo.unsettled", {{"name", client_.name}}),
                 {storage::scopes::deal(*session_, client_.name)},
                 [&] { store_.set_settled(*session_, client_.name, settled); });
    Q_EMIT changed();
}

void ClientPanel::show_item_menu(const QPoint& pos) {
    const auto* row = tree_->itemAt(pos);
    if (row == nullptr) return;
    const QVariant gid = row->data(0, GID_ROLE);
    if (!gid.isValid()) return;
    const bool kept = row->data(0, KEPT_ROLE).toBool();
    // Not exec(): its nested event loop keeps delivering fights, and the rebuild they cause would
    // destroy this panel under it. The menu belongs to the panel and goes with it.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setToolTipsVisible(true);
    QAction* action = menu->addAction(tx(kept ? "ledger.give_back" : "ledger.leave_to_client"));
    action->setToolTip(tx("ledger.exclusion_tip"));
    connect(action, &QAction::triggered, this, [this, gid = gid.toLongLong(), kept] {
        QString name = qs("#" + std::to_string(gid));
        for (const auto* lines : {&client_.items, &client_.kept}) {
            for (const auto& line : *lines) {
                if (line.gid == gid) name = qs(line.name);
            }
        }
        Q_EMIT exclusion_toggled(gid, !kept, name);
    });
    menu->addSeparator();
    add_bill_actions(menu);
    menu->popup(tree_->viewport()->mapToGlobal(pos));
}

void ClientPanel::show_panel_menu(const QPoint& pos) {
    // Not exec(), for the same reason as the items' menu.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setToolTipsVisible(true);
    add_bill_actions(menu);
    menu->popup(mapToGlobal(pos));
}

void ClientPanel::add_bill_actions(QMenu* menu) {
    QAction* full = menu->addAction(tx("bill.menu_copy"));
    full->setToolTip(tx("bill.copy_tip"));
    connect(full, &QAction::triggered, this, [this] { copy_bill(bill::Variant::full); });
    QAction* line = menu->addAction(tx("bill.menu_copy_line"));
    line->setToolTip(tx("bill.copy_line_tip"));
    connect(line, &QAction::triggered, this, [this] { copy_bill(bill::Variant::compact); });
}

void ClientPanel::copy_bill(bill::Variant variant) {
    // The record shown is the one billed; the session's name and the pack are read now, as they may
    // have changed since the panel was built (a rename, a pack sold). A bill without its pack would
    // mislead the client: when the database cannot be read, nothing is copied and the window says why.
    std::string text;
    try {
        const auto context = bill::context(store_, session_, client_.name);
        text = bill::text(client_, context.session_name, context.pack, variant);
    } catch (const std::exception& e) {
        log::of<"gui.ledger">()->error("Could not make the bill of {}: {}", client_.name, e.what());
        Q_EMIT bill_failed(qs(e.what()));
        return;
    }
    QGuiApplication::clipboard()->setText(qs(text));
    Q_EMIT bill_copied(qs(client_.name));
}

// ---------------------------------------------------------------- the screen

LedgerView::LedgerView(storage::Store& store, IconCache& icons, QWidget* parent)
    : SessionScreen(store, parent), icons_(icons) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    notice_ = new Notice(QString(), false, this);
    notice_button_ = add_fix_roles_button(notice_);
    connect(notice_button_, &QPushButton::clicked, this, [this] {
        // Before the first fight the roles dialog has nobody to list: the names are typed in the
        // first evening's steps instead.
        if (first_evening_) {
            welcome_->focus_names();
        } else {
            Q_EMIT roles_requested();
        }
    });
    notice_->hide();
    layout->addWidget(notice_);
    cards_ = new CardRow(this);
    cards_->add("clients", tx("ledger.card_clients"));
    cards_->add("owed", tx("ledger.card_owed"), true);
    cards_->add("pending", tx("ledger.card_pending"));
    cards_->add("fees", tx("ledger.card_fees"), true);
    layout->addWidget(cards_);
    list_ = new CardList(12, this);
    layout->addWidget(list_, 1);
    welcome_ = new WelcomePanel(store_, this);
    welcome_->hide();
    connect(welcome_, &WelcomePanel::names_added, this, [this] { schedule_rebuild(); });
    // A panel kept through a rebuild keeps its rows: the pictures that arrive are set on them.
    connect(&icons_, &IconCache::arrived, this, [this] {
        for (auto* panel : panels()) panel->refresh_icons();
    });
}

QWidget* LedgerView::content() const { return list_->widget(); }

std::vector<ClientPanel*> LedgerView::panels() const { return list_->cards<ClientPanel>(); }

void LedgerView::rebuild() {
    const auto ledger = store_.ledger(session_);
    cards_->set("clients", qs(format::number(ledger.totals.clients)));
    cards_->set("owed", qs(format::number(ledger.totals.items_owed)));
    cards_->set("pending", tx("ledger.card_pending_value", {{"count", ledger.totals.pending}}));
    cards_->set("fees", qs(format::kamas(ledger.totals.fees_owed)));

    // Clients mean fights: the store is asked only when there are none in this view.
    first_evening_ = ledger.clients.empty() && store_.summary().fights == 0;
    std::optional<std::string> notice = ledger_roles_notice(ledger);
    if (notice && first_evening_ && !ledger.roles_known) notice = i18n::t("ledger.roles_unknown_first");
    if (notice) {
        notice_->set_error(false);
        notice_->set_text(escaped(qs(*notice)));
        notice_button_->setText(tx(first_evening_ ? "ledger.type_names" : "ledger.fix_roles"));
        // The button's usual width, or its text's where a language needs more.
        notice_button_->setFixedWidth(std::max(FIX_ROLES_WIDTH, notice_button_->sizeHint().width()));
        notice_->show();
    } else {
        notice_->hide();
    }

    // Panels whose client reads as before stay as they are (folds, scroll, focus and all); the others
    // are built anew. A change of one client then costs one panel, not fifty.
    std::map<QString, ClientPanel*> shown;
    for (auto* panel : panels()) shown.emplace(qs(panel->client().name), panel);
    QWidget* content = list_->content();
    std::vector<QWidget*> cards;
    if (ledger.clients.empty()) {
        cards.push_back(new Empty(tx(ledger.roles_known ? "ledger.empty_settled" : "ledger.empty_no_roles"), content));
    }
    if (first_evening_) {
        cards.push_back(welcome_);  // taken into the list
        welcome_->refresh();
        welcome_->show();
    } else {
        // Out of the list, which deletes whatever it no longer shows.
        welcome_->hide();
        welcome_->setParent(this);
    }
    for (const auto& client : ledger.clients) {
        const QString name = qs(client.name);
        if (const auto it = shown.find(name); it != shown.end() && !it->second->edited() &&
                                              it->second->session() == session_ && it->second->client() == client) {
            cards.push_back(it->second);
            continue;
        }
        std::optional<bool> remembered;
        if (const auto it = folds_.find(name); it != folds_.end()) remembered = it->second;
        auto* panel = new ClientPanel(store_, session_, client, icons_, remembered, content);
        connect(panel, &ClientPanel::changed, this, [this] { schedule_rebuild(); });
        panel->set_undo(undo_);
        connect(panel, &ClientPanel::exclusion_toggled, this, [this](qint64 gid, bool excluded, const QString& name) {
            run_undoable(undo_, tx(excluded ? "undo.excluded" : "undo.included", {{"item", name.toStdString()}}),
                         {storage::scopes::exclusion(gid)}, [&] { store_.set_item_excluded(gid, excluded); });
            schedule_rebuild();
        });
        connect(panel, &ClientPanel::folded, this, [this](const QString& who, bool expanded) { folds_[who] = expanded; });
        connect(panel, &ClientPanel::bill_copied, this, &LedgerView::bill_copied);
        connect(panel, &ClientPanel::bill_failed, this, &LedgerView::bill_failed);
        cards.push_back(panel);
    }
    list_->show(cards);
}

}  // namespace tallywick::gui
