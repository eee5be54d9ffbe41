#include "tallywick/gui/views/live.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

#include "tallywick/gui/format.h"
#include "tallywick/gui/iconcache.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

ItemNames item_names_of(storage::Store& store, const std::vector<const storage::FightDetail*>& fights) {
    std::vector<std::int64_t> gids;
    for (const auto* fight : fights) {
        for (const auto& fighter : fight->fighters) {
            for (const auto& line : fighter.loot) gids.push_back(line.item_gid);
        }
    }
    ItemNames names;
    for (const auto& [gid, info] : store.get_items(gids)) names[gid] = info.label();
    return names;
}

std::string shown_item_name(const ItemNames& names, std::int64_t gid) {
    const auto it = names.find(gid);
    return it != names.end() ? it->second : "#" + std::to_string(gid);
}

bool fighter_shown(const storage::FighterRow& fighter) {
    return fighter.is_player != 0 || !fighter.loot.empty() || fighter.kamas != 0;
}

QString loot_chip(const std::string& name, std::int64_t quantity, const std::optional<QString>& picture) {
    QString chip;
    if (picture) {
        chip += QStringLiteral("<img src=\"%1\" width=\"18\" height=\"18\"> ")
                    .arg(QUrl::fromLocalFile(*picture).toString().toHtmlEscaped());
    }
    chip += qs(name).toHtmlEscaped();
    chip += QStringLiteral(" <b style=\"color:%1\">\u00d7%2</b>").arg(theme::ACCENT).arg(quantity);
    return chip;
}

namespace {

QLabel* bold(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-weight: 700;"));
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

FightCard::FightCard(const storage::FightDetail& fight, const ItemNames& names, IconCache& icons, bool fresh,
                     QWidget* parent)
    : QFrame(parent), fight_id_(fight.id), fresh_(fresh) {
    setObjectName("card");
    if (fresh_) setStyleSheet(QStringLiteral("QFrame#card { border-color: %1; }").arg(theme::ACCENT));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 11, 14, 11);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout();
    header->setSpacing(11);
    header->addWidget(bold(qs(format::clock(fight.ended_at)), this));
    header->addWidget(muted(qs(format::fight_type(fight.fight_type)), this));
    header->addWidget(muted(qs(format::duration(fight.duration_s)), this));
    if (fight.contain_boss) header->addWidget(chip(tx("live.boss"), this));
    header->addStretch(1);
    map_ = muted(fight.map_label ? qs(*fight.map_label) : tx("live.map_pending"), this);
    header->addWidget(map_);
    layout->addLayout(header);

    for (const auto& fighter : fight.fighters) {
        if (!fighter_shown(fighter)) continue;
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        auto* name = bold(qs(fighter.display_name), this);
        name->setFixedWidth(150);
        row->addWidget(name);
        QLabel* loot = nullptr;
        if (fighter.loot.empty()) {
            loot = muted(tx("common.dash"), this);
        } else {
            QStringList chips;
            for (const auto& line : fighter.loot) {
                chips << loot_chip(shown_item_name(names, line.item_gid), line.quantity, icons.path(line.item_gid));
            }
            loot = new QLabel(chips.join(QStringLiteral("&nbsp;&nbsp; ")), this);
            loot->setTextFormat(Qt::RichText);
            loot->setWordWrap(true);
        }
        loot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        loot_.push_back(loot);
        row->addWidget(loot, 1);
        auto* kamas = new QLabel(qs(format::kamas(fighter.kamas)), this);
        kamas->setObjectName("kamas");
        kamas->setFixedWidth(90);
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

void LiveView::note_new_fight(const storage::FightDetail& fight) {
    // Shown by the refresh of every screen that follows a new fight.
    fresh_.insert(fight.id);
}

void LiveView::set_session(std::optional<std::int64_t> session_id) {
    if (session_id != session_) fresh_.clear();
    SessionScreen::set_session(session_id);
}

QWidget* LiveView::content() const { return list_->widget(); }

std::vector<FightCard*> LiveView::cards() const { return list_->cards<FightCard>(); }

void LiveView::rebuild() {
    std::vector<storage::FightDetail> fights;
    for (const auto& row : store_.list_fights(session_, MAX_FEED)) {
        if (auto detail = store_.fight_detail(row.id)) fights.push_back(std::move(*detail));
    }
    std::vector<const storage::FightDetail*> shown;
    for (const auto& fight : fights) shown.push_back(&fight);
    const auto names = item_names_of(store_, shown);

    auto* list = list_->start();
    QWidget* content = list->parentWidget();
    if (fights.empty()) list->addWidget(new Empty(tx("live.empty"), content));
    for (const auto& fight : fights) {
        list->addWidget(new FightCard(fight, names, icons_, fresh_.count(fight.id) > 0, content));
    }
    list_->finish();
}

}  // namespace tallywick::gui
