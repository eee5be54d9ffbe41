// The live feed: the latest fights of the chosen session (or of all sessions), newest first, one card
// per fight with each fighter's drops and kamas. It is how the user sees that capture works: a silent
// program and a broken one look alike, this screen tells them apart. Fights that arrive while the user
// watches a session keep an accent border until the user switches to another session.
#pragma once

#include <QFrame>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tallywick/gui/views/screen.h"
#include "tallywick/storage/records.h"

class QLabel;

namespace tallywick::gui {

class IconCache;

inline constexpr int MAX_FEED = 40;
// Widths on a card: a fighter's name, the kamas, and the most an item's name takes in a loot chip
// before it is cut with "…" (a server may send a name of any length; the whole names are then in the
// loot's tool tip).
inline constexpr int FIGHTER_NAME_PX = 150;
inline constexpr int KAMAS_PX = 90;
inline constexpr int LOOT_NAME_MAX_PX = 220;

// Item id -> the name to show: the cached label.
using ItemNames = std::map<std::int64_t, std::string>;

// The cached labels of every item looted in these fights, read in one call.
ItemNames item_names_of(storage::Store& store, const std::vector<const storage::FightDetail*>& fights);
// The cached label, else "#" and the id.
std::string shown_item_name(const ItemNames& names, std::int64_t gid);
// An item's name as a loot chip shows it: cut with "…" past LOOT_NAME_MAX_PX.
QString chip_name(const std::string& name);
// One loot chip as rich text: the picture when its file is cached, the name (escaped, cut as
// chip_name() does), and "×quantity" in bold accent. `picture` is the cached file, if any.
QString loot_chip(const std::string& name, std::int64_t quantity, const std::optional<QString>& picture);

// Everything a fight card shows. A rebuild keeps the cards whose text did not change: a new fight
// then costs one card, not forty.
struct FightCardText {
    struct Row {
        QString name;
        QString loot;      // rich text, or empty for none
        QString loot_tip;  // the whole item names when a chip cuts one, as a tool tip
        QString kamas;
        bool operator==(const Row&) const = default;
    };
    std::int64_t fight_id = 0;
    bool fresh = false;
    QString clock;
    QString type;
    QString duration;
    bool boss = false;
    QString map;  // shown as plain text, cut to fit
    std::vector<Row> rows;  // the fighters shown
    bool operator==(const FightCardText&) const = default;
};

FightCardText fight_card_text(const storage::FightDetail& fight, const ItemNames& names, IconCache& icons,
                              bool fresh);

class FightCard : public QFrame {
    Q_OBJECT
public:
    FightCard(const storage::FightDetail& fight, const ItemNames& names, IconCache& icons, bool fresh = false,
              QWidget* parent = nullptr);
    explicit FightCard(const FightCardText& text, QWidget* parent = nullptr);
    std::int64_t fight_id() const { return fight_id_; }
    bool fresh() const { return fresh_; }
    QLabel* map_label() const { return map_; }
    // The labels of each fighter shown, in order: name, loot, kamas.
    const std::vector<QLabel*>& name_labels() const { return names_; }
    const std::vector<QLabel*>& loot_labels() const { return loot_; }
    const std::vector<QLabel*>& kamas_labels() const { return kamas_; }

private:
    std::int64_t fight_id_;
    bool fresh_;
    QLabel* map_ = nullptr;
    std::vector<QLabel*> names_;
    std::vector<QLabel*> loot_;
    std::vector<QLabel*> kamas_;
};

class LiveView : public SessionScreen {
    Q_OBJECT
public:
    LiveView(storage::Store& store, IconCache& icons, QWidget* parent = nullptr);
    // Marks the fight as arrived while watching and rebuilds the feed.
    void note_new_fight(const storage::FightDetail& fight);
    // A new session forgets which fights arrived while the previous one was shown.
    void set_session(std::optional<std::int64_t> session_id) override;

    std::vector<FightCard*> cards() const;
    QWidget* content() const;

protected:
    void rebuild() override;

private:
    IconCache& icons_;
    std::set<std::int64_t> fresh_;
    CardList* list_ = nullptr;
    // The cards shown, by fight id, with what they show.
    std::map<std::int64_t, std::pair<FightCardText, FightCard*>> shown_;
};

}  // namespace tallywick::gui
