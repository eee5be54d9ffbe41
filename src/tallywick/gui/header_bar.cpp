/*
 * Builds the header as one horizontal row: a wrapping area with the brand and status pills, then
 * the capture button, the menu button and the install button. Clicks on the capture button and on
 * five of the menu entries are passed on as signals of the header, so it carries out none of these
 * requests itself. The update check, the uninstall entry and the install button get no connection
 * here; they are reached through accessors.
 */
#include "tallywick/gui/header_bar.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include "tallywick/gui/flow.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"
#include "tallywick/gui/widgets.h"

namespace tallywick::gui {

HeaderBar::HeaderBar(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The brand and the pills wrap onto a second line rather than push the buttons out of the window.
    auto* left = new QWidget(this);
    // Gaps are 12 between neighbours, as in the outer row, and 6 between wrapped lines. Adding a
    // widget to this layout moves it under `left`, although it is created with the header as
    // parent.
    auto* wrapping = new FlowLayout(left, 12, 6);
    auto* brand = new QLabel(
        QStringLiteral("<span style=\"color:%1\">Tally</span><span style=\"color:%2\">wick</span>")
            .arg(QLatin1String(theme::ACCENT), QLatin1String(theme::TEXT)),
        this);
    brand->setObjectName("brand");
    brand->setTextFormat(Qt::RichText);
    wrapping->addWidget(brand);

    capture_pill_ = new StatusPill(QString(), this);
    fights_pill_ = new StatusPill(QString(), this);
    packs_pill_ = new StatusPill(QString(), this);
    // Hidden, the pill counts as an empty item, so the wrapping layout reserves no gap for it
    // until it is shown.
    packs_pill_->hide();
    wrapping->addWidget(capture_pill_);
    wrapping->addWidget(fights_pill_);
    wrapping->addWidget(packs_pill_);
    // The only stretch in the row: `left` takes the spare width, which keeps the buttons at the
    // right edge, and it is the part that wraps when space runs short.
    row->addWidget(left, 1);

    capture_button_ = new QPushButton(tx("header.start"), this);
    capture_button_->setObjectName("primary");
    connect(capture_button_, &QPushButton::clicked, this, &HeaderBar::capture_clicked);
    row->addWidget(capture_button_);

    menu_button_ = new QPushButton(tx("header.menu"), this);
    menu_ = new QMenu(menu_button_);
    find_action_ = menu_->addAction(tx("menu.find"));
    find_action_->setShortcut(QKeySequence::Find);
    connect(find_action_, &QAction::triggered, this, &HeaderBar::find_requested);
    connect(menu_->addAction(tx("menu.charts")), &QAction::triggered, this, &HeaderBar::charts_requested);
    menu_->addSeparator();
    connect(menu_->addAction(tx("menu.roles")), &QAction::triggered, this, &HeaderBar::roles_requested);
    connect(menu_->addAction(tx("menu.health")), &QAction::triggered, this, &HeaderBar::health_requested);
    connect(menu_->addAction(tx("menu.settings")), &QAction::triggered, this, &HeaderBar::settings_requested);
    menu_->addSeparator();
    check_update_action_ = menu_->addAction(tx("menu.check_updates"));
    menu_->addSeparator();
    uninstall_action_ = menu_->addAction(tx("menu.uninstall"));
    // Shown only beside an uninstaller, which the update flow looks for.
    uninstall_action_->setVisible(false);
    menu_button_->setMenu(menu_);
    row->addWidget(menu_button_);

    install_button_ = new QPushButton(tx("update.install_short"), this);
    install_button_->setObjectName("primary");
    // Hidden explicitly so that showing the header does not reveal it; it has to be shown by a
    // call of its own.
    install_button_->hide();
    row->addWidget(install_button_);
}

}  // namespace tallywick::gui
