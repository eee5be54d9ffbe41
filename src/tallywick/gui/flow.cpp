/*
 * Lays widgets out in rows from left to right and starts a new row when the next one does not fit.
 * Measuring and placing share a single routine, arrange(): heightForWidth() runs it without moving
 * anything and setGeometry() runs it to place the items, so the height promised to the parent
 * matches the rows drawn. Items that report themselves empty, such as hidden widgets, take neither
 * width nor spacing.
 */
#include "tallywick/gui/flow.h"

#include <QWidget>
#include <algorithm>
#include <vector>

namespace tallywick::gui {

FlowLayout::FlowLayout(QWidget* parent, int spacing, int line_spacing) : QLayout(parent), line_spacing_(line_spacing) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

// takeAt() returns null once the list is empty, which ends the loop. The layout owns its items,
// while the widgets they wrap belong to their parent widget.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_.at(index) : nullptr; }

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        width += hint.width() + (shown++ > 0 ? spacing() : 0);
        height = std::max(height, hint.height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

// Width and height grow independently: items of 80x20 and 50x30 give 80x30 before margins.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_) {
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    struct Placed {
        QLayoutItem* item;
        QSize size;
    };
    // Lines first, then each line's widgets centred on its height, as a row of one line would be.
    std::vector<std::vector<Placed>> lines(1);
    int x = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        QSize size = item->sizeHint().expandedTo(item->minimumSize());
        // A hint wider than the area is cut to it, but never below the item's minimum: with hint
        // 300 and minimum 120, an area of 200 gives 200 and an area of 100 gives 120.
        size.setWidth(std::max(item->minimumSize().width(), std::min(size.width(), area.width())));
        // With area 200 and spacing 12, widths 90 and 80 reach 182; a further 50 would reach 244,
        // so it wraps. An item too wide for any line stays on an empty one.
        if (!lines.back().empty() && x + spacing() + size.width() > area.width()) {
            lines.emplace_back();
            x = 0;
        }
        x += (lines.back().empty() ? 0 : spacing()) + size.width();
        lines.back().push_back({item, size});
    }
    int y = area.y();
    bool first = true;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        int height = 0;
        for (const auto& placed : line) height = std::max(height, placed.size.height());
        if (!first) y += line_spacing_;
        first = false;
        if (apply) {
            int left = area.x();
            for (const auto& placed : line) {
                const int top = y + (height - placed.size.height()) / 2;
                placed.item->setGeometry(QRect(QPoint(left, top), placed.size));
                left += placed.size.width() + spacing();
            }
        }
        y += height;
    }
    const QMargins margins = contentsMargins();
    return y - area.y() + margins.top() + margins.bottom();
}

}  // namespace tallywick::gui
