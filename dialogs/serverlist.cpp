#include "dialogs/serverlist.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <QCoreApplication>
#include <QModelIndex>
#include <QTableWidgetItem>

#include "app/settings.h"
#include "dialogs/critical_box.h"
#include "dialogs/form_fit.h"
#include "dialogs/probe_host.h"
#include "master/master_client.h"
#include "master/master_wire.h"
#include "tunnel/socket_address.h"
#include "ui_serverlist.h"

namespace {

constexpr int kNameColumnWidth = 255;
constexpr int kClientsColumnWidth = 60;
constexpr size_t kLookupHostSize = 256;
// Unmeasured pings sort after every measured one.
constexpr int kNoAnswerSortKey = INT_MAX - 1;
constexpr int kErrorSortKey = INT_MAX;

enum Column { kNameColumn = 0, kClientsColumn = 1, kPingColumn = 2 };

// Shows the ping text but sorts by the milliseconds behind it.
class PingItem : public QTableWidgetItem {
public:
    PingItem(const QString &text, int sortKey) : QTableWidgetItem(text) {
        setData(Qt::UserRole, sortKey);
    }
    bool operator<(const QTableWidgetItem &other) const override {
        return data(Qt::UserRole).toInt() < other.data(Qt::UserRole).toInt();
    }
};

void pumpEvents() { QCoreApplication::processEvents(); }

}  // namespace

ServerList::ServerList(QWidget *parent) : QDialog(parent), ui(new Ui::ServerList) {
    std::memset(selectedChannel, 0, sizeof selectedChannel);
    ui->setupUi(this);
    fitTableColumns(ui->serverList, {kNameColumnWidth, kClientsColumnWidth});
    fitToContents(this);
    refresh();
}

ServerList::~ServerList() { delete ui; }

void ServerList::on_refreshButton_clicked() { refresh(); }

void ServerList::refresh() {
    if (refreshing_)
        return;
    refreshing_ = true;
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{refreshing_};

    while (ui->serverList->rowCount() > 0)
        ui->serverList->removeRow(0);

    const uint16_t port = settings::masterTcpPort().toUShort(nullptr, 10);
    const QByteArray host = settings::masterHost().toLatin1();
    brindle::SocketAddress master;
    if (!brindle::resolveAddress(host.constData(), port, brindle::AddressFamilyWanted::Any,
                                 master)) {
        showCriticalBox(tr("Error contacting master server"),
                        tr("Master server IP or hostname may be invalid."));
        return;
    }
    pumpEvents();

    std::vector<brindle::ChannelListEntry> entries;
    switch (brindle::listChannels(entries)) {
    case brindle::kMasterOk:
        break;
    case brindle::kMasterReplyTooLong:
        showCriticalBox(tr("Error contacting master server"), tr("That's about all I know."));
        return;
    default:
        showCriticalBox(tr("Error contacting master server"),
                        tr("A connection couldn't be made."));
        return;
    }

    for (const brindle::ChannelListEntry &entry : entries) {
        char hostText[kLookupHostSize] = {};
        uint16_t hostPort = 0;
        if (brindle::lookupChannel(entry.name, master.data(), master.length(), hostText,
                                   sizeof hostText, &hostPort) != brindle::kLookupOk)
            continue;
        brindle::SocketAddress probeAddress;
        // A host text that names nothing cannot be probed: no PING goes to an
        // unset address.
        const bool resolved = brindle::resolveAddress(
                                  hostText, hostPort, brindle::AddressFamilyWanted::Any,
                                  probeAddress) &&
                              probeAddress.isSet();
        const int probe = resolved ? probeHost(probeAddress.data(), probeAddress.length(),
                                               pumpEvents)
                                   : kProbeFailed;
        addRow(QString::fromLatin1(entry.name), entry.clients, probe);
        pumpEvents();
    }
}

void ServerList::addRow(const QString &name, int clients, int probeResult) {
    QString pingText;
    int sortKey = 0;
    if (probeResult == kProbeNoAnswer) {
        pingText = QStringLiteral("???");
        sortKey = kNoAnswerSortKey;
    } else if (probeResult == kProbeFailed) {
        pingText = QStringLiteral("Error");
        sortKey = kErrorSortKey;
    } else if (probeResult >= 1) {
        pingText = QString::number(probeResult) + QStringLiteral(" ms");
        sortKey = probeResult;
    } else {
        pingText = QStringLiteral("<1 ms");
    }

    auto *clientsItem = new QTableWidgetItem;
    clientsItem->setData(Qt::DisplayRole, clients);

    // A sorted table moves a row as soon as one of its cells is set; with
    // sorting paused the three cells land in the row just appended, and
    // switching it back on sorts the finished row into place.
    QTableWidget *table = ui->serverList;
    table->setSortingEnabled(false);
    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, kNameColumn, new QTableWidgetItem(name));
    table->setItem(row, kClientsColumn, clientsItem);
    table->setItem(row, kPingColumn, new PingItem(pingText, sortKey));
    table->setSortingEnabled(true);
}

void ServerList::on_serverList_doubleClicked(const QModelIndex &index) {
    if (refreshing_)
        return;
    const QTableWidgetItem *item = ui->serverList->item(index.row(), kNameColumn);
    if (!item)
        return;
    const QByteArray name = item->text().toLatin1();
    const size_t length = std::min(static_cast<size_t>(name.size()), sizeof selectedChannel - 1);
    std::memset(selectedChannel, 0, sizeof selectedChannel);
    std::memcpy(selectedChannel, name.constData(), length);
    close();
}
