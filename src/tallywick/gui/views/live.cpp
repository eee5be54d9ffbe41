/*
 * Turns stored fights into cards for the feed and keeps the widgets that need no change between
 * two rebuilds. A rebuild reads the fights of the session, looks up their item names in one call
 * and formats each fight into a FightCardText. That value is compared with the one last shown for
 * the same fight id: if equal, the card on screen is used again, otherwise a new one is built from
 * it. The ids noted as new feed into the text as well, so noting a fight has to come before the
 * rebuild that shows its accent border.
 */
#include "tallywick/gui/views/live.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

#include "tallywick/gui/format.h"
#include "tallywick/gui/iconcache.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

// An id looted in two fights goes into the request twice, and the map still holds it once. An id
// the store returns nothing for gets no entry, which shown_item_name() handles.
ItemNames item_names_of(storage::Store& store, const std::vector<const storage::FightDetail*>& fights) {
    std::vector<std::int64_t> gids;
    for (const auto* fight : fights) {
        const std::vector<std::int64_t> ids = fight->item_ids();
        gids.insert(gids.end(), ids.begin(), ids.end());
    }
    ItemNames names;
    for (const auto& [gid, info] : store.get_items(gids)) names[gid] = info.label();
    return names;
}

std::string shown_item_name(const ItemNames& names, std::int64_t gid) {
    const auto it = names.find(gid);
    return it != names.end() ? it->second : "#" + std::to_string(gid);
}

// Measured with the application's font rather than a label's, so the cut is known before any
// widget exists. A name that fits comes back unchanged, and fight_card_text() relies on that to
// notice a cut.
QString chip_name(const std::string& name) {
    return QFontMetrics(QApplication::font()).elidedText(qs(name), Qt::ElideRight, LOOT_NAME_MAX_PX);
}

QString loot_chip(const std::string& name, std::int64_t quantity, const std::optional<QString>& picture) {
    QString chip;
    if (picture) {
        // The path becomes a file URL and is then escaped, because it sits inside a quoted
        // attribute of the rich text.
        chip += QStringLiteral("<img src=\"%1\" width=\"18\" height=\"18\"> ")
                    .arg(escaped(QUrl::fromLocalFile(*picture).toString()));
    }
    // The cut comes before the escaping. The other way round, the markup of an escaped character
    // would count in the width and could be cut in the middle.
    chip += escaped(chip_name(name));
    chip += QStringLiteral(" <b style=\"color:%1\">\u00d7%2</b>").arg(theme::ACCENT).arg(quantity);
    return chip;
}

namespace {

QLabel* bold(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-weight: 700;"));
    return label;
}

// A name from the traffic or the database, or a map's name from the server: plain and cut to fit.
ElidedLabel* outside_name(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new ElidedLabel(text, parent);
    label->setObjectName(QLatin1String(object_name));
    return label;
}

QLabel* chip(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 9px; padding: 1px 9px;"
                                        " color: %3; font-size: 12px;")
                             .arg(theme::PANEL_2, theme::LINE, theme::MUTED));
    return label;
}

}  // namespace

FightCardText fight_card_text(const storage::FightDetail& fight, const ItemNames& names, IconCache& icons,
                              bool fresh) {
    FightCardText text;
    text.fight_id = fight.id;
    text.fresh = fresh;
    text.clock = qs(format::clock(fight.ended_at));
    text.type = qs(format::fight_type(fight.fight_type));
    text.duration = qs(format::duration(fight.duration_s));
    text.boss = fight.contain_boss;
    // A fight without a map label shows a placeholder. Once the label is stored the text differs,
    // so the next rebuild replaces the card.
    text.map = fight.map_label ? qs(*fight.map_label) : tx("live.map_pending");
    for (const auto& fighter : fight.fighters) {
        // The card's rows can therefore be fewer than the fight's fighters, or none at all.
        if (!fighter.worth_a_line()) continue;
        FightCardText::Row row;
        row.name = qs(fighter.display_name);
        QStringList chips;
        QStringList full_names;
        bool cut = false;
        for (const auto& line : fighter.loot) {
            const std::string name = shown_item_name(names, line.item_gid);
            // The picture's path ends up in the text, so an icon cached after the card was drawn
            // also makes the next rebuild replace that card.
            chips << loot_chip(name, line.quantity, icons.path(line.item_gid));
            full_names << qs(name);
            // One shortened name is enough: the tool tip then lists all the fighter's items, the
            // short ones too.
            cut = cut || chip_name(name) != qs(name);
        }
        // The plain space after the non-breaking ones leaves the label a place to wrap between two
        // chips. Without loot the result is empty, which the card shows as a dash.
        row.loot = chips.join(QStringLiteral("&nbsp;&nbsp; "));
        if (cut) row.loot_tip = plain_tip(full_names.join(u'\n'));
        row.kamas = qs(format::kamas(fighter.kamas));
        text.rows.push_back(std::move(row));
    }
    return text;
}

