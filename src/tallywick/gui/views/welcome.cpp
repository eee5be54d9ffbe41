/*
 * Turns what is known about capture rights, the running capture and the user's characters into a
 * list of steps, and draws each step as a row of labels above a field for names. Facts arrive by
 * two ways: show_status copies the capture counters, while refresh runs a stale rights check and
 * rereads the roles from the store. Both end in render, which rebuilds the whole list from facts_
 * and writes it into labels made once by the constructor. welcome_steps touches neither widgets
 * nor the store.
 */
#include "tallywick/gui/views/welcome.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <set>

#include "tallywick/common/log.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/views/screen.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::gui {

namespace {

// Must equal the number of steps welcome_steps pushes: the constructor makes this many rows, and
// render indexes both steps_ and rows_ up to it.
constexpr std::size_t STEPS = 3;

}  // namespace

// Pushes the same steps in the same order whatever the facts are, because render pairs step i with
// row i; a missing fact changes a step's state and detail, not its presence.
std::vector<WelcomeStep> welcome_steps(const WelcomeFacts& facts) {
    std::vector<WelcomeStep> steps;

    WelcomeStep rights{StepState::todo, i18n::t("welcome.rights"), "", std::nullopt};
    if (facts.capturing) {
        // A running capture is the proof: it opened its interface.
        rights.state = StepState::done;
        // A failed check would contradict the capture that is running, so its message and fix are
        // passed over and the line names the device instead.
        rights.detail = facts.rights && facts.rights->ok ? facts.rights->message
                                                         : i18n::t("header.capture_device", {{"interface", facts.device}});
    } else if (facts.rights) {
        rights.state = facts.rights->ok ? StepState::done : StepState::todo;
        rights.detail = facts.rights->message;
        if (!facts.rights->ok) rights.fix = facts.rights->fix;
    }
    steps.push_back(std::move(rights));

    WelcomeStep capture{StepState::todo, i18n::t("welcome.capture"), "", std::nullopt};
    if (!facts.capturing) {
        capture.detail = i18n::t("welcome.capture_off");
    } else if (facts.game_segments == 0) {
        capture.detail = i18n::t("welcome.capture_waiting", {{"interface", facts.device}});
    } else {
        capture.state = StepState::done;
        capture.detail = i18n::t("welcome.capture_seen", {{"interface", facts.device},
                                                          {"count", format::number(static_cast<std::int64_t>(facts.game_segments))}});
    }
    steps.push_back(std::move(capture));

    WelcomeStep own{facts.own.empty() ? StepState::todo : StepState::done, i18n::t("welcome.characters"), "", std::nullopt};
    own.detail = facts.own.empty() ? i18n::t("welcome.characters_none")
                                   : i18n::t("welcome.characters_known", {{"names", join_names(facts.own)}});
    steps.push_back(std::move(own));
    return steps;
}

// For example " Foo, Bar,,Foo " gives Foo and Bar. The comparison is exact, so "foo" and "Foo"
// both stay.
std::vector<std::string> typed_names(const QString& text) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const std::string name = part.trimmed().toStdString();
        // insert().second is false for a repeat. The set serves only this test; the vector keeps
        // the typing order, which the set would lose by sorting.
        if (name.empty() || !seen.insert(name).second) continue;
        names.push_back(name);
    }
    return names;
}

