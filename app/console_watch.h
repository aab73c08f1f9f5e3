#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "app/core/run_loop.h"
#include "common/unique_fd.h"

class QSocketNotifier;

namespace brindle {
class CaptureBackend;
}

// Tells, between runs, on which Ethernet devices consoles are talking. Each
// device is read through the capture helper, which passes only system-link
// frames, so the first frame that arrives is the answer; the device's watch
// then ends. Everything happens on the window's thread from socket
// notifiers: a quiet network costs nothing but the helper waiting in poll.
// Devices that appear later are picked up when the system reports a device
// change (or, where it cannot, on a slow timer).
class ConsoleWatch : public QObject {
    Q_OBJECT

public:
    explicit ConsoleWatch(brindle::DeviceLister listDevices, QObject *parent = nullptr);
    ~ConsoleWatch() override;

    // Watches every Ethernet device not yet known to carry consoles.
    void start();
    // Closes every watch: a run captures for itself.
    void stop();

    // Consoles were seen on the device some other way (a run captured
    // them): it is not watched again.
    void noteSeen(const std::string &device) { seen_.insert(device); }

    // The devices being watched now, for tests and diagnostics.
    std::vector<std::string> watchedDevices() const;

signals:
    void consolesSeen(const QString &device);
    // Every look at the devices, so a list of them can follow plugged-in
    // ones.
    void devicesListed(const std::vector<brindle::CaptureDevice> &devices);

private:
    struct Watch;

    void rescan();
    void readWatch(Watch *watch);
    void dropFinished();

    brindle::DeviceLister listDevices_;
    bool running_ = false;
    std::vector<std::unique_ptr<Watch>> watches_;
    // Devices on which consoles have been seen: never watched again.
    std::set<std::string> seen_;
    // Devices that could not be opened; tried again once they have gone
    // and come back.
    std::set<std::string> failed_;
    std::vector<uint8_t> frame_;
    brindle::UniqueFd linkChanges_;
    QSocketNotifier *linkNotifier_ = nullptr;
    // Device changes come in bursts; one look after the burst is enough.
    QTimer rescanSoon_;
    QTimer rescanFallback_;
};
