/*
 * Gives the application its look in two layers: a style sheet filled in from the palette
 * constants, and a proxy style that draws what the sheet leaves to it. apply() joins them,
 * registering the arrow images, installing the style and then setting the sheet. While painting,
 * CheckMarkStyle draws check boxes itself, passes radio buttons to the base style with a changed
 * palette, and forwards the other elements untouched. The sheet has no rule for check-box or radio
 * indicators, and adding one would bypass that drawing.
 */
#include "tallywick/gui/theme.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QStyleFactory>
#include <QStyleOption>

// The arrows of the spin boxes live in a resource of this static library, which nothing else refers to
// by name: registered by hand, or the linker would leave it out. At file scope: the macro declares a
// function of the global namespace.
static void register_theme_resources() { Q_INIT_RESOURCE(theme); }

namespace tallywick::gui::theme {

const QString& qss() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid and the replacements run once.
    static const QString sheet = [] {
        QString s = QStringLiteral(R"(
QWidget { background: @BG; color: @TEXT; font-family: "Segoe UI", system-ui, sans-serif; font-size: 14px; }
QToolTip { background: @PANEL_2; color: @TEXT; border: 1px solid @LINE; padding: 4px; }
QFrame#panel, QScrollArea, QGroupBox { background: @PANEL; border: 1px solid @LINE; border-radius: 10px; }
QFrame#card { background: @PANEL; border: 1px solid @LINE; border-radius: 10px; }
QFrame#notice { background: rgba(240, 180, 41, 24); border: 1px solid @ACCENT_DIM; border-left: 3px solid @ACCENT; border-radius: 10px; }
QFrame#notice QLabel { color: #d9c8a2; font-size: 13px; background: transparent; }
QFrame#noticeError { background: rgba(229, 100, 92, 26); border: 1px solid @BAD; border-left: 3px solid @BAD; border-radius: 10px; }
QFrame#noticeError QLabel { color: #f0b3ae; font-size: 13px; background: transparent; }
QLabel { background: transparent; }
QLabel#brand { font-size: 20px; font-weight: 700; }
QLabel#muted, QLabel#cardKey { color: @MUTED; }
QLabel#cardKey { font-size: 11px; }
QLabel#cardValue { font-size: 22px; font-weight: 700; }
QLabel#cardValueAccent { font-size: 22px; font-weight: 700; color: @ACCENT; }
QLabel#pill { border: 1px solid @LINE; border-radius: 11px; background: @PANEL; color: @MUTED; padding: 4px 11px; font-size: 13px; }
QLabel#kamas { color: @ACCENT; font-weight: 600; }
QLabel#empty { color: @MUTED; font-size: 15px; }
QLabel#sectionTitle { font-size: 16px; font-weight: 700; }
QPushButton { background: @PANEL_2; border: 1px solid @LINE; border-radius: 6px; padding: 6px 12px; }
QPushButton:hover { border-color: @MUTED; }
QPushButton:disabled { color: @MUTED; }
QPushButton#primary { background: @ACCENT; color: @INK; border-color: @ACCENT; font-weight: 600; }
QPushButton#primary:hover { background: #ffc63d; }
QPushButton#link { background: transparent; border: none; color: @ACCENT; text-align: left; padding: 2px; }
QTabWidget::pane { border: none; }
QTabBar::tab { background: transparent; color: @MUTED; border: 1px solid transparent; border-radius: 13px; padding: 6px 14px; margin-right: 4px; }
QTabBar::tab:selected { background: @PANEL_2; border-color: @LINE; color: @TEXT; }
QTabBar::tab:hover { color: @TEXT; }
QTableView, QTreeWidget, QListWidget { background: @PANEL; border: 1px solid @LINE; border-radius: 10px; gridline-color: @LINE; selection-background-color: @ACCENT_DIM; selection-color: @TEXT; alternate-background-color: @BG; }
QTableView::item, QTreeWidget::item { padding: 5px 8px; border: none; }
QTableView::item:selected, QTreeWidget::item:selected { background: @ACCENT_DIM; color: @TEXT; }
QHeaderView::section { background: @PANEL_2; color: @MUTED; border: none; border-bottom: 1px solid @LINE; border-right: 1px solid @LINE; padding: 7px 10px; font-size: 11px; font-weight: 600; }
QHeaderView::section:hover { color: @TEXT; }
QTableCornerButton::section { background: @PANEL_2; border: none; }
QComboBox, QLineEdit, QSpinBox { background: @PANEL_2; border: 1px solid @LINE; border-radius: 6px; padding: 5px 10px; }
QComboBox:hover, QLineEdit:hover, QSpinBox:hover { border-color: @MUTED; }
QSpinBox { padding-right: 22px; }
QSpinBox::up-button, QSpinBox::down-button { subcontrol-origin: border; width: 20px; background: transparent; border: none; }
QSpinBox::up-button { subcontrol-position: top right; }
QSpinBox::down-button { subcontrol-position: bottom right; }
QSpinBox::up-arrow { image: url(:/tallywick/spin-up.png); width: 10px; height: 6px; }
QSpinBox::down-arrow { image: url(:/tallywick/spin-down.png); width: 10px; height: 6px; }
QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off { image: url(:/tallywick/spin-up-off.png); }
QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off { image: url(:/tallywick/spin-down-off.png); }
QComboBox::drop-down { border: none; width: 18px; }
QComboBox QAbstractItemView { background: @PANEL_2; border: 1px solid @LINE; selection-background-color: @ACCENT_DIM; }
QCheckBox { spacing: 7px; }
QScrollBar:vertical, QScrollBar:horizontal { background: transparent; width: 10px; height: 10px; }
QScrollBar::handle:vertical, QScrollBar::handle:horizontal { background: @LINE; border-radius: 5px; min-height: 30px; min-width: 30px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: @MUTED; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0px; width: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QSplitter::handle { background: @LINE; }
QMenu { background: @PANEL_2; border: 1px solid @LINE; padding: 4px; }
QMenu::item { padding: 6px 22px; border-radius: 4px; }
QMenu::item:selected { background: @ACCENT_DIM; }
QCheckBox, QRadioButton { border: 1px solid transparent; border-radius: 4px; padding: 1px 3px; }
QPushButton:focus, QComboBox:focus, QLineEdit:focus, QSpinBox:focus, QCheckBox:focus, QRadioButton:focus { border-color: @ACCENT; }
QPushButton#primary:focus { border-color: @TEXT; }
QTableView:focus, QTreeWidget:focus, QListWidget:focus { border-color: @ACCENT_DIM; }
)");
        // Longest names first, so @PANEL does not eat the start of @PANEL_2.
        const std::pair<const char*, const char*> colours[] = {
            {"@ACCENT_DIM", ACCENT_DIM}, {"@PANEL_2", PANEL_2}, {"@ACCENT", ACCENT}, {"@PANEL", PANEL},
            {"@MUTED", MUTED},           {"@LINE", LINE},       {"@TEXT", TEXT},     {"@GOOD", GOOD},
            {"@ZERO", ZERO},             {"@BAD", BAD},         {"@INK", INK},       {"@BG", BG},
        };
        // Plain text replacement in table order. Were @ACCENT handled before @ACCENT_DIM, the
        // latter would end up as "#f0b429_DIM", which is no colour. A new name that begins with an
        // existing one must therefore stand before it in the table.
        for (const auto& [name, value] : colours) s.replace(QLatin1String(name), QLatin1String(value));
        return s.trimmed();
    }();
    return sheet;
}

// Takes the palette by value and returns the changed copy, so the caller's style option keeps its
// own colours. The three colour groups are all set, since a style picks the group by the widget's
// state; the disabled one differs only in its muted text colours.
QPalette radio_palette(QPalette palette) {
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Base, QColor(PANEL_2));
        // Styles draw the ring in a darker shade of the window colour.
        palette.setColor(group, QPalette::Window, QColor(MUTED).lighter(RADIO_RING_LIGHTER));
        palette.setColor(group, QPalette::Text, QColor(group == QPalette::Disabled ? MUTED : TEXT));
        palette.setColor(group, QPalette::WindowText, QColor(group == QPalette::Disabled ? MUTED : TEXT));
        palette.setColor(group, QPalette::Highlight, QColor(ACCENT));
    }
    return palette;
}

