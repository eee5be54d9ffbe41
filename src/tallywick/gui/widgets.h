// The building blocks of every screen: labelled numbers (Card, CardRow), an amber or red explanatory
// band (Notice), a dot-and-caption status label (StatusPill), the message of a screen with nothing to
// show (Empty), and two label factories. They take their look from the style sheet by object name.
//
// Text from outside (a character name from the game or from a database someone shared, an item or map
// name from a server) is never read as markup: a QLabel or a tool tip takes text that looks like HTML
// for HTML, and an <img> in a name would draw a local file. Such text goes through the helpers below:
// set_plain_text() or ElidedLabel for a label of its own, escaped() inside markup of ours, plain_tip()
// for a tool tip.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QSpinBox>
#include <QString>
#include <QWidget>
#include <initializer_list>
#include <map>

#include "tallywick/gui/format.h"

class QHBoxLayout;
class QResizeEvent;
class QTreeWidget;

namespace tallywick::gui {

// ---------------------------------------------------------------- outside text

// Shows `text` on `label` as it is, markup characters included; returns the label.
QLabel* set_plain_text(QLabel* label, const QString& text);
// `text` for a place that holds markup of ours (a loot chip, a notice): "<", ">", "&" and quotes escaped.
QString escaped(const QString& text);
// A tool tip that shows `text` literally. Qt guesses whether a tool tip is rich text, so plain text
// that looks like markup would render: such text is escaped and handed over as rich text on purpose,
// line breaks kept; any other text is returned as it is.
QString plain_tip(const QString& text);

// A one-line label of outside text, shown as plain text and cut with "…" to the width it is given, the
// whole text then in its tool tip. It asks for the width of its whole text (up to ELIDED_HINT_MAX_PX)
// but accepts a few characters' width, so a 10 000-character name cannot widen what holds it.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    void set_full_text(const QString& text);
    const QString& full_text() const { return full_; }
    // Whether the text shown is cut.
    bool elided() const { return text() != line_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
    QString line_;  // full_ on one line: its line breaks and other controls as spaces
};

// The widest an ElidedLabel asks to be, and the characters it keeps at the least (before the "…").
inline constexpr int ELIDED_HINT_MAX_PX = 480;
inline constexpr int ELIDED_MIN_CHARS = 4;

// A caption (upper case) above a value.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(const QString& caption, const QString& value = QStringLiteral("\u2014"), bool accent = false,
                  QWidget* parent = nullptr);
    void set_value(const QString& text);
    QString value() const;
    QString caption() const;

private:
    QLabel* caption_;
    QLabel* value_;
};

// A row of cards, each remembered under a key of the caller's choosing.
class CardRow : public QWidget {
    Q_OBJECT
public:
    explicit CardRow(QWidget* parent = nullptr);
    Card* add(const QString& key, const QString& caption, bool accent = false);
    // A key that was never added is a programming error: std::out_of_range.
    void set(const QString& key, const QString& text);
    Card* card(const QString& key) const;

private:
    QHBoxLayout* layout_;
    std::map<QString, Card*> cards_;
};

// A rich-text band with optional action widgets on its right; amber, or red in its error look.
class Notice : public QFrame {
    Q_OBJECT
public:
    explicit Notice(const QString& text = {}, bool error = false, QWidget* parent = nullptr);
    void set_text(const QString& text);
    QString text() const;
    // Switches the look at once: the style sheet picks the rule by object name, so the widget is
    // polished again.
    void set_error(bool error);
    bool is_error() const;
    void add_action(QWidget* widget);

private:
    QLabel* label_;
    QHBoxLayout* layout_;
};

// "● caption", the dot green when on and red when off; never wider than its text.
class StatusPill : public QLabel {
    Q_OBJECT
public:
    explicit StatusPill(const QString& text = {}, QWidget* parent = nullptr);
    void set_state(bool on, const QString& caption);
    bool is_on() const { return on_; }
    const QString& caption() const { return caption_; }

private:
    bool on_ = false;
    QString caption_;
};

// A centred message for a screen with nothing to show yet.
class Empty : public QWidget {
    Q_OBJECT
public:
    explicit Empty(const QString& text, QWidget* parent = nullptr);
    QLabel* label() const { return label_; }

private:
    QLabel* label_;
};

// A spin box of kamas that writes its amount as every other amount on screen (digits grouped by three
// with a narrow space, then " K") and reads what the user types: the digits, whatever spaces, commas
// or dots come between them.
class AmountSpinBox : public QSpinBox {
public:
    explicit AmountSpinBox(QWidget* parent = nullptr);

protected:
    QString textFromValue(int value) const override;
    int valueFromText(const QString& text) const override;
    QValidator::State validate(QString& input, int& pos) const override;
};

// Sizes these columns of a flat tree to their widest cell and header, as QHeaderView::ResizeToContents
// does, but measures each distinct text once: a list of a thousand rows repeats the same dates, deals
// and amounts, and Qt lays out every cell of it after every change. The columns stay fixed until the
// next call.
void fit_columns(QTreeWidget* tree, std::initializer_list<int> columns);

QLabel* section_title(const QString& text, QWidget* parent = nullptr);
QLabel* muted(const QString& text, QWidget* parent = nullptr);

// UTF-8 text from the core as a QString.

}  // namespace tallywick::gui
