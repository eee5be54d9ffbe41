#include "tallywick/gui/views/charts.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QGridLayout>
#include <QHorizontalBarSeries>
#include <QHorizontalStackedBarSeries>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>

#include "tallywick/gui/theme.h"
#include "tallywick/gui/views/charts_data.h"

namespace tallywick::gui {
namespace {

QColor colour(const char* name) { return QColor(QLatin1String(name)); }

// Labels past this many along the time axis crowd each other: the others are left blank.
constexpr int TIME_LABELS = 12;

QChartView* chart_view(QWidget* parent) {
    auto* chart = new QChart();
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundBrush(colour(theme::PANEL));
    chart->setBackgroundPen(QPen(colour(theme::LINE)));
    chart->setBackgroundRoundness(8);
    chart->setTitleBrush(colour(theme::TEXT));
    QFont title = chart->titleFont();
    title.setBold(true);
    title.setPixelSize(14);
    chart->setTitleFont(title);
    chart->legend()->setLabelColor(colour(theme::TEXT));
    chart->legend()->setAlignment(Qt::AlignBottom);
    auto* view = new QChartView(chart, parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setBackgroundBrush(colour(theme::BG));
    view->setFrameShape(QFrame::NoFrame);
    return view;
}

// Empties the chart for a new drawing: its series and axes go.
void clear(QChart* chart) {
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
}

// The chart's title, with a muted line under it when there is nothing to draw.
void set_title(QChart* chart, const QString& title, bool empty) {
    if (!empty) {
        chart->setTitle(title.toHtmlEscaped());
        return;
    }
    chart->setTitle(QStringLiteral("%1<br><span style=\"color:%2; font-weight:normal\">%3</span>")
                        .arg(title.toHtmlEscaped(), QLatin1String(theme::MUTED), tx("charts.empty").toHtmlEscaped()));
}

void style_axis(QAbstractAxis* axis) {
    axis->setLabelsBrush(colour(theme::MUTED));
    axis->setLinePenColor(colour(theme::LINE));
    axis->setGridLineColor(colour(theme::LINE));
    axis->setTitleBrush(colour(theme::MUTED));
    QFont font = axis->labelsFont();
    font.setPixelSize(12);
    axis->setLabelsFont(font);
}

QValueAxis* value_axis(QChart* chart, Qt::Alignment side, const QString& title, const char* tint) {
    auto* axis = new QValueAxis();
    style_axis(axis);
    axis->setLabelFormat(QStringLiteral("%.0f"));
    axis->setTitleText(title.toHtmlEscaped());
    if (tint != nullptr) axis->setLabelsBrush(colour(tint));
    chart->addAxis(axis, side);
    return axis;
}

// From 0 to a round number above the largest value (at least 1, so an all-zero axis still reads).
void fit(QValueAxis* axis, double largest) {
    axis->setRange(0, std::max(largest, 1.0));
    axis->applyNiceNumbers();
}

QBarCategoryAxis* category_axis(QChart* chart, Qt::Alignment side, const std::vector<std::string>& labels) {
    auto* axis = new QBarCategoryAxis();
    style_axis(axis);
    // Names come from the traffic and the axis reads its labels as rich text.
    for (const auto& label : charts::distinct(labels)) axis->append(qs(label).toHtmlEscaped());
    chart->addAxis(axis, side);
    return axis;
}

QBarSet* bar_set(const QString& name, const char* tint) {
    auto* set = new QBarSet(name);
    set->setColor(colour(tint));
    set->setBorderColor(colour(tint));
    set->setLabelColor(colour(theme::TEXT));
    return set;
}

QString others_label(std::size_t grouped) { return tx("charts.others", {{"count", format::number(static_cast<std::int64_t>(grouped))}}); }

// A ranking as horizontal bars, the first entry at the top.
void draw_ranking(QChart* chart, const QString& title, const std::vector<charts::Ranked>& bars, const QString& name,
                  const char* tint) {
    clear(chart);
    set_title(chart, title, bars.empty());
    chart->legend()->hide();
    if (bars.empty()) return;
    auto* set = bar_set(name, tint);
    std::vector<std::string> labels;
    double largest = 0;
    // A category axis lists from the bottom up.
    for (auto bar = bars.rbegin(); bar != bars.rend(); ++bar) {
        labels.push_back(bar->grouped > 0 ? others_label(bar->grouped).toStdString() : bar->label);
        set->append(static_cast<qreal>(bar->value));
        largest = std::max(largest, static_cast<double>(bar->value));
    }
    auto* series = new QHorizontalBarSeries();
    series->append(set);
    series->setLabelsVisible(true);
    series->setLabelsPosition(QAbstractBarSeries::LabelsOutsideEnd);
    series->setLabelsFormat(QStringLiteral("@value"));
    // Whole figures, never in exponent form.
    series->setLabelsPrecision(15);
    chart->addSeries(series);
    series->attachAxis(category_axis(chart, Qt::AlignLeft, labels));
    auto* values = value_axis(chart, Qt::AlignBottom, QString(), nullptr);
    series->attachAxis(values);
    // Room at the end of the longest bar for its figure.
    fit(values, largest * 1.15);
}

// Two measures of different scales side by side over the same categories, each on its own axis: a
// bar series sits on one value axis, so each measure gets a series of its own, padded with an empty
// set where the other's bar stands, which places the two bars of a category next to each other.
struct Paired {
    QBarSet* left = nullptr;
    QBarSet* right = nullptr;
};
Paired draw_paired(QChart* chart, QBarCategoryAxis* categories, const QString& left_name, const char* left_tint,
                   const std::vector<std::int64_t>& left_values, const QString& right_name, const char* right_tint,
                   const std::vector<std::int64_t>& right_values) {
    Paired out{bar_set(left_name, left_tint), bar_set(right_name, right_tint)};
    auto* left_pad = new QBarSet(QString());
    auto* right_pad = new QBarSet(QString());
    double left_max = 0, right_max = 0;
    for (std::size_t i = 0; i < left_values.size(); ++i) {
        out.left->append(static_cast<qreal>(left_values[i]));
        out.right->append(static_cast<qreal>(right_values[i]));
        left_pad->append(0);
        right_pad->append(0);
        left_max = std::max(left_max, static_cast<double>(left_values[i]));
        right_max = std::max(right_max, static_cast<double>(right_values[i]));
    }
    auto* left_series = new QBarSeries();
    left_series->append(out.left);
    left_series->append(right_pad);
    auto* right_series = new QBarSeries();
    right_series->append(left_pad);
    right_series->append(out.right);
    chart->addSeries(left_series);
    chart->addSeries(right_series);
    for (auto* series : {left_series, right_series}) {
        series->attachAxis(categories);
        // The pads are not measures: kept out of the legend.
        for (QLegendMarker* marker : chart->legend()->markers(series)) {
            if (marker->label().isEmpty()) marker->setVisible(false);
        }
    }
    auto* left_axis = value_axis(chart, Qt::AlignLeft, QString(), left_tint);
    left_series->attachAxis(left_axis);
    fit(left_axis, left_max);
    auto* right_axis = value_axis(chart, Qt::AlignRight, QString(), right_tint);
    right_series->attachAxis(right_axis);
    fit(right_axis, right_max);
    return out;
}

void draw_evening(QChart* chart, const std::vector<charts::Step>& steps) {
    clear(chart);
    set_title(chart, tx("charts.evening"), steps.empty());
    chart->legend()->setVisible(!steps.empty());
    if (steps.empty()) return;
    // One label in every few steps; the others are blank, each a different number of zero-width
    // spaces, since the axis keeps one category per distinct label.
    const std::size_t every = (steps.size() + TIME_LABELS - 1) / TIME_LABELS;
    std::vector<std::string> labels;
    std::vector<std::int64_t> fights, kamas;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const QString time = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(steps[i].start)).toString(QStringLiteral("HH:mm"));
        labels.push_back(i % every == 0 ? time.toStdString() : QString(static_cast<int>(i), QChar(0x200B)).toStdString());
        fights.push_back(steps[i].fights);
        kamas.push_back(steps[i].kamas);
    }
    auto* categories = category_axis(chart, Qt::AlignBottom, labels);
    draw_paired(chart, categories, tx("charts.fights"), theme::MUTED, fights, tx("charts.kamas"), theme::ACCENT, kamas);
    auto* line = new QLineSeries();
    line->setName(tx("charts.cumulative"));
    QPen pen(colour(theme::TEXT));
    pen.setWidth(2);
    line->setPen(pen);
    for (std::size_t i = 0; i < steps.size(); ++i) line->append(static_cast<qreal>(i), static_cast<qreal>(steps[i].cumulative_kamas));
    chart->addSeries(line);
    line->attachAxis(categories);
    auto* so_far = value_axis(chart, Qt::AlignRight, QString(), theme::TEXT);
    line->attachAxis(so_far);
    fit(so_far, static_cast<double>(steps.back().cumulative_kamas));
}

void draw_sessions(QChart* chart, const std::vector<charts::SessionBar>& bars) {
    clear(chart);
    set_title(chart, tx("charts.sessions"), bars.empty());
    chart->legend()->setVisible(!bars.empty());
    if (bars.empty()) return;
    std::vector<std::string> labels;
    std::vector<std::int64_t> kamas, items;
    for (const auto& bar : bars) {
        labels.push_back(bar.grouped > 0 ? tx("charts.earlier", {{"count", format::number(static_cast<std::int64_t>(bar.grouped))}}).toStdString()
                                         : bar.name);
        kamas.push_back(bar.kamas);
        items.push_back(bar.items);
    }
    auto* categories = category_axis(chart, Qt::AlignBottom, labels);
    categories->setLabelsAngle(-40);
    draw_paired(chart, categories, tx("charts.kamas"), theme::ACCENT, kamas, tx("charts.items"), theme::GOOD, items);
}

void draw_packs(QChart* chart, const std::vector<charts::PackBar>& bars) {
    clear(chart);
    set_title(chart, tx("charts.packs"), bars.empty());
    chart->legend()->setVisible(!bars.empty());
    if (bars.empty()) return;
    auto* used = bar_set(tx("charts.used"), theme::ACCENT);
    auto* left = bar_set(tx("charts.left"), theme::GOOD);
    // A pack used past what was paid stands out.
    used->setSelectedColor(colour(theme::BAD));
    std::vector<std::string> labels;
    double largest = 0;
    for (auto bar = bars.rbegin(); bar != bars.rend(); ++bar) {
        labels.push_back(bar->grouped > 0 ? others_label(bar->grouped).toStdString() : bar->name);
        used->append(static_cast<qreal>(bar->used));
        left->append(static_cast<qreal>(bar->left));
        if (bar->over) used->selectBar(used->count() - 1);
        largest = std::max(largest, static_cast<double>(bar->used + bar->left));
    }
    auto* series = new QHorizontalStackedBarSeries();
    series->append(used);
    series->append(left);
    chart->addSeries(series);
    series->attachAxis(category_axis(chart, Qt::AlignLeft, labels));
    auto* values = value_axis(chart, Qt::AlignBottom, QString(), nullptr);
    series->attachAxis(values);
    fit(values, largest);
}

}  // namespace

