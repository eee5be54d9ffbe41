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
#include <tuple>
#include <utility>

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

// Empties the chart: its series and axes go.
void clear(QChart* chart) {
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
}

// The chart's title, with a muted line under it when there is nothing to draw. Set only when it
// changes: a new title lays the whole chart out again.
void set_title(QChart* chart, const QString& title, bool empty) {
    const QString text =
        empty ? QStringLiteral("%1<br><span style=\"color:%2; font-weight:normal\">%3</span>")
                    .arg(title.toHtmlEscaped(), QLatin1String(theme::MUTED), tx("charts.empty").toHtmlEscaped())
              : title.toHtmlEscaped();
    if (chart->title() != text) chart->setTitle(text);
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

QValueAxis* value_axis(QChart* chart, Qt::Alignment side, const char* tint) {
    auto* axis = new QValueAxis();
    style_axis(axis);
    axis->setLabelFormat(QStringLiteral("%.0f"));
    if (tint != nullptr) axis->setLabelsBrush(colour(tint));
    chart->addAxis(axis, side);
    return axis;
}

// From 0 to a round number above the largest value (at least 1, so an all-zero axis still reads).
// The round numbers are worked out on an axis of no chart, so that the chart's axis changes once,
// and not at all when they are the same as before.
void fit(QValueAxis* axis, double largest) {
    QValueAxis nice;
    nice.setRange(0, std::max(largest, 1.0));
    nice.applyNiceNumbers();
    axis->setTickCount(nice.tickCount());
    axis->setRange(nice.min(), nice.max());
}

QBarCategoryAxis* category_axis(QChart* chart, Qt::Alignment side) {
    auto* axis = new QBarCategoryAxis();
    style_axis(axis);
    chart->addAxis(axis, side);
    return axis;
}

// Made distinct (the axis keeps one category per label) and escaped: names come from the traffic and
// the axis reads its labels as rich text. Each new label is laid out again, so an axis whose labels
// are the same is left alone.
void set_categories(QBarCategoryAxis* axis, const std::vector<std::string>& labels) {
    QStringList categories;
    categories.reserve(static_cast<qsizetype>(labels.size()));
    for (const auto& label : charts::distinct(labels)) categories.append(qs(label).toHtmlEscaped());
    if (axis->categories() != categories) axis->setCategories(categories);
}

QBarSet* bar_set(const QString& name, const char* tint) {
    auto* set = new QBarSet(name);
    set->setColor(colour(tint));
    set->setBorderColor(colour(tint));
    set->setLabelColor(colour(theme::TEXT));
    return set;
}

// The set's values made `values`, each bar changed only where it differs: a bar changed is laid out
// again with its label.
void set_values(QBarSet* set, const std::vector<qreal>& values) {
    const auto wanted = static_cast<qsizetype>(values.size());
    if (set->count() > wanted) set->remove(static_cast<int>(wanted), static_cast<int>(set->count() - wanted));
    for (qsizetype i = 0; i < set->count(); ++i) {
        if (set->at(i) != values[static_cast<std::size_t>(i)]) set->replace(i, values[static_cast<std::size_t>(i)]);
    }
    if (set->count() < wanted) {
        QList<qreal> added;
        for (auto i = static_cast<std::size_t>(set->count()); i < values.size(); ++i) added.append(values[i]);
        set->append(added);
    }
}

QString others_label(std::size_t grouped) { return tx("charts.others", {{"count", format::number(static_cast<std::int64_t>(grouped))}}); }

// A series of horizontal bars added to the chart, its names on the left and its values along the
// bottom.
std::pair<QBarCategoryAxis*, QValueAxis*> add_horizontal(QChart* chart, QAbstractBarSeries* series) {
    chart->addSeries(series);
    auto* names = category_axis(chart, Qt::AlignLeft);
    series->attachAxis(names);
    auto* values = value_axis(chart, Qt::AlignBottom, nullptr);
    series->attachAxis(values);
    return {names, values};
}

double largest_of(const std::vector<qreal>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// Each chart keeps its series and axes from one rebuild to the next, and a rebuild changes only the
// values, labels and ranges that differ: making a chart's series and axes again lays every label out
// anew, which costs more than reading the figures. A chart is made again only when what it shows
// changes kind (the evening for every session's bars) or it had nothing to show.

// A ranking as horizontal bars, the first entry at the top.
class RankingChart {
public:
    RankingChart(QChart* chart, const char* tint) : chart_(chart), tint_(tint) {}

    void draw(const QString& title, const std::vector<charts::Ranked>& bars, const QString& name) {
        set_title(chart_, title, bars.empty());
        chart_->legend()->hide();
        if (bars.empty()) {
            clear(chart_);
            set_ = nullptr;
            return;
        }
        if (set_ == nullptr) make(name);
        std::vector<std::string> labels;
        std::vector<qreal> values;
        // A category axis lists from the bottom up.
        for (auto bar = bars.rbegin(); bar != bars.rend(); ++bar) {
            labels.push_back(bar->grouped > 0 ? others_label(bar->grouped).toStdString() : bar->label);
            values.push_back(static_cast<qreal>(bar->value));
        }
        set_categories(names_, labels);
        set_values(set_, values);
        // Room at the end of the longest bar for its figure.
        fit(values_, largest_of(values) * 1.15);
    }

private:
    void make(const QString& name) {
        set_ = bar_set(name, tint_);
        auto* series = new QHorizontalBarSeries();
        series->append(set_);
        series->setLabelsVisible(true);
        series->setLabelsPosition(QAbstractBarSeries::LabelsOutsideEnd);
        series->setLabelsFormat(QStringLiteral("@value"));
        // Whole figures, never in exponent form.
        series->setLabelsPrecision(15);
        std::tie(names_, values_) = add_horizontal(chart_, series);
    }

    QChart* chart_;
    const char* tint_;
    QBarSet* set_ = nullptr;
    QBarCategoryAxis* names_ = nullptr;
    QValueAxis* values_ = nullptr;
};

// Two measures of different scales side by side over the same categories, each on its own axis: a
// bar series sits on one value axis, so each measure gets a series of its own, padded with an empty
// set where the other's bar stands, which places the two bars of a category next to each other.
struct Paired {
    QBarSet* left = nullptr;
    QBarSet* right = nullptr;
    QBarSet* left_pad = nullptr;
    QBarSet* right_pad = nullptr;
    QValueAxis* left_axis = nullptr;
    QValueAxis* right_axis = nullptr;

    static Paired make(QChart* chart, QBarCategoryAxis* categories, const QString& left_name, const char* left_tint,
                       const QString& right_name, const char* right_tint) {
        Paired out{bar_set(left_name, left_tint), bar_set(right_name, right_tint), new QBarSet(QString()),
                   new QBarSet(QString())};
        auto* left_series = new QBarSeries();
        left_series->append(out.left);
        left_series->append(out.right_pad);
        auto* right_series = new QBarSeries();
        right_series->append(out.left_pad);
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
        out.left_axis = value_axis(chart, Qt::AlignLeft, left_tint);
        left_series->attachAxis(out.left_axis);
        out.right_axis = value_axis(chart, Qt::AlignRight, right_tint);
        right_series->attachAxis(out.right_axis);
        return out;
    }

    void set(const std::vector<qreal>& left_values, const std::vector<qreal>& right_values) const {
        const std::vector<qreal> zeros(left_values.size(), 0.0);
        set_values(left, left_values);
        set_values(right, right_values);
        set_values(left_pad, zeros);
        set_values(right_pad, zeros);
        fit(left_axis, largest_of(left_values));
        fit(right_axis, largest_of(right_values));
    }
};

// The chart under the rankings: the evening of the session chosen, or every session side by side.
class TimeChart {
public:
    explicit TimeChart(QChart* chart) : chart_(chart) {}

    void draw_evening(const std::vector<charts::Step>& steps) {
        set_title(chart_, tx("charts.evening"), steps.empty());
        chart_->legend()->setVisible(!steps.empty());
        if (!become(steps.empty() ? Kind::none : Kind::evening)) return;
        // One label in every few steps; the others are blank, each a different number of zero-width
        // spaces, since the axis keeps one category per distinct label.
        const std::size_t every = (steps.size() + TIME_LABELS - 1) / TIME_LABELS;
        std::vector<std::string> labels;
        std::vector<qreal> fights, kamas;
        QList<QPointF> so_far;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const QString time =
                QDateTime::fromSecsSinceEpoch(static_cast<qint64>(steps[i].start)).toString(QStringLiteral("HH:mm"));
            labels.push_back(i % every == 0 ? time.toStdString() : QString(static_cast<int>(i), QChar(0x200B)).toStdString());
            fights.push_back(static_cast<qreal>(steps[i].fights));
            kamas.push_back(static_cast<qreal>(steps[i].kamas));
            so_far.append(QPointF(static_cast<qreal>(i), static_cast<qreal>(steps[i].cumulative_kamas)));
        }
        set_categories(categories_, labels);
        bars_.set(fights, kamas);
        if (line_->points() != so_far) line_->replace(so_far);
        fit(so_far_, static_cast<double>(steps.back().cumulative_kamas));
    }

    void draw_sessions(const std::vector<charts::SessionBar>& bars) {
        set_title(chart_, tx("charts.sessions"), bars.empty());
        chart_->legend()->setVisible(!bars.empty());
        if (!become(bars.empty() ? Kind::none : Kind::sessions)) return;
        std::vector<std::string> labels;
        std::vector<qreal> kamas, items;
        for (const auto& bar : bars) {
            labels.push_back(
                bar.grouped > 0 ? tx("charts.earlier", {{"count", format::number(static_cast<std::int64_t>(bar.grouped))}}).toStdString()
                                : bar.name);
            kamas.push_back(static_cast<qreal>(bar.kamas));
            items.push_back(static_cast<qreal>(bar.items));
        }
        set_categories(categories_, labels);
        bars_.set(kamas, items);
    }

private:
    enum class Kind { none, evening, sessions };

    // Makes the chart's series and axes for `kind` when it showed something else; false when there
    // is nothing to draw.
    bool become(Kind kind) {
        if (kind == kind_) return kind != Kind::none;
        clear(chart_);
        kind_ = kind;
        if (kind == Kind::none) return false;
        categories_ = category_axis(chart_, Qt::AlignBottom);
        if (kind == Kind::sessions) {
            categories_->setLabelsAngle(-40);
            bars_ = Paired::make(chart_, categories_, tx("charts.kamas"), theme::ACCENT, tx("charts.items"), theme::GOOD);
            return true;
        }
        bars_ = Paired::make(chart_, categories_, tx("charts.fights"), theme::MUTED, tx("charts.kamas"), theme::ACCENT);
        line_ = new QLineSeries();
        line_->setName(tx("charts.cumulative"));
        QPen pen(colour(theme::TEXT));
        pen.setWidth(2);
        line_->setPen(pen);
        chart_->addSeries(line_);
        line_->attachAxis(categories_);
        so_far_ = value_axis(chart_, Qt::AlignRight, theme::TEXT);
        line_->attachAxis(so_far_);
        return true;
    }

    QChart* chart_;
    Kind kind_ = Kind::none;
    QBarCategoryAxis* categories_ = nullptr;
    Paired bars_;
    QLineSeries* line_ = nullptr;
    QValueAxis* so_far_ = nullptr;
};

// Each client's pack: the paid fights used and left, stacked.
class PacksChart {
public:
    explicit PacksChart(QChart* chart) : chart_(chart) {}

    void draw(const std::vector<charts::PackBar>& bars) {
        set_title(chart_, tx("charts.packs"), bars.empty());
        chart_->legend()->setVisible(!bars.empty());
        if (bars.empty()) {
            clear(chart_);
            used_ = nullptr;
            return;
        }
        if (used_ == nullptr) make();
        std::vector<std::string> labels;
        std::vector<qreal> used, left;
        QList<int> over;
        double largest = 0;
        for (auto bar = bars.rbegin(); bar != bars.rend(); ++bar) {
            if (bar->over) over.append(static_cast<int>(labels.size()));
            labels.push_back(bar->grouped > 0 ? others_label(bar->grouped).toStdString() : bar->name);
            used.push_back(static_cast<qreal>(bar->used));
            left.push_back(static_cast<qreal>(bar->left));
            largest = std::max(largest, static_cast<double>(bar->used + bar->left));
        }
        set_categories(names_, labels);
        set_values(used_, used);
        set_values(left_, left);
        // A pack used past what was paid stands out.
        used_->deselectAllBars();
        used_->selectBars(over);
        fit(values_, largest);
    }

private:
    void make() {
        used_ = bar_set(tx("charts.used"), theme::ACCENT);
        left_ = bar_set(tx("charts.left"), theme::GOOD);
        used_->setSelectedColor(colour(theme::BAD));
        auto* series = new QHorizontalStackedBarSeries();
        series->append(used_);
        series->append(left_);
        std::tie(names_, values_) = add_horizontal(chart_, series);
    }

    QChart* chart_;
    QBarSet* used_ = nullptr;
    QBarSet* left_ = nullptr;
    QBarCategoryAxis* names_ = nullptr;
    QValueAxis* values_ = nullptr;
};

}  // namespace

struct ChartsWindow::Drawings {
    RankingChart kamas;
    RankingChart items;
    TimeChart time;
    PacksChart packs;
};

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
    drawings_ = std::make_unique<Drawings>(Drawings{RankingChart(kamas_->chart(), theme::ACCENT),
                                                    RankingChart(items_->chart(), theme::GOOD),
                                                    TimeChart(time_->chart()), PacksChart(packs_->chart())});
    grid->addWidget(kamas_, 0, 0);
    grid->addWidget(items_, 0, 1);
    grid->addWidget(time_, 1, 0);
    grid->addWidget(packs_, 1, 1);
    root->addLayout(grid, 1);
}

ChartsWindow::~ChartsWindow() = default;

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
    drawings_->kamas.draw(tx("charts.client_kamas"), charts::client_kamas(ledger), tx("charts.kamas"));
    drawings_->items.draw(tx("charts.client_items"), charts::client_items(ledger), tx("charts.items"));
    if (session_) {
        drawings_->time.draw_evening(charts::evening(store_.quarter_hours(*session_)));
    } else {
        drawings_->time.draw_sessions(charts::sessions(rows, store_.session_tallies()));
    }
    drawings_->packs.draw(charts::packs(store_.packs()));
}

}  // namespace tallywick::gui
