#include "tallywick/gui/widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QRadioButton>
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
    EXPECT_TRUE(pill.text().contains("Capturing &lt;lo&gt;")) << pill.text().toStdString();
    pill.set_state(false, "Stopped");
    EXPECT_TRUE(pill.text().contains(theme::BAD));
    EXPECT_EQ(pill.sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);

    Empty empty("Nothing yet");
    EXPECT_EQ(empty.label()->objectName(), "empty");
    QWidget parent;
    EXPECT_EQ(section_title("T", &parent)->objectName(), "sectionTitle");
    EXPECT_EQ(muted("M", &parent)->objectName(), "muted");
}

// The widget as it paints itself.
QImage render(QWidget& widget) {
    widget.resize(widget.sizeHint());
    widget.ensurePolished();
    return widget.grab().toImage();
}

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
    struct Case {
        const char* typed;
        int value;
    } cases[] = {
        {"300 000", 300000}, {"1,500", 1500}, {"2.000.000", 2000000}, {"12a3", 123}, {"99999999", 9999999},
    };
    for (const auto& c : cases) {
        box.setValue(7);
        box.setFocus();
        box.selectAll();
        QTest::keyClicks(&box, c.typed);
        QTest::keyClick(&box, Qt::Key_Return);
        EXPECT_EQ(box.value(), c.value) << c.typed;
        EXPECT_EQ(box.text(), qs(format::kamas(c.value))) << c.typed;
    }
}

TEST(Theme, CheckBoxesAreDrawnWithTheirMark) {
    EXPECT_EQ(QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth), theme::INDICATOR);
    EXPECT_FALSE(theme::qss().contains("QCheckBox::indicator"));
    EXPECT_FALSE(theme::qss().contains('@')) << "every colour name is replaced";

    QCheckBox ticked("x");
    ticked.setChecked(true);
    const QImage on = render(ticked);
    EXPECT_TRUE(contains_colour(on, QColor(theme::ACCENT)));
    EXPECT_TRUE(contains_colour(on, QColor(theme::INK), 24)) << "the tick is painted in ink";

    QCheckBox unticked("x");
    const QImage off = render(unticked);
    EXPECT_FALSE(contains_colour(off, QColor(theme::ACCENT)));
    EXPECT_TRUE(contains_colour(off, QColor(theme::PANEL_2), 2));

    QCheckBox disabled("x");
    disabled.setChecked(true);
    disabled.setEnabled(false);
    const QImage faded = render(disabled);
    EXPECT_FALSE(contains_colour(faded, QColor(theme::ACCENT), 2)) << "drawn at 45 % opacity";

    QRadioButton radio("x");
    radio.setChecked(true);
    EXPECT_FALSE(contains_colour(render(radio), QColor(theme::ACCENT), 2)) << "radio buttons keep the base look";
}

}  // namespace
}  // namespace tallywick::gui
