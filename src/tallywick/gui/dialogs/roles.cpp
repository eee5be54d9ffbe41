/*
 * Shows a self-or-client radio pair for each known character and writes the answers back in one
 * store call. The constructor reads stored roles, appearances and unnamed players once, merges
 * them into names_, and builds one button group per entry in choices_. save() walks names_ again
 * and reads each group, so both must hold the same keys. untouched_defaults_ links the two steps:
 * it marks the answers that were only a preset.
 */
#include "tallywick/gui/dialogs/roles.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <set>
#include <utility>

#include "tallywick/gui/dialogs/buttons.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::gui {

namespace {


}  // namespace

RolesDialog::RolesDialog(storage::Store& store, QWidget* parent) : QDialog(parent), store_(store) {
    setWindowTitle(tx("roles.window_title"));
    setMinimumWidth(460);
    auto* root = new QVBoxLayout(this);
    root->setSpacing(12);
    root->addWidget(section_title(tx("roles.question"), this));
    auto* explanation = muted(tx("roles.explanation"), this);
    explanation->setWordWrap(true);
    root->addWidget(explanation);

    const auto roles = store_.character_roles();
    // std::set orders std::string bytewise, which for UTF-8 is code-point order.
    std::set<std::string> names;
    for (const auto& appearance : store_.player_appearances()) names.insert(appearance.name);
    // Filled before the roles are merged below, which needs it to tell unnamed identities from
    // real names.
    std::map<std::string, QString> unnamed_info;
    std::vector<std::string> unnamed;
    for (const auto& player : store_.unnamed_players()) {
        unnamed.push_back(player.identity);
        const std::string fights = format::number(player.fights);
        unnamed_info[player.identity] =
            player.level ? qs(i18n::t("roles.unnamed", {{"fights", fights}, {"level", format::number(*player.level)}}))
                         : qs(i18n::t("roles.unnamed_no_level", {{"fights", fights}}));
    }
    // A stored role may belong to a player still without a name. Such an identity, say "#7", is
    // skipped here because it is already in the unnamed block and would otherwise be listed twice.
    for (const auto& [name, record] : roles) {
        if (!unnamed_info.contains(name)) names.insert(name);
    }
    names_.assign(names.begin(), names.end());
    names_.insert(names_.end(), unnamed.begin(), unnamed.end());

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setMaximumHeight(320);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setSpacing(6);
    if (names_.empty()) rows->addWidget(muted(tx("roles.nobody_seen"), list));
    for (const auto& name : names_) {
        const auto stored = roles.find(name);
        auto* row = new QHBoxLayout();
        auto* label = new ElidedLabel(qs(name), list);
        label->setMinimumWidth(160);
        row->addWidget(label);
        if (stored != roles.end() && stored->second.source == storage::RoleSource::inferred) row->addWidget(muted(tx("roles.inferred"), list));
        if (const auto info = unnamed_info.find(name); info != unnamed_info.end()) {
            row->addWidget(muted(info->second, list));
            // Must equal the button checked below when no role is stored, or save() would take the
            // preset for a changed answer.
            if (stored == roles.end()) untouched_defaults_.emplace(name, CLIENT_ID);
        }
        row->addStretch(1);
        auto* self = new QRadioButton(tx("roles.self"), list);
        auto* client = new QRadioButton(tx("roles.client"), list);
        // All radio buttons share the parent list, where Qt would let only one of them be checked;
        // a group per character keeps the pairs independent.
        auto* group = new QButtonGroup(this);
        group->setExclusive(true);
        group->addButton(self, SELF_ID);
        group->addButton(client, CLIENT_ID);
        (stored != roles.end() && stored->second.role == storage::Role::self ? self : client)->setChecked(true);
        // One button of the pair is checked by now, self only for a stored self role, so
        // checkedId() never gives the -1 of an empty group.
        row->addWidget(self);
        row->addWidget(client);
        rows->addLayout(row);
        choices_.emplace(name, group);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    root->addWidget(scroll);

    buttons_ = standard_buttons(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &RolesDialog::save);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons_);
}

QButtonGroup* RolesDialog::choice(const std::string& name) const {
    const auto found = choices_.find(name);
    return found == choices_.end() ? nullptr : found->second;
}

void RolesDialog::save() {
    // Every listed character is written, unchanged answers too: after Save each role counts as
    // confirmed by hand. One commit for them all rather than a disk flush per character.
    std::vector<std::pair<std::string, storage::Role>> answers;
    answers.reserve(names_.size());
    for (const auto& name : names_) {
        // at() relies on the constructor having made a group for each entry of names_.
        const int chosen = choices_.at(name)->checkedId();
        // Compares the answer, not the clicks. "#7" without a stored role starts at 0 (client):
        // left there, or switched and switched back, 0 equals 0 and it is skipped; set to self, 1
        // differs from 0 and it is written.
        if (const auto left = untouched_defaults_.find(name); left != untouched_defaults_.end() && left->second == chosen) continue;
        answers.emplace_back(name, chosen == SELF_ID ? storage::Role::self : storage::Role::client);
    }
    // With nothing to write the store is not called, yet the dialog still accepts.
    if (!answers.empty()) store_.set_character_roles(answers, storage::RoleSource::manual);
    accept();
}

}  // namespace tallywick::gui
