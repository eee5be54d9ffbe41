/*
 * Checks the custom widgets through their text and object names, and the theme through the pixels
 * it paints. The pixel tests grab a widget into an image, then search it for a theme colour with
 * contains_colour or measure how far an area stands out with strongest_contrast. They use the
 * application-wide style without setting it, so a QApplication with the theme installed must exist
 * before they run.
 */
#include "tallywick/gui/widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyleOption>
#include <QTreeWidget>
#include <algorithm>
#include <QStyle>
#include <QTest>

#include "tallywick/gui/format.h"
#include "tallywick/gui/theme.h"

namespace tallywick::gui {
namespace {

TEST(Widgets, CardsNoticesPillsAndEmpty) {
    Card plain("Clients");
    EXPECT_EQ(plain.caption(), "CLIENTS");
    EXPECT_EQ(plain.value(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(plain.objectName(), "card");
    EXPECT_NE(plain.findChild<QLabel*>("cardValue"), nullptr);
    Card accent("Kamas", "12", true);
    EXPECT_NE(accent.findChild<QLabel*>("cardValueAccent"), nullptr);

    CardRow row;
    row.add("owed", "Owed");
    row.set("owed", "42");
    EXPECT_EQ(row.card("owed")->value(), "42");
    // An unknown key throws instead of creating a card, so add() must come before set().
    EXPECT_THROW(row.set("missing", "1"), std::out_of_range);

    Notice notice("<b>careful</b>");
    EXPECT_EQ(notice.objectName(), "notice");
    notice.set_error(true);
    EXPECT_EQ(notice.objectName(), "noticeError");
    notice.set_error(false);
    EXPECT_EQ(notice.objectName(), "notice");

    StatusPill pill;
    pill.set_state(true, "Capturing <lo>");
    EXPECT_TRUE(pill.is_on());
    EXPECT_TRUE(pill.text().contains(theme::GOOD));
    // The pill's text is markup that holds the colour, so the caller's words are escaped: <lo>
    // must come out as &lt;lo&gt;.
    EXPECT_TRUE(pill.text().contains("Capturing &lt;lo&gt;")) << pill.text().toStdString();
    pill.set_state(false, "Stopped");
    EXPECT_TRUE(pill.text().contains(theme::BAD));
    // With the Maximum policy the size hint is the upper limit, so a layout does not stretch the
    // pill.
    EXPECT_EQ(pill.sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);

    Empty empty("Nothing yet");
    EXPECT_EQ(empty.label()->objectName(), "empty");
    QWidget parent;
    EXPECT_EQ(section_title("T", &parent)->objectName(), "sectionTitle");
    EXPECT_EQ(muted("M", &parent)->objectName(), "muted");
}

// The widget as it paints itself.
QImage render(QWidget& widget) {
    // The widget is never shown, so nothing else would size or polish it before the grab.
    widget.resize(widget.sizeHint());
    widget.ensurePolished();
    return widget.grab().toImage();
}

// One pixel with all three channels within the tolerance is enough; alpha is ignored. With
// tolerance 8, a channel of 100 matches 92 to 108. An empty image gives false.
bool contains_colour(const QImage& image, const QColor& colour, int tolerance = 8) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance)
                return true;
        }
    }
    return false;
}

// Amounts in a spin box read as everywhere else, and what the user types in the usual ways is read.
TEST(Widgets, AmountSpinBoxWritesAndReadsAmountsAsTheScreensDo) {
    AmountSpinBox box;
    box.setRange(0, 10000000);
    box.show();
    box.setValue(250000);
    EXPECT_EQ(box.text(), qs(format::kamas(250000)));
    // Separators and letters are dropped, so "12a3" gives 123. The range stops the last entry:
    // seven nines fit below 10000000, an eighth would not, so 9999999 remains.
    struct Case {
        const char* typed;
        int value;
    } cases[] = {
        {"300 000", 300000}, {"1,500", 1500}, {"2.000.000", 2000000}, {"12a3", 123}, {"99999999", 9999999},
    };
    for (const auto& c : cases) {
        // 7 is no case's expected value, so a case cannot pass on what the previous one left
        // behind.
        box.setValue(7);
        box.setFocus();
        // With the old text selected, the first key replaces it instead of being inserted into it.
        box.selectAll();
        QTest::keyClicks(&box, c.typed);
        QTest::keyClick(&box, Qt::Key_Return);
        EXPECT_EQ(box.value(), c.value) << c.typed;
        EXPECT_EQ(box.text(), qs(format::kamas(c.value))) << c.typed;
    }
}

