#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QMainWindow>
#include <QSet>

#include "app/core/event_loop_wait.h"
#include "app/core/run_loop.h"
#include "app/core/run_settings.h"
#include "app/core/run_view.h"
#include "common/clock.h"
#include "dialogs/qt_task_runner.h"
#include "master/master_exchange.h"

class QLabel;
class QTimer;
class ConsoleWatch;
class PingGraph;

namespace Ui {
class MainWindow;
}

namespace brindle {
class SocketAddress;
class Tunnel;
}  // namespace brindle

// The program's only window. The run loop behind Host and Connect runs
// inside the clicked slots and keeps the window alive by processing events.
class MainWindow : public QMainWindow, private brindle::RunView {
    Q_OBJECT

public:
    // Where the window takes time and capture devices from; the defaults are
    // the system's. Tests drive their own.
    struct Platform {
        const brindle::Clock *clock = nullptr;
        brindle::DeviceLister listDevices;
    };

    explicit MainWindow(QWidget *parent = nullptr);
    MainWindow(QWidget *parent, Platform platform);
    ~MainWindow() override;

    bool namesSwapped() const { return namesSwapped_; }
    // Replaces "Brindle" by "Veridan" in the title and the About action, once.
    void swapNames();

    // One Host (false) or Connect (true) run with the fields as they are;
    // returns when the run is over.
    brindle::RunOutcome runTunnel(bool connectMode);
    // Rebuilds both lists from the run's Tunnel, keeping the selected row.
    void refreshLists();
    // Asks the master server for this machine's public address (blocking).
    void refreshPublicIp();
    // Whether the address was kicked within the last five minutes.
    bool isKicked(const brindle::SocketAddress &address);

    // The Tunnel of the current run, or null between runs.
    const brindle::Tunnel *activeTunnel() const { return runLoop_.activeTunnel(); }

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_hostButton_clicked();
    void on_connectButton_clicked();
    void on_actionAbout_Brindle_triggered();
    void on_actionKestrel_Discord_triggered();
    void on_actionSet_channel_triggered();
    void on_actionSet_Nickname_triggered();
    void on_actionKick_triggered();
    void on_ipAddress_returnPressed();
    void on_actionServer_list_triggered();
    void on_actionQuit_triggered();
    void on_copyButton_clicked();
    void on_actionCheck_setup_triggered();
    void on_actionRequire_secured_toggled(bool required);
    void on_actionForget_key_triggered();
    void on_interfaceToUse_activated(int index);

private:
    // brindle::RunView: what the run loop shows in this window.
    void showStatus(const brindle::StatusEvent &event) override;
    void showRemoteTotal(brindle::PacketTotal total) override;
    void showLocalTotal(brindle::PacketTotal total) override;
    void clearLocalTotal() override;
    void setAddressText(const QString &text) override;
    void handleTriggerWord() override;
    void showLists(const brindle::Tunnel &tunnel) override;
    // Whether the running session is secured, in words on spareLabel.
    void showSessionSecurity(const brindle::Tunnel &tunnel);
    void clearLists() override;
    void showChannelTaken(const QString &channel) override;
    void showPortMapping(const brindle::portmap::MappingEvent &event) override;
    std::optional<PasswordAnswer> askPassword() override;
    void handleListingFailure() override;
    void processEvents() override;
    brindle::WaitResult waitForWork(const std::vector<int> &descriptors,
                                    std::chrono::nanoseconds maxWait) override;
    void waitForTask(const std::vector<brindle::net::Watch> &watches,
                     std::chrono::nanoseconds maxWait) override;
    // The master server's "get-ip" has answered (or failed).
    void showPublicIp();

    // "Auto-detect interface" first, then the devices; the one used last is
    // preselected.
    void fillInterfaceBox(const std::vector<brindle::CaptureDevice> &devices);
    // Sets each entry's text from its name and what is known of it: not
    // Ethernet, consoles seen, the device automatic detection found.
    void markInterfaces();
    // After the devices: the stored emulator endpoint alone (when there is
    // one), then "Emulator (UDP tunnel)...", which asks for the endpoint.
    void addEmulatorEntries(const QString &lastNic);
    // Host (false) or Connect (true) pressed: Stop during a run, else a
    // whole run with the other controls locked.
    void runFromButton(bool connectMode);
    // Disables everything a run must not touch, or enables it again.
    void setRunControlsEnabled(bool enabled);
    // Sizes the fields for their texts at this machine's fonts and opens the
    // window with room for a few rows in each list.
    void fitForm();
    // The size and position the window had when it was last closed, where
    // they still fit this screen.
    void restoreWindowPlace();
    // The line above the fields: what the run is doing beyond the status
    // text, and the text the Copy button copies (none hides the button).
    void showRunInfo(const QString &text, const QString &copyText = QString());
    // Hosting: the port, channel and clients, and any kick just made.
    void showHostingInfo(const brindle::Tunnel &tunnel);
    // Connecting: the seconds left of the wait for the host.
    void showConnectWait();
    // Marks the devices on which consoles talk, watching between runs.
    void setUpConsoleWatch();
    // Consoles the run itself captured mark their device, as the watch
    // would have between runs.
    void noteRunConsoles(const brindle::Tunnel &tunnel);
    // Adds devices that appeared since the box was filled.
    void addPluggedInterfaces(const std::vector<brindle::CaptureDevice> &devices);
    // The graph under the remote list, for the peer of the selected row.
    void setUpPingGraph();
    void showPingGraph();
    // A status-bar text, also as the label's tool tip.
    static void setLabelText(QLabel *label, const QString &text);
    // The packet totals: a new one goes up at once when none did for
    // kTotalsRefresh, else when that time is over.
    void showTotalsSoon();
    // Puts up the totals that wait; false when none did.
    bool putPendingTotals();
    void putRemoteTotal(brindle::PacketTotal total);

    // Where the emulator entries begin in the interface box, and the entry
    // in use before the emulator dialog was chosen.
    int emulatorEntriesAt_ = 0;
    int chosenInterface_ = 0;

    bool namesSwapped_ = false;
    // When the current wait for the host began; none outside that wait.
    std::optional<brindle::TimePoint> connectWaitStart_;
    int connectSecondsShown_ = -1;
    // "Kicked <name> for 5 minutes" until the run ends.
    QString kickNote_;
    // What the injection rule refused in this run, for the status tool tip.
    QString refusedText_;
    // Totals counted but not shown yet, and the time that holds them back.
    brindle::PacketTotal pendingRemote_;
    brindle::PacketTotal pendingLocal_;
    QTimer *totalsTimer_ = nullptr;
    // The public address as the master server told it; empty when unknown.
    QString publicAddress_;
    // This hosting run's "Port mapping: ..." line, and the router's outside
    // address and port when it opened one; empty when none.
    QString portMappingLine_;
    QString routerOutside_;
    // The "get-ip" request in flight, if any; a new one replaces it.
    std::unique_ptr<brindle::MasterExchange> publicIpRequest_;
    QtTaskRunner *publicIpRunner_ = nullptr;
    // Devices on which console frames were seen since the window opened.
    QSet<QString> consolesSeen_;
    Platform platform_;
    brindle::RunSettings runSettings_;
    brindle::RunLoop runLoop_;
    brindle::EventLoopWait idleWait_;
    Ui::MainWindow *ui;
    QLabel *statusLabel = nullptr;
    QLabel *localPacketsLabel = nullptr;
    QLabel *spareLabel = nullptr;
    QLabel *ipLabel = nullptr;
    PingGraph *pingGraph_ = nullptr;
    ConsoleWatch *consoleWatch_ = nullptr;
};
