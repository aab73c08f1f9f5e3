#pragma once

#include <QDialog>

class QModelIndex;

namespace Ui {
class ServerList;
}

// Lists the master server's public channels with their client counts and a
// measured ping; a double-click picks one for the caller to connect to.
class ServerList : public QDialog {
    Q_OBJECT

public:
    // Fills the table before returning, so the dialog opens populated.
    explicit ServerList(QWidget *parent = nullptr);
    ~ServerList() override;

    // The picked channel as Latin-1, zero-terminated; empty when the dialog
    // was closed without a pick.
    char selectedChannel[256];

private slots:
    void on_refreshButton_clicked();
    void on_serverList_doubleClicked(const QModelIndex &index);

private:
    void refresh();
    void addRow(const QString &name, int clients, int probeResult);

    Ui::ServerList *ui;
    // Set while a refresh pumps events, so input arriving then cannot start
    // a second refresh inside the first or pick from a half-built table.
    bool refreshing_ = false;
};
