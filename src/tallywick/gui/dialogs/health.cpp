/*
 * Lays out the results of the diagnostic checks as a column of text, one block per check. The
 * constructor does the work: the checks run before its body starts and stay in checks_, then each
 * adds a message behind a coloured dot, followed by a fix and a link where it has them.
 * level_colour picks the dot's colour and detail_line styles the lines beneath.
 */
#include "tallywick/gui/dialogs/health.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "tallywick/gui/dialogs/buttons.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::gui {

namespace {

// The lines under a check's message: indented under its dot, a little smaller.
QLabel* detail_line(const QString& text, const char* colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; margin-left: 18px; font-size: 13px;").arg(QLatin1String(colour)));
    return label;
}

}  // namespace

const char* level_colour(diagnostics::Level level) {
    switch (level) {
        case diagnostics::Level::ok: return theme::GOOD;
        case diagnostics::Level::warning: return theme::ACCENT;
        case diagnostics::Level::error: return theme::BAD;
    }
    // Reached only by a value outside the three enumerators, which then shows as an error rather
    // than as good.
    return theme::BAD;
}

HealthDialog::HealthDialog(const std::optional<std::string>& interface,
                           const std::optional<std::filesystem::path>& database, QWidget* parent,
                           const diagnostics::Probes& probes)
    : QDialog(parent), checks_(diagnostics::run_all(interface, database, probes)) {
    setWindowTitle(qs(i18n::t("health.window_title")));
    setMinimumWidth(560);
    auto* root = new QVBoxLayout(this);
    root->setSpacing(10);
    for (const auto& check : checks_) {
        // Both values go in with one arg call, so a "%1" inside the message stays as text. The
        // message is escaped because the label reads markup.
        auto* line = new QLabel(QStringLiteral("<b style=\"color:%1\">\u25CF</b>&nbsp;&nbsp;%2")
                                    .arg(QLatin1String(level_colour(check.level())), escaped(qs(check.message))),
                                this);
        line->setTextFormat(Qt::RichText);
        line->setWordWrap(true);
        root->addWidget(line);
        if (check.fix) {
            auto* fix = detail_line(qs(*check.fix), theme::MUTED, this);
            // The fix is passed unescaped, so the label must not read markup: angle brackets in a
            // command would otherwise vanish as a tag.
            fix->setTextFormat(Qt::PlainText);
            // A fix may be a command line, to be copied into a terminal.
            fix->setTextInteractionFlags(Qt::TextSelectableByMouse);
            root->addWidget(fix);
        }
        if (check.url) {
            const QString url = qs(*check.url);
            auto* link = detail_line(QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
                                         .arg(escaped(url), QLatin1String(theme::ACCENT), escaped(url)),
                                     theme::TEXT, this);
            link->setTextFormat(Qt::RichText);
            link->setOpenExternalLinks(true);
            root->addWidget(link);
        }
    }
    // Takes up spare height, so the checks stay together at the top and the buttons at the bottom.
    root->addStretch(1);
    buttons_ = standard_buttons(QDialogButtonBox::Close, this);
    // Close, like Escape, only closes: the window does not look at how.
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons_);
}

}  // namespace tallywick::gui
