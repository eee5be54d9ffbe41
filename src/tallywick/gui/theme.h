// The window's one look: a dark palette, the application-wide style sheet, and a proxy style that
// paints check boxes itself.
//
// The palette is always set, never taken from the desktop, so the window looks the same everywhere (a
// half-styled window looks broken). Every colour a screen uses comes from here.
#pragma once

#include <QPalette>
#include <QProxyStyle>
#include <QString>

class QApplication;

namespace tallywick::gui::theme {

inline constexpr const char* BG = "#12141a";
inline constexpr const char* PANEL = "#1a1d26";
inline constexpr const char* PANEL_2 = "#21252f";
inline constexpr const char* LINE = "#2c313d";
inline constexpr const char* TEXT = "#e7e9ee";
inline constexpr const char* MUTED = "#8d94a5";
inline constexpr const char* ACCENT = "#f0b429";
inline constexpr const char* ACCENT_DIM = "#6b5215";
inline constexpr const char* GOOD = "#4ac97e";
inline constexpr const char* BAD = "#e5645c";
inline constexpr const char* ZERO = "#454b59";
inline constexpr const char* INK = "#1a1400";

// The find dialog's first size, and that of a fight opened from it, in pixels.
inline constexpr int FIND_WIDTH = 1000;
inline constexpr int FIND_HEIGHT = 600;
inline constexpr int DETAIL_WIDTH = 820;
inline constexpr int DETAIL_HEIGHT = 420;

// Side of a check-box indicator, in pixels.
inline constexpr int INDICATOR = 16;

// The whole style sheet.
const QString& qss();

// How much lighter than MUTED the window colour of a radio button is, in Qt's per cent: the base
// style darkens it for the ring, which then reads as MUTED.
inline constexpr int RADIO_RING_LIGHTER = 150;

// The palette a radio button's indicator is drawn with: its style-sheet palette, with a fill, a ring
// and a dot that stand out from the dark background (the base style otherwise draws all three in it).
QPalette radio_palette(QPalette palette);

// Paints check-box indicators as a rounded box with a drawn tick or bar: a tick glyph is missing from
// some interface fonts, and once a style-sheet rule matches the indicator Qt stops asking the style
// and draws an empty coloured square. Everything else is left to the base style.
class CheckMarkStyle : public QProxyStyle {
    Q_OBJECT
public:
    explicit CheckMarkStyle(QStyle* base = nullptr);

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

// A new CheckMarkStyle over a fresh instance of the application's current style (made by name), or
// over Qt's default style. Never over the live style itself: the proxy takes ownership of its base,
// and the application deletes its old style when the new one is set.
CheckMarkStyle* check_mark_style(QApplication* app);

// Installs the check-mark style, then the style sheet. Once, before any window is built.
void apply(QApplication& app);

}  // namespace tallywick::gui::theme
