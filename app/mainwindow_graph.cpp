// The ping graph of the selected peer, beside the window's other parts.

#include <QListWidget>
#include <QVBoxLayout>

#include "app/core/list_rows.h"
#include "app/core/outside_text.h"
#include "app/core/ping_series.h"
#include "app/mainwindow.h"
#include "app/ping_graph.h"
#include "tunnel/tunnel.h"
#include "ui_mainwindow.h"

// The graph is created hidden inside groupBox_2's layout and only appears once a selection names a
// live peer; every selection change re-runs showPingGraph.
void MainWindow::setUpPingGraph() {
    pingGraph_ = new PingGraph(ui->groupBox_2);
    pingGraph_->setObjectName("pingGraph");
    ui->verticalLayout_3->addWidget(pingGraph_);
    pingGraph_->hide();
    connect(ui->remoteXboxTable, &QListWidget::itemSelectionChanged, this,
            &MainWindow::showPingGraph);
}

void MainWindow::showPingGraph() {
    const brindle::Tunnel *tunnel = runLoop_.activeTunnel();
    const QList<QListWidgetItem *> selected = ui->remoteXboxTable->selectedItems();
    // The list may be up to a second older than the peers.
    const unsigned index = selected.isEmpty() ? 0 : selected.first()->data(Qt::UserRole).toUInt();
    // The row's UserRole holds a peer index, which can point past the current peer list because
    // the list lags; no run, no selection or such a stale index hides the graph.
    if (tunnel == nullptr || selected.isEmpty() || index >= tunnel->peers().size()) {
        pingGraph_->hide();
        return;
    }
    const brindle::Peer &peer = tunnel->peers()[index];
    // An empty nickname (first byte NUL) falls back to the peer's address text.
    const QString name = peer.nickname()[0] != '\0' ? brindle::printableLatin1(peer.nickname())
                                                    : brindle::peerAddressText(peer.address());
    // The series is rebuilt from the peer's link quality on each selection change, not updated
    // live here.
    pingGraph_->setSeries(name, brindle::pingSeries(peer.linkQuality()));
    pingGraph_->show();
}