TEST(Theme, CheckBoxesAreDrawnWithTheirMark) {
    EXPECT_EQ(QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth), theme::INDICATOR);
    // A rule for the indicator would make Qt's style sheet draw the box in place of the
    // application style, and the tick would be lost.
    EXPECT_FALSE(theme::qss().contains("QCheckBox::indicator"));
    EXPECT_FALSE(theme::qss().contains('@')) << "every colour name is replaced";

    QCheckBox ticked("x");
    ticked.setChecked(true);
    const QImage on = render(ticked);
    EXPECT_TRUE(contains_colour(on, QColor(theme::ACCENT)));
    // The wider tolerance also accepts ink that is slightly blended with the colour around it.
    EXPECT_TRUE(contains_colour(on, QColor(theme::INK), 24)) << "the tick is painted in ink";

    QCheckBox unticked("x");
    const QImage off = render(unticked);
    EXPECT_FALSE(contains_colour(off, QColor(theme::ACCENT)));
    EXPECT_TRUE(contains_colour(off, QColor(theme::PANEL_2), 2));

    QCheckBox disabled("x");
    disabled.setChecked(true);
    disabled.setEnabled(false);
    const QImage faded = render(disabled);
    // At 45 % a channel of 200 over a background of 20 becomes 90 + 11 = 101, far outside a
    // tolerance of 2.
    EXPECT_FALSE(contains_colour(faded, QColor(theme::ACCENT), 2)) << "drawn at 45 % opacity";

    QRadioButton radio("x");
    radio.setChecked(true);
    EXPECT_FALSE(contains_colour(render(radio), QColor(theme::ACCENT), 2)) << "radio buttons keep the base look";
}

// How far apart two colours are, channel by channel.
int distance(const QColor& a, const QColor& b) {
    // The largest single difference counts, not the sum: (10, 20, 30) and (15, 50, 30) are 30
    // apart.
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The largest distance from `background` of any pixel in `area` of the image.
int strongest_contrast(const QImage& image, const QRect& area, const QColor& background) {
    int strongest = 0;
    // Clipping keeps pixelColor inside the image. If nothing overlaps, the loops do not run and
    // the result is 0. QRect's bottom and right are inclusive, hence <= below.
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) strongest = std::max(strongest, distance(image.pixelColor(x, y), background));
    }
    return strongest;
}

// On the dark background a radio button shows its ring when off and its dot when on: the base style
// would draw both in the background's own colours.
TEST(Theme, RadioButtonsStandOutFromTheDarkBackground) {
    const QPalette palette = theme::radio_palette(QPalette());
    EXPECT_GE(distance(palette.color(QPalette::Base), QColor(theme::BG)), 12) << "the fill";
    // darker(150) divides the brightness by 1.5, so 150 becomes 100; the Window colour must still
    // stand out after that.
    EXPECT_GE(distance(palette.color(QPalette::Window).darker(150), QColor(theme::BG)), 60) << "the ring";
    EXPECT_GE(distance(palette.color(QPalette::Text), palette.color(QPalette::Base)), 120) << "the dot";

    QWidget frame;
    auto* off = new QRadioButton("off", &frame);
    auto* on = new QRadioButton("on", &frame);
    // Radio buttons with the same parent exclude each other, so the other one stays off.
    on->setChecked(true);
    off->move(0, 0);
    on->move(0, 40);
    frame.resize(120, 80);
    frame.show();
    QApplication::processEvents();
    for (QRadioButton* radio : {off, on}) {
        QStyleOptionButton option;
        option.initFrom(radio);
        // The rectangle is in widget coordinates and is used directly as pixel positions in the
        // grab, which agree at a device pixel ratio of 1.
        const QRect indicator = radio->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio);
        const QImage image = radio->grab().toImage();
        EXPECT_GE(strongest_contrast(image, indicator, QColor(theme::BG)), 60) << radio->text().toStdString();
    }
    // Checked: the middle of the indicator is the dot, far from the fill.
    QStyleOptionButton option;
    option.initFrom(on);
    const QRect indicator = on->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, on);
    const QImage image = on->grab().toImage();
    EXPECT_GE(distance(image.pixelColor(indicator.center()), QColor(theme::PANEL_2)), 100) << "the dot";
}

