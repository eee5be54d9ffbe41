/*
 * Implements the labels, cards, notices and amount field that screens are put together from, with
 * helpers that keep outside text from being read as markup. An ElidedLabel holds the original
 * text, a one-line form and the form shown; its size hints come from the one-line form, so cutting
 * the text does not disturb the layout. The widgets take an object name that the style sheet
 * matches, and Notice changes its look by changing that name. The amount field formats, reads and
 * validates through the same digit helpers, so what it accepts and what it reads agree.
 */
#include "tallywick/gui/widgets.h"

#include <QAbstractItemDelegate>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QStyleOptionViewItem>
#include <QTreeWidget>
#include <QResizeEvent>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"

namespace tallywick::gui {

// ---------------------------------------------------------------- outside text

QLabel* set_plain_text(QLabel* label, const QString& text) {
    // The format is set before the text: a QLabel left on its automatic format would guess from
    // the text whether it is markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QString escaped(const QString& text) { return text.toHtmlEscaped(); }

QString plain_tip(const QString& text) {
    // Qt decides with mightBeRichText(): text it would not take for markup is shown as it is already.
    // Otherwise convertFromPlainText escapes it, keeps its line breaks and wraps the whole in <p>,
    // which Qt then renders back to the very text.
    if (!Qt::mightBeRichText(text)) return text;
    // WhiteSpaceNormal leaves ordinary spaces in place, so a long text can still wrap inside the
    // tip.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Preferred lets a layout shrink the label below sizeHint, down to minimumSizeHint, which is
    // what makes cutting possible.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    set_full_text(text);
}

void ElidedLabel::set_full_text(const QString& text) {
    full_ = text;
    line_ = text;
    for (QChar& c : line_) {
        const auto category = c.category();
        // Line feeds and tabs are controls; U+2028 and U+2029 are the two separators. Each becomes
        // one space, so "A\nB" turns into "A B" and the length is unchanged.
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            c = u' ';
        }
    }
    // Shown whole until the label has a width of its own; the first resize cuts it.
    setText(line_);
    // The old tip belongs to the previous text, and elide may not run below to replace it.
    setToolTip(QString());
    updateGeometry();
    // A label that already has its size may get no resize event after a text change, so it is cut
    // here.
    if (testAttribute(Qt::WA_Resized) || isVisible()) elide();
}

QSize ElidedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // Measured on line_, not on the text shown, or a cut label would ask for ever less room. A 900
    // px text asks for 480 and a 120 px text for 120; margins are added on top of the cap.
    const int text_width = std::min(fontMetrics().horizontalAdvance(line_), ELIDED_HINT_MAX_PX);
    return {text_width + margins.left() + margins.right() + 2 * margin(), QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics = fontMetrics();
    // The smaller of the two, as a short text can be narrower whole than with the dots: "Bob"
    // needs less than "Bob…", while "Abcdefgh" asks only for "Abcd…".
    const int least = std::min(metrics.horizontalAdvance(line_),
                               metrics.horizontalAdvance(line_.left(ELIDED_MIN_CHARS) + QChar(0x2026)));
    return {least + margins.left() + margins.right() + 2 * margin(), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    const int width = contentsRect().width() - 2 * margin();
    // Margins can exceed a very small label and make the width negative, so it is held at zero.
    const QString shown = fontMetrics().elidedText(line_, Qt::ElideRight, std::max(width, 0));
    // The size hints do not follow the text shown, so this setText lays nothing out again.
    if (shown != text()) setText(shown);
    // The tip is made from full_, so it keeps the line breaks that line_ lost; a text that fits
    // has no tip.
    setToolTip(shown != line_ ? plain_tip(full_) : QString());
}

// ---------------------------------------------------------------- cards

Card::Card(const QString& caption, const QString& value, bool accent, QWidget* parent)
    : QFrame(parent), caption_(new QLabel(caption.toUpper(), this)), value_(new QLabel(value, this)) {
    setObjectName("card");
    caption_->setObjectName("cardKey");
    value_->setObjectName(accent ? "cardValueAccent" : "cardValue");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->setSpacing(1);
    layout->addWidget(caption_);
    layout->addWidget(value_);
}

void Card::set_value(const QString& text) { value_->setText(text); }
QString Card::value() const { return value_->text(); }
// Returns the upper-case text the label holds, not the caption as it was passed in.
QString Card::caption() const { return caption_->text(); }

CardRow::CardRow(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(10);
}

// The card shows a dash until set() gives it a value. It is a child of the row, so the map holds
// plain pointers that Qt cleans up.
Card* CardRow::add(const QString& key, const QString& caption, bool accent) {
    auto* card = new Card(caption, QStringLiteral("\u2014"), accent, this);
    layout_->addWidget(card);
    cards_[key] = card;
    return card;
}

void CardRow::set(const QString& key, const QString& text) {
    const auto it = cards_.find(key);
    if (it == cards_.end()) throw std::out_of_range("no card " + key.toStdString());
    it->second->set_value(text);
}

// Unlike set(), an unknown key is no error here: the caller gets null and must test for it.
Card* CardRow::card(const QString& key) const {
    const auto it = cards_.find(key);
    return it == cards_.end() ? nullptr : it->second;
}

Notice::Notice(const QString& text, bool error, QWidget* parent)
    : QFrame(parent), label_(new QLabel(text, this)), layout_(new QHBoxLayout(this)) {
    setObjectName(error ? "noticeError" : "notice");
    layout_->setContentsMargins(14, 10, 14, 10);
    label_->setWordWrap(true);
    // Text is taken as markup here and in set_text, so outside text must pass through escaped()
    // first.
    label_->setTextFormat(Qt::RichText);
    label_->setOpenExternalLinks(true);
    // Selectable too: a notice may hold a command to copy into a terminal.
    label_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    layout_->addWidget(label_, 1);
}

void Notice::set_text(const QString& text) { label_->setText(text); }
QString Notice::text() const { return label_->text(); }

void Notice::set_error(bool error) {
    setObjectName(error ? "noticeError" : "notice");
    style()->unpolish(this);
    style()->polish(this);
    // A style rule can match a child through its parent's object name, so the children must be
    // polished again too, or they would keep the former look.
    for (auto* child : findChildren<QWidget*>()) {
        style()->unpolish(child);
        style()->polish(child);
    }
    update();
}

// The object name is the only record of the error state; renaming the widget elsewhere would
// change this answer.
bool Notice::is_error() const { return objectName() == QLatin1String("noticeError"); }

void Notice::add_action(QWidget* widget) { layout_->addWidget(widget); }

StatusPill::StatusPill(const QString& text, QWidget* parent) : QLabel(parent) {
    setObjectName("pill");
    setTextFormat(Qt::RichText);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Text given here is taken as markup and leaves on_ and caption_ untouched; only set_state
    // fills them.
    if (!text.isEmpty()) setText(text);
}

void StatusPill::set_state(bool on, const QString& caption) {
    on_ = on;
    caption_ = caption;
    // Both values go into one arg() call, so a "%1" inside the caption is not replaced. caption_
    // keeps the unescaped text for callers.
    setText(QStringLiteral("<span style=\"color:%1\">\u25CF</span>&nbsp;&nbsp;%2")
                .arg(QLatin1String(on ? theme::GOOD : theme::BAD), caption.toHtmlEscaped()));
}

Empty::Empty(const QString& text, QWidget* parent) : QWidget(parent), label_(new QLabel(text, this)) {
    label_->setObjectName("empty");
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    // The label takes the whole width and centres its lines itself. Centred by the layout instead, a
    // word-wrapped label is given its preferred width, while the height asked of this widget is that
    // of the whole width: its last lines were cut off.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 18, 12, 18);
    layout->addWidget(label_);
}

void fit_columns(QTreeWidget* tree, std::initializer_list<int> columns) {
    tree->ensurePolished();  // the style sheet's padding of the items
    const QFontMetrics metrics(tree->font());
    QHeaderView* header = tree->header();
    for (const int column : columns) {
        // The widest text by its advance, then the delegate's own size for that cell, padding included.
        QHash<QString, int> measured;
        // -1 means no row yet. Even an empty cell measures 0 and beats it, so a tree with rows
        // always yields a row to ask the delegate about.
        int widest_row = -1;
        int widest = -1;
        for (int row = 0; row < tree->topLevelItemCount(); ++row) {
            const QString text = tree->topLevelItem(row)->text(column);
            auto it = measured.find(text);
            if (it == measured.end()) it = measured.insert(text, metrics.horizontalAdvance(text));
            // Strictly greater, so the first of several equally wide rows is kept.
            if (it.value() > widest) {
                widest = it.value();
                widest_row = row;
            }
        }
        // The header's own need is the lower bound: with a header of 60 and a widest cell of 85
        // the column gets 85, and an empty tree gives 60.
        int width = header->sectionSizeHint(column);
        if (widest_row >= 0) {
            QStyleOptionViewItem option;
            option.initFrom(tree->viewport());
            option.widget = tree;
            option.font = tree->font();
            option.fontMetrics = metrics;
            // The delegate is asked for one cell per column only, since laying out each cell is
            // the cost this avoids.
            const QModelIndex index = tree->model()->index(widest_row, column);
            width = std::max(width, tree->itemDelegateForIndex(index)->sizeHint(option, index).width());
        }
        // Fixed comes first: in the stretch or fit-to-contents modes the header sets the widths
        // itself and would not keep the one given next.
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, width);
    }
}

QLabel* section_title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName("sectionTitle");
    return label;
}

