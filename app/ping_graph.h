#pragma once

#include <QString>
#include <QWidget>

#include "app/core/ping_series.h"

// A small graph of one peer's ping over the last minute: the round trips as
// a line, lost pings as red marks on the floor, the console limit as a
// dashed line, and a warning under the title when the peer is above it.
class PingGraph : public QWidget {
    Q_OBJECT

public:
    explicit PingGraph(QWidget *parent = nullptr);

    void setSeries(const QString &peerName, const brindle::PingSeries &series);
    const brindle::PingSeries &series() const { return series_; }
    // The lines above the graph: whose ping it is, and the warning if any.
    QString caption() const;
    QString warning() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString peerName_;
    brindle::PingSeries series_;
};