// Spin boxes show their arrows; lists show their selected row; the widget with the keyboard focus is
// outlined.
TEST(Theme, ArrowsSelectionAndFocusAreVisible) {
    QSpinBox spin;
    spin.setRange(0, 100);
    // A value inside the range keeps both arrows enabled; at 0 or 100 one of them would be drawn
    // as disabled.
    spin.setValue(50);
    spin.resize(160, spin.sizeHint().height());
    spin.show();
    QApplication::processEvents();
    const QImage box = spin.grab().toImage();
    QStyleOptionSpinBox spin_option;
    spin_option.initFrom(&spin);
    // initFrom fills only the general widget state, so the spin box's own fields are set by hand.
    spin_option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    for (const auto button : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
        const QRect area = spin.style()->subControlRect(QStyle::CC_SpinBox, &spin_option, button, &spin);
        ASSERT_FALSE(area.isEmpty());
        EXPECT_GE(strongest_contrast(box, area, QColor(theme::PANEL_2)), 80) << "an arrow in button " << int(button);
    }

    QTreeWidget tree;
    tree.setColumnCount(2);
    tree.setAlternatingRowColors(true);
    for (int i = 0; i < 3; ++i) (new QTreeWidgetItem(&tree))->setText(0, QString("row %1").arg(i));
    tree.resize(300, 200);
    tree.show();
    // Row 1 is an alternate row, so its selection colour must also win over the alternating
    // background.
    tree.setCurrentItem(tree.topLevelItem(1));
    QApplication::processEvents();
    const QRect row = tree.visualItemRect(tree.topLevelItem(1));
    // visualItemRect answers in viewport coordinates, so the viewport is grabbed and not the whole
    // tree.
    const QImage rows = tree.viewport()->grab().toImage();
    // Only the right half of the row is searched, which leaves out the margin on the left.
    EXPECT_TRUE(contains_colour(rows.copy(row.adjusted(row.width() / 2, 0, 0, 0)), QColor(theme::ACCENT_DIM), 4))
        << "the selected row's cells are coloured, not only its margin";
    EXPECT_FALSE(contains_colour(rows.copy(tree.visualItemRect(tree.topLevelItem(0))), QColor(theme::ACCENT_DIM), 4));

    QWidget window;
    auto* first = new QPushButton("first", &window);
    auto* second = new QPushButton("second", &window);
    second->move(0, 50);
    window.resize(200, 100);
    window.show();
    QApplication::setActiveWindow(&window);
    first->setFocus(Qt::TabFocusReason);
    // Focus needs an active window, and activation may take a while to arrive, so the test waits
    // up to 5 seconds before it looks at the outline.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->hasFocus(); }, 5000));
    EXPECT_TRUE(contains_colour(first->grab().toImage(), QColor(theme::ACCENT), 4)) << "the focused button is outlined";
    EXPECT_FALSE(contains_colour(second->grab().toImage(), QColor(theme::ACCENT), 4));
    EXPECT_TRUE(theme::qss().contains("QCheckBox:focus")) << "check boxes too, whose box the style draws";
}

}  // namespace
}  // namespace tallywick::gui
