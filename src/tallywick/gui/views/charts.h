// The evening in pictures: a window of its own, opened from the main window's menu, that draws the
// session chosen in the main window (or every session) as four charts, two by two:
//   - the kamas and the items each client won, as horizontal bars, largest at the top;
//   - with one session, the evening by quarter hour: fights and kamas as bars, the kamas so far as a
//     line; with every session, the kamas and items of each session, oldest first;
//   - pack use: each client's paid fights used and left.
// The figures come from the store, shaped by charts_data.h; this file only draws them, in the window's
// dark theme. Like the screens, it rebuilds when the main window refreshes it, and only while it is on
// screen: refreshed while hidden, it rebuilds when it is shown again.
#pragma once

#include <QSize>
#include <memory>

#include "tallywick/gui/views/screen.h"

class QChart;
class QChartView;
class QLabel;

namespace tallywick::gui {

// The window's size when first opened: what the limits of charts_data.h are worked out for.
inline constexpr QSize CHARTS_SIZE{1000, 720};

class ChartsWindow : public SessionScreen {
    Q_OBJECT
public:
    // A window of its own above `parent`, hidden until shown.
    ChartsWindow(storage::Store& store, QWidget* parent);
    ~ChartsWindow() override;

    // The charts, for tests and screenshots.
    QChart* kamas_chart() const;
    QChart* items_chart() const;
    // The evening by quarter hour with one session, the sessions side by side with all of them.
    QChart* time_chart() const;
    QChart* packs_chart() const;
    QLabel* heading() const { return heading_; }

protected:
    void rebuild() override;

private:
    struct Drawings;
    QLabel* heading_ = nullptr;
    QChartView* kamas_ = nullptr;
    QChartView* items_ = nullptr;
    QChartView* time_ = nullptr;
    QChartView* packs_ = nullptr;
    std::unique_ptr<Drawings> drawings_;
};

}  // namespace tallywick::gui