// The labels have this panel as their parent, so Qt deletes them with it and a Row can be copied
// as plain pointers.
WelcomePanel::WelcomePanel(storage::Store& store, QWidget* parent) : QFrame(parent), store_(store) {
    setObjectName("card");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    layout->addWidget(section_title(tx("welcome.title"), this));
    for (std::size_t i = 0; i < STEPS; ++i) {
        Row row;
        auto* head = new QHBoxLayout();
        head->setSpacing(10);
        row.title = new QLabel(this);
        row.title->setStyleSheet(QStringLiteral("font-weight: 700;"));
        row.title->setWordWrap(true);
        head->addWidget(row.title, 1);
        row.state = new QLabel(this);
        head->addWidget(row.state, 0, Qt::AlignTop);
        layout->addLayout(head);
        // Word-wrapped and plain: the details carry interface names and paths, and must fit the
        // width the ledger gives in every language.
        row.detail = muted(QString(), this);
        row.detail->setWordWrap(true);
        row.detail->setTextFormat(Qt::PlainText);
        layout->addWidget(row.detail);
        row.fix = new QLabel(this);
        row.fix->setWordWrap(true);
        row.fix->setTextFormat(Qt::PlainText);
        // The setcap line is to be copied into a terminal.
        row.fix->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row.fix->hide();
        layout->addWidget(row.fix);
        rows_.push_back(row);
    }
    auto* entry = new QHBoxLayout();
    entry->setSpacing(8);
    names_ = new QLineEdit(this);
    names_->setPlaceholderText(tx("welcome.names_placeholder"));
    connect(names_, &QLineEdit::returnPressed, this, &WelcomePanel::add_names);
    entry->addWidget(names_, 1);
    add_ = new QPushButton(tx("welcome.add"), this);
    add_->setObjectName("primary");
    connect(add_, &QPushButton::clicked, this, &WelcomePanel::add_names);
    entry->addWidget(add_);
    layout->addLayout(entry);
    // Comes last, since it needs rows_ filled; the panel shows its steps from the default facts
    // before any status or refresh arrives.
    render();
}

// A result from an earlier check says nothing about the new one, so it is marked stale at once.
void WelcomePanel::set_rights_check(RightsCheck check) {
    rights_check_ = std::move(check);
    recheck_rights();
}

void WelcomePanel::recheck_rights() {
    // The flag stays set until refresh uses it, so several calls while the panel is hidden cost
    // one check.
    rights_stale_ = true;
    // Out of sight it waits for the ledger's next rebuild.
    if (isVisible()) refresh();
}

void WelcomePanel::show_status(const service::ServiceStatus& status) {
    // A status without capture counters counts as zero segments.
    const std::uint64_t segments = status.capture ? status.capture->segments : 0;
    // A status that changes none of the three facts shown here returns early, without rebuilding
    // the steps or touching the labels.
    if (facts_.capturing == status.capturing && facts_.device == status.capture_device && facts_.game_segments == segments) {
        return;
    }
    facts_.capturing = status.capturing;
    facts_.device = status.capture_device;
    facts_.game_segments = segments;
    render();
}

void WelcomePanel::refresh() {
    // Without a check function the flag stays set, so a function given later is still run.
    if (rights_stale_ && rights_check_) {
        rights_stale_ = false;
        facts_.rights = rights_check_();
    }
    // Rebuilt from nothing each time, so a character whose role is no longer self drops out of the
    // list.
    facts_.own.clear();
    for (const auto& [name, record] : store_.character_roles()) {
        if (record.role == storage::Role::self) facts_.own.push_back(name);
    }
    render();
}

void WelcomePanel::focus_names() { names_->setFocus(Qt::OtherFocusReason); }

void WelcomePanel::add_names() {
    const std::vector<std::string> names = typed_names(names_->text());
    // An empty field, or one with only commas and spaces, writes nothing and emits nothing.
    if (names.empty()) return;
    for (const std::string& name : names) store_.set_character_role(name, storage::Role::self, storage::RoleSource::manual);
    log::of<"gui.welcome">()->info("{} characters entered as the user's own", names.size());
    names_->clear();
    // Refreshed before the signal, so whoever handles it already finds the new names in steps().
    refresh();
    Q_EMIT names_added();
}

void WelcomePanel::render() {
    steps_ = welcome_steps(facts_);
    for (std::size_t i = 0; i < STEPS; ++i) {
        const WelcomeStep& step = steps_[i];
        const Row& row = rows_[i];
        row.title->setText(qs(step.title));
        const bool done = step.state == StepState::done;
        row.state->setText(tx(done ? "welcome.done" : "welcome.todo"));
        row.state->setStyleSheet(QStringLiteral("color: %1; font-weight: 700;").arg(QLatin1String(done ? theme::GOOD : theme::ACCENT)));
        row.detail->setText(qs(step.detail));
        row.detail->setVisible(!step.detail.empty());
        // A step without a fix empties the label as well as hiding it, so no earlier command
        // lingers there.
        row.fix->setText(qs(step.fix.value_or("")));
        row.fix->setVisible(step.fix.has_value());
    }
}

}  // namespace tallywick::gui
