// The consoles-seen marks of the interface box, beside the window's other
// parts.

#include <QComboBox>
#include <QTimer>

#include "app/console_watch.h"
#include "app/mainwindow.h"
#include "tunnel/capture_interface.h"
#include "tunnel/tunnel.h"
#include "ui_mainwindow.h"

void MainWindow::setUpConsoleWatch() {
    consoleWatch_ = new ConsoleWatch(platform_.listDevices, this);
    consoleWatch_->setObjectName("consoleWatch");
    connect(consoleWatch_, &ConsoleWatch::consolesSeen, this, [this](const QString &device) {
        consolesSeen_.insert(device);
        markInterfaces();
    });
    connect(consoleWatch_, &ConsoleWatch::devicesListed, this, &MainWindow::addPluggedInterfaces);
    // After the window is up: starting the capture helper takes a moment.
    // A run pressed before then starts the watch itself when it ends.
    QTimer::singleShot(0, this, [this] {
        if (ui->interfaceToUse->isEnabled())
            consoleWatch_->start();
    });
}

void MainWindow::addPluggedInterfaces(const std::vector<brindle::CaptureDevice> &devices) {
    QComboBox *box = ui->interfaceToUse;
    bool added = false;
    for (const brindle::CaptureDevice &device : devices)
        added = added || (brindle::isAutoDetectable(device) &&
                          box->findData(QString::fromLatin1(device.name.c_str())) < 0);
    if (!added)
        return;
    // Built again as at the start, keeping the user's choice.
    const QString current = box->currentData().toString();
    box->clear();
    fillInterfaceBox(devices);
    const int index = box->findData(current);
    if (index >= 0)
        box->setCurrentIndex(index);
}

void MainWindow::noteRunConsoles(const brindle::Tunnel &tunnel) {
    // Once consoles are known the run keeps only the device they came from.
    if (tunnel.localConsoles().empty() || tunnel.interfaces().size() != 1)
        return;
    const char *device = tunnel.interfaces().front().deviceName();
    if (consolesSeen_.contains(QString::fromLatin1(device)))
        return;
    consolesSeen_.insert(QString::fromLatin1(device));
    consoleWatch_->noteSeen(device);
    markInterfaces();
}
