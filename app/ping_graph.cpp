/*
 * Draws one peer's ping over the last minute in a widget of fixed height. setSeries stores the
 * name and series, sets the tooltip from caption and schedules a repaint. paintEvent lays out a
 * two-line caption area, a framed plot below it, a dashed console-limit line, the answered round
 * trips as a broken path and red ticks for lost pings. sizeHint always reserves a line for the
 * warning, and minimumSizeHint returns the same size.
 */
#include "app/ping_graph.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "app/core/list_rows.h"
#include "tunnel/link_quality.h"

namespace {

// Rows of plot below the caption, in caption lines.
constexpr int kPlotLines = 4;
// Pixel padding around and between the caption and the plot.
constexpr int kMargin = 4;
// The scale never drops below this, so a quiet link does not look jagged.
constexpr int32_t kSmallestScaleMs = 50;

}  // namespace

PingGraph::PingGraph(QWidget *parent) : QWidget(parent) {
    // Width stretches with the window; height stays at sizeHint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PingGraph::setSeries(const QString &peerName, const brindle::PingSeries &series) {
    peerName_ = peerName;
    series_ = series;
    setToolTip(caption());
    update();
}

QString PingGraph::caption() const {
    QString text = tr("Ping of %1, last 60 s").arg(peerName_);
    if (series_.overConsoleLimit)
        text += QLatin1Char('\n') + warning();
    return text;
}

QString PingGraph::warning() const {
    return tr("Above %1 ms: some consoles refuse a system-link game").arg(brindle::kConsoleLimitMs);
}

QSize PingGraph::sizeHint() const {
    // Room for the warning whether shown or not, so the list above does not
    // jump when a peer crosses the limit.
    const QFontMetrics metrics(font());
    // Width fits the warning text; height is the plot lines plus two caption lines, plus three
    // margins: top, between caption and plot, and bottom.
    return QSize(metrics.horizontalAdvance(warning()) + 2 * kMargin,
                 (kPlotLines + 2) * metrics.height() + 3 * kMargin);
}

// The warning is never cut: the window grows for it instead.
QSize PingGraph::minimumSizeHint() const {
    return sizeHint();
}

void PingGraph::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics metrics(font());
    const QPalette colours = palette();

    // Two lines tall even without the warning, matching the room sizeHint reserves.
    const QRect captionRect(kMargin, kMargin, width() - 2 * kMargin, 2 * metrics.height());
    painter.setPen(colours.color(QPalette::Text));
    painter.drawText(captionRect.left(), captionRect.top() + metrics.ascent(),
                     tr("Ping of %1, last 60 s").arg(peerName_));
    if (series_.overConsoleLimit) {
        painter.setPen(QColor(200, 0, 0));
        painter.drawText(captionRect.left(),
                         captionRect.top() + metrics.height() + metrics.ascent(), warning());
    }

    // The plot takes whatever height remains below the caption.
    const QRect plot(kMargin, captionRect.bottom() + kMargin, width() - 2 * kMargin,
                     height() - captionRect.bottom() - 2 * kMargin);
    painter.fillRect(plot, colours.color(QPalette::Base));
    painter.setPen(colours.color(QPalette::Mid));
    painter.drawRect(plot.adjusted(0, 0, -1, -1));
    // Below this there is no room inside the frame for points.
    if (plot.height() < 4 || plot.width() < 4)
        return;

    // The peak plus a fifth keeps the highest point under the top edge: a 120 ms peak gives a 144
    // ms scale, while a 30 ms peak gives 36, which is raised to 50.
    const int32_t scale = std::max(kSmallestScaleMs, series_.peakMs + series_.peakMs / 5);
    const double spans = static_cast<double>(brindle::LinkQuality::kSamples - 1);
    auto xOf = [&](int secondsAgo) {
        // Zero seconds ago lands on the right inner edge and the oldest sample on the left, one
        // pixel inside the frame.
        return plot.right() - 1 - secondsAgo * (plot.width() - 2) / spans;
    };
    auto yOf = [&](int32_t ms) {
        // Zero ms sits on the floor and the scale value at the top inner edge.
        return plot.bottom() - 1 - static_cast<double>(ms) * (plot.height() - 2) / scale;
    };

    // The console limit.
    QPen limitPen(QColor(200, 120, 0), 1, Qt::DashLine);
    painter.setPen(limitPen);
    const double limitY = yOf(brindle::kConsoleLimitMs);
    painter.drawLine(QPointF(plot.left() + 1, limitY), QPointF(plot.right() - 1, limitY));
    // The label sits just above the dashed line.
    painter.drawText(QPointF(plot.left() + kMargin, limitY - metrics.descent() - 1),
                     tr("%1 ms").arg(brindle::kConsoleLimitMs));

    // Answered pings as one line, broken where a ping was lost.
    QPainterPath line;
    bool open = false;
    for (const brindle::PingPoint &point : series_.points) {
        if (point.kind != brindle::PingPoint::Kind::Answered) {
            // A Waiting point keeps the segment open, so the line bridges a ping still pending; a
            // Lost point breaks it, so the next answer starts a new subpath.
            open = open && point.kind == brindle::PingPoint::Kind::Waiting;
            continue;
        }
        const QPointF at(xOf(point.secondsAgo), yOf(point.rttMs));
        if (open)
            line.lineTo(at);
        else
            line.moveTo(at);
        open = true;
    }
    painter.setPen(QPen(QColor(0, 0, 226), 1.5));
    painter.drawPath(line);

    painter.setPen(QPen(QColor(220, 0, 0), 2));
    for (const brindle::PingPoint &point : series_.points) {
        if (point.kind != brindle::PingPoint::Kind::Lost)
            continue;
        const double x = xOf(point.secondsAgo);
        // Each lost ping becomes a six-pixel tick rising from the floor at its time.
        painter.drawLine(QPointF(x, plot.bottom() - 1), QPointF(x, plot.bottom() - 7));
    }
}
