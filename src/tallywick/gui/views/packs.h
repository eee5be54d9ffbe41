// The packs screen: every client with the wins they paid for in advance, the wins used since and what
// is left, with the purchases and resets below each client; sells a pack, resets a client, deletes a
// movement entered by mistake. Clients who have run out, or are on their last fight, are named in a
// banner. Always every session.
#pragma once

#include <QDialog>
#include <QString>
#include <QVariant>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/gui/views/screen.h"
#include "tallywick/storage/records.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace tallywick::gui {

class CardRow;
class Empty;
class Notice;

inline constexpr int PACK_COLUMNS = 7;

// What a row of the packs tree stands for: a client (by name) or a movement (by id). Selection and the
// buttons work on this, never on row positions, which a rebuild changes.
struct PackRowKey {
    enum class Kind { client, movement } kind = Kind::client;
    QString name;
    std::int64_t movement = 0;
    friend bool operator==(const PackRowKey&, const PackRowKey&) = default;
};

// The texts of a client row and of a movement row, column by column.
std::array<std::string, PACK_COLUMNS> pack_client_cells(const storage::ClientPackRecord& client);
std::array<std::string, PACK_COLUMNS> pack_movement_cells(const storage::PackMovement& movement);
// The colour of a status, or nothing for a client on no pack.
std::optional<const char*> pack_status_colour(storage::PackStatus status);

// The banner: hidden, or its text, whether it is the red look, and whether it offers to fix the roles.
struct PacksNotice {
    bool shown = false;
    bool error = false;
    bool fix_roles = false;
    std::string text;
};
PacksNotice packs_notice(const storage::PacksRecord& packs);

struct PackSale {
    std::string name;
    std::int64_t fights = 0;
    std::int64_t kamas = 0;
    std::optional<std::string> note;
};

// Sells a pack to one of the given clients: names are only ever picked, never typed, because a pack
// filed under a misspelt name would never be used up.
class PackDialog : public QDialog {
    Q_OBJECT
public:
    PackDialog(const std::vector<std::string>& names, const std::optional<std::string>& preselect,
               QWidget* parent = nullptr);
    PackSale result_pack() const;

    QComboBox* client_box() const { return client_; }
    QSpinBox* fights_box() const { return fights_; }
    QSpinBox* kamas_box() const { return kamas_; }
    QLineEdit* note_field() const { return note_; }

private:
    QComboBox* client_ = nullptr;
    QSpinBox* fights_ = nullptr;
    QSpinBox* kamas_ = nullptr;
    QLineEdit* note_ = nullptr;
};

class PacksView : public Screen {
    Q_OBJECT
public:
    explicit PacksView(storage::Store& store, QWidget* parent = nullptr);

    void new_pack(const std::optional<std::string>& preselect = std::nullopt);
    void reset_selected();
    void delete_selected();

    static std::optional<PackRowKey> key_of(const QTreeWidgetItem* row);

    // The parts tests look at.
    QTreeWidget* tree() const { return tree_; }
    Notice* notice() const { return notice_; }
    CardRow* cards() const { return cards_; }
    Empty* empty() const { return empty_; }
    QPushButton* new_button() const { return new_button_; }
    QPushButton* reset_button() const { return reset_button_; }
    QPushButton* delete_button() const { return delete_button_; }
    QPushButton* fix_roles_button() const { return fix_roles_; }

Q_SIGNALS:
    void roles_requested();
    void changed();

protected:
    void rebuild() override;
    void rebuilt_after_edit() override { Q_EMIT changed(); }

private:
    void update_buttons();
    std::optional<PackRowKey> selected_key() const;
    void on_double_click(QTreeWidgetItem* row);

    Notice* notice_ = nullptr;
    QPushButton* fix_roles_ = nullptr;
    CardRow* cards_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    Empty* empty_ = nullptr;
    QPushButton* new_button_ = nullptr;
    QPushButton* reset_button_ = nullptr;
    QPushButton* delete_button_ = nullptr;
};

}  // namespace tallywick::gui