QLabel* muted(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName("muted");
    return label;
}

namespace {

// The amount typed, without its unit: what is left once the suffix is taken off.
QString amount_body(const QString& text, const QString& suffix) {
    QString body = text;
    // The suffix may be missing while the user edits, so it is taken off only when it is there in
    // full.
    if (!suffix.isEmpty() && body.endsWith(suffix)) body.chop(suffix.size());
    return body.trimmed();
}

QString digits_of(const QString& text) {
    QString digits;
    for (const QChar c : text) {
        // Only ASCII digits count; QChar::isDigit would also let in the digits of other scripts.
        if (c >= u'0' && c <= u'9') digits += c;
    }
    return digits;
}

}  // namespace

AmountSpinBox::AmountSpinBox(QWidget* parent) : QSpinBox(parent) {
    setSuffix(qs(std::string(format::THIN_SPACE) + "K"));
}

// Returns the number alone: QSpinBox adds the suffix itself.
QString AmountSpinBox::textFromValue(int value) const {
    return qs(format::number(value));
}

// Separators carry no meaning, so "1,250.000" reads as 1250000 and "1.5" as 15. Text without
// digits, or too long for 64 bits, gives the minimum. The clamp works on the wide value, before
// the cast to int could cut it.
int AmountSpinBox::valueFromText(const QString& text) const {
    bool ok = false;
    const qlonglong value = digits_of(amount_body(text, suffix())).toLongLong(&ok);
    return ok ? static_cast<int>(std::clamp<qlonglong>(value, minimum(), maximum())) : minimum();
}

// Invalid refuses the edit, while Intermediate lets the user go on typing. Nothing typed yet, or a
// value under the minimum, is Intermediate since more digits can mend it: with a minimum of 100,
// "5" may become "500".
QValidator::State AmountSpinBox::validate(QString& input, int& /*pos*/) const {
    const QString body = amount_body(input, suffix());
    for (const QChar c : body) {
        if (!(c >= u'0' && c <= u'9') && !c.isSpace() && c != u',' && c != u'.') return QValidator::Invalid;
    }
    const QString digits = digits_of(body);
    if (digits.isEmpty()) return QValidator::Intermediate;
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok);
    // More digits cannot bring a value back under the maximum, so it is refused at once. The limit
    // of 12 counts leading zeros too.
    if (!ok || digits.size() > 12 || value > maximum()) return QValidator::Invalid;
    return value < minimum() ? QValidator::Intermediate : QValidator::Acceptable;
}

}  // namespace tallywick::gui
