// Takes the docs' screenshots (docs/screenshots/): the real window and dialogs in each of
// their states, driven from inside the runs as the window tests drive them,
// on loopback only and on a fake clock, so every state is reached the same
// way each time and no wait is open-ended. scripts/screenshots.sh runs it on
// Xvfb; CTest runs it offscreen so the tour keeps working.
//   screenshot_tour OUT_DIR
// Exit status 0 when every picture was taken, 1 otherwise.

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include "app/mainwindow.h"
#include "dialogs/aboutcorvel.h"
#include "dialogs/hostsettings.h"
#include "dialogs/serverlist.h"
#include "dialogs/setnickname.h"
#include "gui_script.h"
#include "support/fake_clock.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"
#include "support/test_frames.h"
#include "support/udp_test_socket.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using brindle::Tunnel;
using brindle::TunnelResult;
using support::GuiScript;

namespace {

// Hands the window a fixed list of two Ethernet entries and always reports success, so the
// interface box shows the same entries on every run whatever devices the machine has.
bool tourDevices(std::vector<brindle::CaptureDevice> &devices) {
    brindle::CaptureDevice onboard;
    onboard.name = "enp3s0";
    onboard.description = "Intel Ethernet I219-V";
    onboard.ethernet = true;
    brindle::CaptureDevice usb;
    usb.name = "enx00e04c680001";
    usb.description = "USB 10/100/1000 LAN";
    usb.ethernet = true;
    devices = {onboard, usb};
    return true;
}

// The tour's settings file in the working directory; the master server is
// the given loopback port (1: a closed one).
bool writeSettings(uint16_t masterTcpPort) {
    // Truncate replaces any earlier file, so the call from channelList overwrites the closed
    // master port 1 that main wrote; false when the file cannot be opened or nothing is written.
    QFile file(QStringLiteral("settings.ini"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(
               "[General]\nnickname_set=true\nnickname=Host\nms_ip=127.0.0.1\n"
               "ms_port_tcp=" +
               QByteArray::number(masterTcpPort) + "\nms_port_udp=1\nport_mapping=false\n") > 0;
}

// Lets the window paint, without waiting on anything else.
void settle(std::chrono::milliseconds length = 300ms) {
    // A nested event loop that quits after length, so paint and timer events are handled
    // meanwhile; singleShot takes its interval as int milliseconds.
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(length.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

// Plays the window through fixed scenes on one fake clock and counts failures instead of stopping
// at the first, so one broken scene still leaves the other pictures taken.
class Tour {
public:
    explicit Tour(const QString &outDir) : outDir_(outDir) {}

    // Order matters: the hosting scene sets the port field, and the connecting scene then
    // overwrites the address and port; the window is destroyed before returning, while the
    // application still exists.
    bool run() {
        // The window's runs read the tour's fake clock, which the script steps advance by hand.
        window_ = std::make_unique<MainWindow>(nullptr, MainWindow::Platform{&clock_, tourDevices});
        window_->move(0, 0);
        window_->show();
        settle();
        shoot(window_.get(), "idle");
        hostWithTwoClients();
        connectToASilentHost();
        // dialog() tells them apart by name; any name other than the first two shows the about
        // box.
        for (const char *name : {"settings", "nickname", "about"})
            dialog(name);
        channelList();
        window_.reset();
        return failures_ == 0;
    }

private:
    template <typename T>
    T *find(const char *name) const {
        return window_->findChild<T *>(QString::fromLatin1(name));
    }

    void shoot(QWidget *widget, const char *name) {
        const QString path = QDir(outDir_).filePath(QString::fromLatin1(name) + ".png");
        // grab renders the widget into a pixmap; a failed save is reported on stderr and counted,
        // a saved path is printed on stdout.
        if (!widget->grab().save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures_;
            return;
        }
        std::printf("%s\n", qPrintable(path));
    }

    void failed(const char *what, const GuiScript &script) {
        // stuckAt gives -1 when the run ended before the script ran out of time.
        std::fprintf(stderr, "%s: stuck at step %d\n", what, script.stuckAt());
        ++failures_;
    }

    // One client answers every ping after its planned delay; the other,
    // farther away, after a longer and wobbling one and misses a few.
    void hostWithTwoClients() {
        // A port free a moment ago.
        const uint16_t port = brindle::test::UdpTestSocket("::", 0).port();
        find<QLineEdit>("port")->setText(QString::number(port));
        std::unique_ptr<Tunnel> near;
        std::unique_ptr<Tunnel> far;
        brindle::test::UdpTestSocket nearConsole("127.0.0.1");
        brindle::test::UdpTestSocket farConsole("::1");
        auto *hostButton = find<QPushButton>("hostButton");
        auto *remote = find<QListWidget>("remoteXboxTable");
        // Forty simulated seconds, each with one ping to each client.
        constexpr int kSeconds = 40;

        std::vector<GuiScript::Step> steps;
        // Both clients are made on the first try, near on IPv4 and far on IPv6 loopback; the step
        // is retried each tick until the host has welcomed both.
        steps.push_back([&] {
            if (!near) {
                near = std::make_unique<Tunnel>(&clock_);
                far = std::make_unique<Tunnel>(&clock_);
                if (near->connectToHost("127.0.0.1", port) != TunnelResult::Ok ||
                    far->connectToHost("::1", port) != TunnelResult::Ok)
                    return false;
            }
            near->receive(0);
            far->receive(0);
            return near->isActive() && far->isActive();
        });
        // The far console's frame gets a different source address, so the host sees a second
        // console.
        steps.push_back([&] {
            near->sendNick("Guest");
            far->sendNick("Faraway");
            brindle::test::FrameSpec frame;
            nearConsole.sendTo(brindle::test::makeFrame(frame), "127.0.0.1", port);
            frame.source = {{0x00, 0x50, 0xF2, 0x3C, 0x11, 0x07}};
            farConsole.sendTo(brindle::test::makeFrame(frame), "::1", port);
            return true;
        });
        for (int second = 1; second <= kSeconds; ++second) {
            const size_t samples = static_cast<size_t>(second);
            // For example second 1 gives near 13 ms and far 38 + 7 = 45 ms; second 4 gives 13 and
            // 38 + 28 % 23 = 43 ms, and far misses it, as it does at seconds 4, 13, 22, 31 and 40.
            const int nearRtt = 12 + second % 3;
            const int farRtt = 38 + (second * 7) % 23;
            const bool farLost = second % 9 == 4;
            // A whole second from ping to ping: one ping each.
            steps.push_back([this] {
                // Subtracts the answer time already spent, so pings stay exactly one second apart:
                // after answers of 13 and 45 ms the clock moves 955 ms.
                clock_.advance(1s - elapsed_);
                elapsed_ = {};
                return true;
            });
            // The host has taken one more sample per peer, which shows this second's ping went out
            // to both.
            steps.push_back([this, samples] {
                const auto &peers = window_->activeTunnel()->peers();
                return peers.size() == 2 && peers[0].linkQuality().size() == samples &&
                       peers[1].linkQuality().size() == samples;
            });
            // Waits up to one real second for the ping, then moves the clock by nearRtt before
            // reading, so the answer appears that late.
            steps.push_back([&, nearRtt] {
                if (!brindle::test::waitReadable(near->socketDescriptor(), 1000ms))
                    return false;
                clock_.advance(std::chrono::milliseconds(nearRtt));
                elapsed_ += std::chrono::milliseconds(nearRtt);
                near->receive(0);
                return true;
            });
            // Checked before the far answer, so that moving the clock for far cannot change the
            // near sample.
            steps.push_back([this, samples] {
                return window_->activeTunnel()->peers()[0].linkQuality().at(samples - 1).answered;
            });
            // The clock already moved nearRtt, so only the difference is added, giving far a total
            // of farRtt. On a lost second up to 64 waiting datagrams are drained without blocking
            // and never answered.
            steps.push_back([&, farRtt, nearRtt, farLost] {
                if (!brindle::test::waitReadable(far->socketDescriptor(), 1000ms))
                    return false;
                if (farLost) {
                    char discarded[2048];
                    for (int i = 0; i < 64; ++i)
                        if (::recv(far->socketDescriptor(), discarded, sizeof discarded,
                                   MSG_DONTWAIT) < 0)
                            break;
                    return true;
                }
                clock_.advance(std::chrono::milliseconds(farRtt - nearRtt));
                elapsed_ += std::chrono::milliseconds(farRtt - nearRtt);
                far->receive(0);
                return true;
            });
            // A lost second's sample is never answered, so there is nothing to wait for.
            if (!farLost)
                steps.push_back([this, samples] {
                    return window_->activeTunnel()
                        ->peers()[1]
                        .linkQuality()
                        .at(samples - 1)
                        .answered;
                });
        }
        // One more second after the last ping, before the remote list is expected to show four
        // rows.
        steps.push_back([this] {
            clock_.advance(1s);
            return true;
        });
        // Retried until the list has four rows; after the shot, item 0 is kicked and a second
        // passes, and the next step waits until two rows are left.
        steps.push_back([&] {
            if (remote->count() != 4)
                return false;
            // Room for the graph that opens below the list.
            window_->resize(window_->width(), window_->height() + 140);
            // The far client's own row.
            remote->item(2)->setSelected(true);
            settle();
            shoot(window_.get(), "hosting");
            remote->clearSelection();
            remote->item(0)->setSelected(true);
            window_->findChild<QAction *>("actionKick")->trigger();
            clock_.advance(1s);
            return true;
        });
        steps.push_back([&] {
            if (remote->count() != 2)
                return false;
            settle();
            shoot(window_.get(), "kicked");
            hostButton->click();
            return true;
        });
        // If 60 real seconds pass, pressing the host button again ends the run.
        GuiScript script(
            steps, [hostButton] { hostButton->click(); }, 60s);
        script.start();
        // The click starts the run and returns only when it ends; the steps run inside its event
        // processing, and the last step's click stops it.
        hostButton->click();
        if (!script.finished())
            failed("hosting", script);
    }

    // The socket is bound but never answers, so the connection can only time out on the fake
    // clock.
    void connectToASilentHost() {
        brindle::test::UdpTestSocket silent("127.0.0.1");
        find<QLineEdit>("ipAddress")->setText("127.0.0.1");
        find<QLineEdit>("port")->setText(QString::number(silent.port()));
        auto *connectButton = find<QPushButton>("connectButton");
        // Shared by the first and third steps: the count runs to 12 for the picture, then goes on
        // to 60.
        int seconds = 0;
        GuiScript script(
            {[&] {
                 clock_.advance(1s);
                 return ++seconds == 12;
             },
             [&] {
                 settle();
                 shoot(window_.get(), "connecting");
                 return true;
             },
             [&] {
                 clock_.advance(1s);
                 return ++seconds == 60;
             }},
            [connectButton] { connectButton->click(); }, 30s);
        script.start();
        connectButton->click();
        // Success is judged by the status label, not by the script: the run must have ended on its
        // own with the timeout text before the abort click.
        if (find<QLabel>("statusLabel")->text() != QStringLiteral("Timed out!")) {
            failed("connecting", script);
            return;
        }
        settle();
        shoot(window_.get(), "timed-out");
    }

    void dialog(const char *name) {
        // Owned here, so each dialog is destroyed when its scene ends.
        std::unique_ptr<QDialog> shown;
        const QString which = QString::fromLatin1(name);
        if (which == "settings")
            shown = std::make_unique<HostSettings>(nullptr);
        else if (which == "nickname")
            shown = std::make_unique<SetNickname>(nullptr);
        else
            shown = std::make_unique<AboutCorvel>(nullptr, window_.get());
        // Replaces the dialog's window flags with the close button hint alone.
        shown->setWindowFlags(Qt::WindowCloseButtonHint);
        shown->move(0, 0);
        shown->show();
        settle();
        shoot(shown.get(), name);
        shown->close();
    }

    // The channel list of a master server of the tour's own with three
    // hosts on loopback, each answering the dialog's ping.
    void channelList() {
        // Held by unique_ptr so each tunnel keeps its address when the vector grows; the notifier
        // lambdas capture that address.
        struct Host {
            Tunnel tunnel;
            std::unique_ptr<QSocketNotifier> notifier;
        };
        std::vector<std::unique_ptr<Host>> hosts;
        // The master answers the channel list first, then one lookup per channel with the loopback
        // port of that channel's host.
        std::vector<support::ScriptedServer::Exchange> script{
            {"list-channels\r\n", "#halo2 5;#lanparty 3;#crimson 1;\r\n"}};
        for (const char *channel : {"#halo2", "#lanparty", "#crimson"}) {
            auto host = std::make_unique<Host>();
            // Port 0 lets the system choose a free port, which localPort reads afterwards.
            if (host->tunnel.startHosting(brindle::SocketAddress::wildcard(AF_INET6, 0)) !=
                TunnelResult::Ok) {
                std::fprintf(stderr, "channel list: a host did not start\n");
                ++failures_;
                return;
            }
            Tunnel *tunnel = &host->tunnel;
            // Reading whenever the socket is readable lets each host answer the dialog's ping
            // without a run of its own.
            host->notifier = std::make_unique<QSocketNotifier>(tunnel->socketDescriptor(),
                                                               QSocketNotifier::Read);
            QObject::connect(host->notifier.get(), &QSocketNotifier::activated,
                             [tunnel] { tunnel->receive(0); });
            script.push_back({std::string("lookup-channel ") + channel + "\r\n",
                              "127.0.0.1 " + std::to_string(tunnel->localPort()) + "\r\n"});
            hosts.push_back(std::move(host));
        }
        // Settings are written again so the dialog talks to this master instead of the closed port
        // 1.
        support::ScriptedServer master(script, AF_INET);
        if (!writeSettings(master.port())) {
            ++failures_;
            return;
        }
        ServerList list(nullptr);
        list.setWindowFlags(Qt::WindowCloseButtonHint);
        list.move(0, 0);
        list.show();
        // Polls every 50 ms for up to ten real seconds until the dialog stops refreshing.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (list.isRefreshing() && std::chrono::steady_clock::now() < deadline)
            settle(50ms);
        if (list.isRefreshing()) {
            std::fprintf(stderr, "channel list: still refreshing after 10 s\n");
            ++failures_;
            return;
        }
        settle();
        shoot(&list, "channel-list");
        list.close();
    }

    QString outDir_;
    brindle::test::FakeClock clock_;
    // Time the answers took since the last ping.
    std::chrono::milliseconds elapsed_{0};
    std::unique_ptr<MainWindow> window_;
    int failures_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    // Closing a dialog or the window then never asks the application to quit while later scenes
    // still need it.
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshot_tour OUT_DIR\n");
        // Exit status 2 for wrong usage, apart from 1 for a failed tour.
        return 2;
    }
    // Made absolute before the working directory changes, so a relative OUT_DIR still means the
    // directory it named at start.
    const QString outDir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    if (!QDir().mkpath(outDir))
        return 1;
    // Its own settings file, in a directory of its own.
    support::TempWorkingDir workDir;
    // The closed port 1 as master server until channelList writes its own.
    if (!workDir.entered() || !writeSettings(1))
        return 1;
    Tour tour(outDir);
    return tour.run() ? 0 : 1;
}
