// The ledger screen: one panel per client saying what they owe for the chosen session (or for all
// sessions), with the deal, the fee and the settled box editable in place, and the items the user
// leaves to clients chosen from the item itself. A banner keeps the roles in plain view while the
// program only guesses which characters are the user's own.
#pragma once

#include <QFrame>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/gui/views/screen.h"
#include "tallywick/shell/bill.h"
#include "tallywick/storage/records.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QSpinBox;
class QToolButton;
class QTreeWidget;
class QVBoxLayout;
class QWidget;

namespace tallywick::gui {

class CardRow;
class IconCache;
class UndoActions;
class Notice;
class WelcomePanel;

// Rows of the items tree shown at most before it scrolls.
inline constexpr int LEDGER_TREE_ROWS = 14;

// Whether a panel opens unfolded: what the user last chose for the name, else unfolded while the
// client owes.
bool panel_starts_expanded(std::optional<bool> remembered, bool settled);
// The roles banner's text, or nothing when every role was confirmed by hand.
std::optional<std::string> ledger_roles_notice(const storage::LedgerRecord& ledger);
// What a folded panel says: the items owed, and the fee when there is one.
std::string ledger_summary(const storage::ClientRecord& client);
// The line under the items: owed, left to the client when any, fee when any.
std::string ledger_footer(const storage::ClientRecord& client);
// The items tree's height: up to LEDGER_TREE_ROWS rows, the header, and a small margin.
int ledger_tree_height(int rows, int row_height, int header_height);

class ClientPanel : public QFrame {
    Q_OBJECT
public:
    // `expanded` absent: decided from the record.
    ClientPanel(storage::Store& store, std::optional<std::int64_t> session, storage::ClientRecord client,
                IconCache& icons, std::optional<bool> expanded, QWidget* parent = nullptr);
    ~ClientPanel() override;

    const storage::ClientRecord& client() const { return client_; }
    std::optional<std::int64_t> session() const { return session_; }
    // Whether the user changed its deal or its paid box: its editors may no longer show its record
    // (the change was taken back before the screen rebuilt), so it is built anew.
    bool edited() const { return edited_; }
    // Sets each item's picture again from the icon cache (after pictures arrived).
    void refresh_icons();
    // Ticking paid goes through `undo` (none: written as it is).
    void set_undo(UndoActions* undo) { undo_ = undo; }
    bool expanded() const { return expanded_; }
    void toggle_fold();
    // Puts the client's bill on the clipboard, with the session's name and the pack as they are now.
    void copy_bill(bill::Variant variant);

    // The parts tests look at.
    QToolButton* fold_button() const { return fold_; }
    QLabel* name_label() const { return name_; }
    QLabel* summary_label() const { return summary_; }
    QLabel* footer_label() const { return footer_; }
    QToolButton* bill_button() const { return bill_; }
    QToolButton* bill_line_button() const { return bill_line_; }
    // The body and what it holds are built when the panel is first unfolded: null until then.
    QWidget* body() const { return body_; }
    QComboBox* kind_box() const { return kind_; }
    QSpinBox* fee_box() const { return fee_; }
    QCheckBox* settled_box() const { return settled_; }
    QTreeWidget* items_tree() const { return tree_; }

Q_SIGNALS:
    void changed();
    // `name`: the item as the panel shows it.
    void exclusion_toggled(qint64 gid, bool excluded, const QString& name);
    void folded(const QString& name, bool expanded);
    void bill_copied(const QString& name);
    void bill_failed(const QString& error);

private:
    void build_header(QVBoxLayout* layout);
    void build_body(QVBoxLayout* layout);
    void fill_items();
    void apply_fold();
    void write_deal();
    void write_settled(bool settled);
    void show_item_menu(const QPoint& pos);
    void show_panel_menu(const QPoint& pos);
    // The two bill actions, at the end of `menu`.
    void add_bill_actions(QMenu* menu);

    storage::Store& store_;
    const std::optional<std::int64_t> session_;
    const storage::ClientRecord client_;
    IconCache& icons_;
    UndoActions* undo_ = nullptr;
    bool expanded_;
    bool edited_ = false;

    QVBoxLayout* layout_ = nullptr;
    QToolButton* fold_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* summary_ = nullptr;
    QCheckBox* settled_ = nullptr;
    QToolButton* bill_ = nullptr;
    QToolButton* bill_line_ = nullptr;
    QWidget* body_ = nullptr;
    QComboBox* kind_ = nullptr;
    QSpinBox* fee_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QLabel* footer_ = nullptr;
};

class LedgerView : public SessionScreen {
    Q_OBJECT
public:
    LedgerView(storage::Store& store, IconCache& icons, QWidget* parent = nullptr);

    // The panels of the last rebuild, in the ledger's order.
    std::vector<ClientPanel*> panels() const;
    Notice* notice() const { return notice_; }
    QPushButton* notice_button() const { return notice_button_; }
    CardRow* cards() const { return cards_; }
    QWidget* content() const;
    // The first evening's steps, shown below the empty message while the database holds no fight.
    WelcomePanel* welcome() const { return welcome_; }
    bool first_evening() const { return first_evening_; }

Q_SIGNALS:
    void roles_requested();
    void changed();
    // A client's bill went to the clipboard, or could not be made: the window says so.
    void bill_copied(const QString& name);
    void bill_failed(const QString& error);

protected:
    void rebuild() override;
    void rebuilt_after_edit() override { Q_EMIT changed(); }

private:
    IconCache& icons_;
    // Folded or not, per client name, as the user last chose: kept across rebuilds and sessions.
    std::map<QString, bool> folds_;
    Notice* notice_ = nullptr;
    QPushButton* notice_button_ = nullptr;
    CardRow* cards_ = nullptr;
    CardList* list_ = nullptr;
    WelcomePanel* welcome_ = nullptr;
    bool first_evening_ = false;
};

}  // namespace tallywick::gui
