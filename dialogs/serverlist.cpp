/*
 * Runs a channel directory query from the dialog's event loop. refresh clears the table and starts
 * the directory. serviceDirectory polls the directory's descriptors without waiting, hands over
 * what is ready and appends any rows it produced. Through watchDirectory, it then rebuilds the
 * socket notifiers and a single-shot timer, so the next readiness or deadline calls it again. When
 * the directory finishes it is dropped before any error box is shown, and while it is set both a
 * second refresh and a pick are refused.
 */
#include "dialogs/serverlist.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include <poll.h>

#include <QModelIndex>
#include <QSocketNotifier>
#include <QTableWidgetItem>

#include "app/core/outside_text.h"
#include "dialogs/critical_box.h"
#include "dialogs/form_fit.h"
#include "settings/settings.h"
#include "ui_serverlist.h"

namespace {

constexpr int kNameColumnWidth = 255;
constexpr int kClientsColumnWidth = 60;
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
    // Compares the sort keys of both items, so the other item must carry one in Qt::UserRole too;
    // a cell without it reads as zero.
    bool operator<(const QTableWidgetItem &other) const override {
        return data(Qt::UserRole).toInt() < other.data(Qt::UserRole).toInt();
    }
};

}  // namespace

ServerList::ServerList(QWidget *parent) : QDialog(parent), ui(new Ui::ServerList) {
    // Emptied first, so a dialog closed without a double-click leaves an empty string.
    std::memset(selectedChannel, 0, sizeof selectedChannel);
    ui->setupUi(this);
    fitTableColumns(ui->serverList, {kNameColumnWidth, kClientsColumnWidth});
    fitToContents(this);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, &ServerList::serviceDirectory);
    refresh();
}

ServerList::~ServerList() {
    delete ui;
}

void ServerList::on_refreshButton_clicked() {
    refresh();
}

void ServerList::refresh() {
    // A refresh already running is left alone rather than restarted.
    if (directory_)
        return;
    while (ui->serverList->rowCount() > 0)
        ui->serverList->removeRow(0);

    // A port that does not parse as a decimal number becomes 0.
    const uint16_t port = settings::masterTcpPort().toUShort(nullptr, 10);
    const std::string host = settings::masterHost().toLatin1().toStdString();
    directory_ = std::make_unique<brindle::ChannelDirectory>();
    if (!directory_->start(host, port, clock_.now())) {
        directory_.reset();
        showCriticalBox(tr("Error contacting master server"),
                        tr("Master server IP or hostname may be invalid."));
        return;
    }
    serviceDirectory();
}

void ServerList::serviceDirectory() {
    if (!directory_)
        return;
    std::vector<pollfd> ready = directory_->pollSet();
    ::poll(ready.data(), ready.size(), 0);
    directory_->handle(ready, clock_.now());
    for (const brindle::DirectoryRow &row : directory_->takeRows())
        addRow(brindle::printableLatin1(row.name.c_str()), row.clients, row.ping);
    if (!directory_->finished()) {
        watchDirectory();
        return;
    }
    const brindle::DirectoryError error = directory_->error();
    // Done before any box, whose own event loop must not come back here.
    directory_.reset();
    // With the directory gone, this only removes the notifiers and stops the timer.
    watchDirectory();
    switch (error) {
        case brindle::DirectoryError::None:
            break;
        case brindle::DirectoryError::ListTooLong:
            showCriticalBox(tr("Error contacting master server"), tr("That's about all I know."));
            break;
        case brindle::DirectoryError::MasterUnresolved:
            // A name the resolver had to look up ends here, as one that
            // could not be looked up at all ends in refresh.
            showCriticalBox(tr("Error contacting master server"),
                            tr("Master server IP or hostname may be invalid."));
            break;
        case brindle::DirectoryError::NoConnection:
            showCriticalBox(tr("Error contacting master server"),
                            tr("A connection couldn't be made."));
            break;
    }
}

void ServerList::watchDirectory() {
    // This may run inside one of these notifiers' own signal, so they go
    // later, not now.
    for (QSocketNotifier *notifier : notifiers_) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    notifiers_.clear();
    deadline_.stop();
    if (!directory_)
        return;
    // Each pollfd gets one notifier: Write when POLLOUT is asked for, Read otherwise.
    for (const pollfd &entry : directory_->pollSet()) {
        auto *notifier = new QSocketNotifier(
            entry.fd, entry.events & POLLOUT ? QSocketNotifier::Write : QSocketNotifier::Read,
            this);
        // Every notifier leads back to serviceDirectory, which polls the whole set, so it does not
        // matter which descriptor fired.
        connect(notifier, &QSocketNotifier::activated, this, &ServerList::serviceDirectory);
        notifiers_.push_back(notifier);
    }
    if (const auto deadline = directory_->deadline()) {
        // Rounded up so the timer never fires before the deadline, and clamped at zero when the
        // deadline has already passed.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_.now());
        deadline_.start(
            static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
    }
}

void ServerList::addRow(const QString &name, int clients, int probeResult) {
    const QString pingText = QString::fromLatin1(brindle::directoryPingText(probeResult).c_str());
    int sortKey = 0;
    // Example: a ping of 42 sorts as 42, no answer sorts just below INT_MAX, and a failed probe
    // sorts at INT_MAX. Any other result under 1 keeps key 0 and sorts first.
    if (probeResult == brindle::kDirectoryNoAnswer)
        sortKey = kNoAnswerSortKey;
    else if (probeResult == brindle::kDirectoryProbeFailed)
        sortKey = kErrorSortKey;
    else if (probeResult >= 1)
        sortKey = probeResult;

    auto *clientsItem = new QTableWidgetItem;
    // Set as a number through DisplayRole, so the clients column sorts numerically rather than as
    // text.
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
    if (directory_)
        return;
    const QTableWidgetItem *item = ui->serverList->item(index.row(), kNameColumn);
    if (!item)
        return;
    const QByteArray name = item->text().toLatin1();
    // Copies at most 255 bytes and leaves the last byte as the terminator; a longer name is cut.
    const size_t length = std::min(static_cast<size_t>(name.size()), sizeof selectedChannel - 1);
    std::memset(selectedChannel, 0, sizeof selectedChannel);
    std::memcpy(selectedChannel, name.constData(), length);
    close();
}
