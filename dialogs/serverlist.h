#pragma once

#include <memory>
#include <vector>

#include <QDialog>
#include <QTimer>

#include "common/clock.h"
#include "master/channel_directory.h"

class QModelIndex;
class QSocketNotifier;

namespace Ui {
class ServerList;
}

// Lists the master server's public channels with their client counts and a
// measured ping; a double-click picks one for the caller to connect to.
class ServerList : public QDialog {
    Q_OBJECT

public:
    // Starts filling the table; rows arrive while the window runs, since
    // nothing here waits on the network.
    explicit ServerList(QWidget *parent = nullptr);
    ~ServerList() override;

    // The picked channel as Latin-1, zero-terminated; empty when the dialog
    // was closed without a pick.
    char selectedChannel[256];

    // True while a refresh is under way.
    bool isRefreshing() const { return directory_ != nullptr; }

private slots:
    void on_refreshButton_clicked();
    void on_serverList_doubleClicked(const QModelIndex &index);

private:
    void refresh();
    // Runs the directory for whatever is ready, then waits for what it
    // needs next.
    void serviceDirectory();
    void watchDirectory();
    void addRow(const QString &name, int clients, int probeResult);

    Ui::ServerList *ui;
    // Set while a refresh runs, so a second refresh or a pick from a
    // half-built table waits until it is done.
    std::unique_ptr<brindle::ChannelDirectory> directory_;
    std::vector<QSocketNotifier *> notifiers_;
    QTimer deadline_;
    // The directory's times, and the timer's wait, come from this one clock.
    const brindle::Clock &clock_ = brindle::steadyClock();
};
