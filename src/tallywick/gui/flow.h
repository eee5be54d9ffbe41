// A row of widgets that wraps onto further lines when the window is too narrow for it, so that no
// control is ever pushed out of the window: on a small laptop screen, or at a large display scale, the
// header's pills and the session row's buttons take two lines instead of one.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

namespace tallywick::gui {

class FlowLayout : public QLayout {
public:
    // `spacing` between widgets of a line, `line_spacing` between lines.
    FlowLayout(QWidget* parent, int spacing, int line_spacing);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    // One line holding every widget.
    QSize sizeHint() const override;
    // The widest widget alone: anything narrower is wrapped.
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the widgets in `rect` (only measures when `apply` is false); the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int line_spacing_;
};

}  // namespace tallywick::gui