FightCard::FightCard(const storage::FightDetail& fight, const ItemNames& names, IconCache& icons, bool fresh,
                     QWidget* parent)
    : FightCard(fight_card_text(fight, names, icons, fresh), parent) {}

// Builds the whole card once and offers no way to update it, so changed text needs a new card.
// Each row adds one label to each of the three lists, so the same index means the same fighter in
// all of them.
FightCard::FightCard(const FightCardText& text, QWidget* parent)
    : QFrame(parent), fight_id_(text.fight_id), fresh_(text.fresh) {
    setObjectName("card");
    // The selector names the object because QLabel derives from QFrame: a bare QFrame rule would
    // also reach the labels inside the card.
    if (fresh_) setStyleSheet(QStringLiteral("QFrame#card { border-color: %1; }").arg(theme::ACCENT));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 11, 14, 11);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout();
    header->setSpacing(11);
    header->addWidget(bold(text.clock, this));
    header->addWidget(muted(text.type, this));
    header->addWidget(muted(text.duration, this));
    if (text.boss) header->addWidget(chip(tx("live.boss"), this));
    header->addStretch(1);
    map_ = outside_name(text.map, "muted", this);
    header->addWidget(map_);
    layout->addLayout(header);

    for (const auto& fighter : text.rows) {
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        auto* name = outside_name(fighter.name, "fighterName", this);
        name->setStyleSheet(QStringLiteral("font-weight: 700;"));
        name->setFixedWidth(FIGHTER_NAME_PX);
        names_.push_back(name);
        row->addWidget(name);
        QLabel* loot = nullptr;
        if (fighter.loot.isEmpty()) {
            loot = muted(tx("common.dash"), this);
        } else {
            loot = new QLabel(fighter.loot, this);
            // Set outright, so that Qt does not have to guess from the content whether this is
            // markup.
            loot->setTextFormat(Qt::RichText);
            loot->setWordWrap(true);
            loot->setToolTip(fighter.loot_tip);
        }
        // The loot takes the width left between the two fixed columns, which keeps names and kamas
        // aligned from row to row.
        loot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        loot_.push_back(loot);
        row->addWidget(loot, 1);
        auto* kamas = new QLabel(fighter.kamas, this);
        kamas->setObjectName("kamas");
        kamas->setFixedWidth(KAMAS_PX);
        kamas_.push_back(kamas);
        kamas->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(kamas);
        layout->addLayout(row);
    }
}

LiveView::LiveView(storage::Store& store, IconCache& icons, QWidget* parent) : SessionScreen(store, parent), icons_(icons) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new CardList(10, this);
    layout->addWidget(list_);
}

// Only records the id and leaves the widgets alone. A card already drawn without the border is
// replaced at the next rebuild, since the flag is part of the compared text.
void LiveView::note_new_fight(const storage::FightDetail& fight) {
    // Shown by the refresh of every screen that follows a new fight.
    fresh_.insert(fight.id);
}

void LiveView::set_session(std::optional<std::int64_t> session_id) {
    // The comparison needs the previous session, so it comes before the base class gets the new
    // one. Choosing the same session again keeps the marks.
    if (session_id != session_) fresh_.clear();
    SessionScreen::set_session(session_id);
}

QWidget* LiveView::content() const { return list_->widget(); }

std::vector<FightCard*> LiveView::cards() const { return list_->cards<FightCard>(); }

void LiveView::rebuild() {
    std::vector<storage::FightDetail> fights;
    for (const auto& row : store_.list_fights(session_, MAX_FEED)) {
        // A listed fight whose detail comes back empty is left out of the feed.
        if (auto detail = store_.fight_detail(row.id)) fights.push_back(std::move(*detail));
    }
    // The pointers are taken once the vector is complete, because a growing vector moves its
    // elements and would leave earlier pointers dangling.
    std::vector<const storage::FightDetail*> shown;
    for (const auto& fight : fights) shown.push_back(&fight);
    const auto names = item_names_of(store_, shown);

    std::vector<QWidget*> cards;
    std::map<std::int64_t, std::pair<FightCardText, FightCard*>> on_screen;
    for (const auto& fight : fights) {
        auto text = fight_card_text(fight, names, icons_, fresh_.count(fight.id) > 0);
        FightCard* card = nullptr;
        if (const auto it = shown_.find(fight.id); it != shown_.end() && it->second.first == text) {
            card = it->second.second;  // unchanged: kept as it is, laid out already
        } else {
            card = new FightCard(text);
        }
        cards.push_back(card);
        // The text is moved only now, after the comparison and the new card have read it.
        on_screen.emplace(fight.id, std::make_pair(std::move(text), card));
    }
    // The placeholder is not recorded in on_screen, so it is never taken for a fight's card.
    if (fights.empty()) cards.push_back(new Empty(tx("live.empty")));
    // Deletes the cards no longer given, whose pointers go with the old map.
    list_->show(cards);
    shown_ = std::move(on_screen);
}

}  // namespace tallywick::gui