ChartsWindow::ChartsWindow(storage::Store& store, QWidget* parent) : SessionScreen(store, parent) {
    setWindowFlag(Qt::Window);
    setObjectName("charts");
    resize(CHARTS_SIZE);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 14, 18, 14);
    root->setSpacing(10);
    heading_ = new QLabel(this);
    heading_->setObjectName("sectionTitle");
    heading_->setTextFormat(Qt::PlainText);
    root->addWidget(heading_);
    auto* grid = new QGridLayout();
    grid->setSpacing(10);
    kamas_ = chart_view(this);
    items_ = chart_view(this);
    time_ = chart_view(this);
    packs_ = chart_view(this);
    grid->addWidget(kamas_, 0, 0);
    grid->addWidget(items_, 0, 1);
    grid->addWidget(time_, 1, 0);
    grid->addWidget(packs_, 1, 1);
    root->addLayout(grid, 1);
}

QChart* ChartsWindow::kamas_chart() const { return kamas_->chart(); }
QChart* ChartsWindow::items_chart() const { return items_->chart(); }
QChart* ChartsWindow::time_chart() const { return time_->chart(); }
QChart* ChartsWindow::packs_chart() const { return packs_->chart(); }

void ChartsWindow::rebuild() {
    const auto rows = store_.list_sessions();
    QString scope = tx("session.all");
    if (session_) {
        for (const auto& row : rows) {
            if (row.id == *session_) scope = qs(row.name);
        }
    }
    heading_->setText(scope);
    setWindowTitle(QStringLiteral("%1 — %2").arg(tx("charts.title"), scope));

    const storage::LedgerRecord ledger = store_.ledger(session_);
    draw_ranking(kamas_->chart(), tx("charts.client_kamas"), charts::client_kamas(ledger), tx("charts.kamas"), theme::ACCENT);
    draw_ranking(items_->chart(), tx("charts.client_items"), charts::client_items(ledger), tx("charts.items"), theme::GOOD);
    if (session_) {
        draw_evening(time_->chart(), charts::evening(store_.quarter_hours(*session_)));
    } else {
        draw_sessions(time_->chart(), charts::sessions(rows, store_.session_tallies()));
    }
    draw_packs(packs_->chart(), charts::packs(store_.packs()));
}

}  // namespace tallywick::gui