CheckMarkStyle::CheckMarkStyle(QStyle* base) : QProxyStyle(base) {}

int CheckMarkStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    // Width and height get the same number, which keeps the indicator square; drawPrimitive()
    // relies on this when it scales the mark by the width alone. Radio buttons have metrics of
    // their own and keep the base style's size.
    if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight) return INDICATOR;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

// Handles three cases in turn: a radio button is drawn by the base style with swapped colours,
// anything else that is not a check box goes to the base style unchanged, and a check box is
// painted here in full.
void CheckMarkStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
    if (element == PE_IndicatorRadioButton && option != nullptr) {
        // The base style draws the radio button from the palette the style sheet gave the widget, in
        // which the fill, the ring and the window are all the background: the colours are swapped for
        // visible ones, the shape stays the base style's.
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
            // The option is const and belongs to the caller, so the palette is changed on a copy.
            // Copying it as a QStyleOptionButton keeps the button's extra fields, which a plain
            // QStyleOption copy would drop.
            QStyleOptionButton visible(*button);
            visible.palette = radio_palette(option->palette);
            QProxyStyle::drawPrimitive(element, &visible, painter, widget);
        } else {
            QStyleOption visible(*option);
            visible.palette = radio_palette(option->palette);
            QProxyStyle::drawPrimitive(element, &visible, painter, widget);
        }
        return;
    }
    // Calls with a null option or painter end here too, so the code below can use both without
    // checking.
    if (element != PE_IndicatorCheckBox || option == nullptr || painter == nullptr) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const bool enabled = option->state.testFlag(State_Enabled);
    const bool on = option->state.testFlag(State_On);
    // State_NoChange is the third state of a tristate box, neither checked nor unchecked.
    const bool partial = option->state.testFlag(State_NoChange);
    const bool hovered = option->state.testFlag(State_MouseOver);

    // A 1-pixel pen is centred on its path, so half a pixel is taken off each side to make the
    // line cover whole pixels. A 16 by 16 indicator at the origin gives a box from 0.5 to 15.5,
    // with a side of 15.
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool filled = on || partial;
    // A filled box keeps the accent edge even under the mouse; hovering shows only on an empty
    // one.
    const QColor edge(filled ? ACCENT : hovered ? MUTED : LINE);

    // The painter is shared with the rest of the widget's drawing. Without this save and the
    // restore at the end, the opacity, pen and brush set here would carry over to whatever is
    // painted next.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    // Applies to the fill, the edge and the mark together, so a disabled box fades as a whole
    // without separate colours.
    painter->setOpacity(enabled ? 1.0 : 0.45);
    painter->setPen(QPen(edge, 1.0));
    painter->setBrush(QColor(filled ? ACCENT : PANEL_2));
    painter->drawRoundedRect(box, 4, 4);
    if (filled) {
        QPen mark(QColor(INK), 2.0);
        mark.setCapStyle(Qt::RoundCap);
        mark.setJoinStyle(Qt::RoundJoin);
        painter->setPen(mark);
        // The polyline is not filled in any case; this drops the accent brush so that only the pen
        // makes the mark.
        painter->setBrush(Qt::NoBrush);
        const double side = box.width();
        // The bar is for the partial state alone; if both flags are set, the tick wins. With a
        // side of 15 the bar runs from x 4.4 to 11.6 at half height.
        if (partial && !on) {
            const double y = box.center().y();
            painter->drawLine(QPointF(box.left() + 0.26 * side, y), QPointF(box.right() - 0.26 * side, y));
        } else {
            // Start, low corner and upper end of the tick, as fractions of the side so that it
            // scales with INDICATOR. For the 16-pixel box at the origin these are (4.1, 8.45),
            // (6.95, 11.15) and (12.05, 5.15).
            const QPointF tick[] = {
                {box.left() + 0.24 * side, box.top() + 0.53 * side},
                {box.left() + 0.43 * side, box.top() + 0.71 * side},
                {box.left() + 0.77 * side, box.top() + 0.31 * side},
            };
            painter->drawPolyline(tick, 3);
        }
    }
    painter->restore();
}

CheckMarkStyle* check_mark_style(QApplication* app) {
    QStyle* base = nullptr;
    if (app != nullptr && app->style() != nullptr) {
        const QString name = app->style()->objectName();
        // The factory returns null for a name it does not know. A null base, from here or from a
        // missing application or style name, makes QProxyStyle fall back to the default style.
        if (!name.isEmpty()) base = QStyleFactory::create(name);
    }
    return new CheckMarkStyle(base);
}

void apply(QApplication& app) {
    // Comes before the style sheet, whose spin-box rules load their arrow images from this
    // resource.
    register_theme_resources();
    // check_mark_style() reads the current style's name before setStyle() replaces and deletes
    // that style. The application then owns the new one.
    QApplication::setStyle(check_mark_style(&app));
    app.setStyleSheet(qss());
}

}  // namespace tallywick::gui::theme
