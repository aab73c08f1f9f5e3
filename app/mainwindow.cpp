#include "app/mainwindow.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QClipboard>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QUrl>

#include "app/console_watch.h"
#include "app/core/field_check.h"
#include "app/core/list_rows.h"
#include "app/core/outside_text.h"
#include "app/core/refusal_text.h"
#include "app/core/status_texts.h"
#include "app/version.h"
#include "dialogs/aboutcorvel.h"
#include "dialogs/checksetup.h"
#include "dialogs/critical_box.h"
#include "dialogs/emulatorsettings.h"
#include "dialogs/form_fit.h"
#include "dialogs/hostsettings.h"
#include "dialogs/passwordprompt.h"
#include "dialogs/serverlist.h"
#include "dialogs/setnickname.h"
#include "master/master_client.h"
#include "settings/settings.h"
#include "tunnel/endpoint_spec.h"
#include "tunnel/tunnel.h"
#include "ui_mainwindow.h"

namespace {

// The packet totals change with nearly every pass, far faster than anyone
// reads them, and each new text costs the window a text layout and a
// repaint, several times what relaying the frame costs.
constexpr std::chrono::milliseconds kTotalsRefresh{200};
const char kCommunityAddress[] = "https://brindle.invalid/community";
const char kAdapterPrefix[] = "Network adapter ";
constexpr int kPublicIpBufferSize = 256;
// The widest text the local list shows: a console's hardware address.
const char kWidestConsoleRow[] = "DD:DD:DD:DD:DD:DD";
// The window opens tall enough for this many rows in each list.
constexpr int kOpeningListRows = 8;
// Characters the closed interface box makes room for.
constexpr int kInterfaceBoxLength = 22;
// Interface box item data besides the device name: the text before marks,
// and whether the device is one console frames cannot come from.
constexpr int kBaseTextRole = Qt::UserRole + 1;
constexpr int kNotEthernetRole = Qt::UserRole + 2;
// User data of the entry that opens the emulator dialog: no interface name
// looks like it.
const char kEmulatorSetupEntry[] = "emulator:setup";

MainWindow::Platform completed(MainWindow::Platform platform) {
    if (platform.clock == nullptr)
        platform.clock = &brindle::steadyClock();
    if (!platform.listDevices)
        platform.listDevices = brindle::systemDeviceLister();
    return platform;
}

// Without its capture devices the program is of no use; it ends here.
[[noreturn]] void failListing() {
    showCriticalBox(
        QCoreApplication::translate("MainWindow", "No interfaces found!"),
        QCoreApplication::translate("MainWindow", "Make sure winpcap is installed and running."));
    std::exit(1);
}

// The description a person recognises, with the device name that tells two
// alike cards apart; the name alone when there is no description.
QString displayName(const brindle::CaptureDevice &device) {
    const QString name = QString::fromLatin1(device.name.c_str());
    if (device.description.empty())
        return name;
    QString text = QString::fromLatin1(device.description.c_str());
    if (text.startsWith(QLatin1String(kAdapterPrefix))) {
        text.remove(QLatin1String(kAdapterPrefix));
        text.remove(QLatin1Char('\''));
        text.remove(QLatin1String(" on local host"));
    }
    return text + QStringLiteral(" (") + name + QLatin1Char(')');
}

}  // namespace

MainWindow::MainWindow(QWidget *parent) : MainWindow(parent, Platform()) {}

MainWindow::MainWindow(QWidget *parent, Platform platform)
    : QMainWindow(parent),
      platform_(completed(std::move(platform))),
      runLoop_(*this, runSettings_, *platform_.clock, platform_.listDevices),
      ui(new Ui::MainWindow) {
    ui->setupUi(this);
    setWindowTitle(windowTitle().replace(kVersionPlaceholder, kVersionLine, Qt::CaseSensitive));
    std::vector<brindle::CaptureDevice> devices;
    if (!platform_.listDevices(devices))
        failListing();
    // A first start asks for the nickname before the window is shown.
    if (!settings::nicknameSet())
        on_actionSet_Nickname_triggered();
    fillInterfaceBox(devices);
    devices.clear();

    ipLabel = new QLabel;
    refreshPublicIp();
    // The status text takes the room the others leave; none is ever cut,
    // and each carries its whole text as its tool tip as well.
    statusLabel = new QLabel;
    statusLabel->setObjectName("statusLabel");
    statusLabel->setMinimumWidth(150);
    setLabelText(statusLabel, tr("Ready!"));
    ui->statusBar->addWidget(statusLabel, 1);
    totalsTimer_ = new QTimer(this);
    totalsTimer_->setSingleShot(true);
    totalsTimer_->setInterval(kTotalsRefresh);
    connect(totalsTimer_, &QTimer::timeout, this, [this] {
        if (putPendingTotals())
            totalsTimer_->start();
    });
    localPacketsLabel = new QLabel;
    localPacketsLabel->setObjectName("localPacketsLabel");
    localPacketsLabel->setMinimumWidth(100);
    ui->statusBar->addWidget(localPacketsLabel);
    spareLabel = new QLabel;
    spareLabel->setObjectName("spareLabel");
    ui->statusBar->addWidget(spareLabel);
    ipLabel->setObjectName("ipLabel");
    ipLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ui->statusBar->addWidget(ipLabel);
    ui->statusBar->setStyleSheet("QStatusBar::item { border: 0px solid black }; ");

    ui->bridgePackets->hide();
    // Stays live during runs, when the menu bar is disabled.
    auto *kick = new QShortcut(QKeySequence(QKeySequence::Delete), this);
    connect(kick, &QShortcut::activated, this, &MainWindow::on_actionKick_triggered);
    showRunInfo(QString());
    ui->actionRequire_secured->setChecked(settings::requireSecured());
    setUpPingGraph();
    setUpConsoleWatch();
    fitForm();
    restoreWindowPlace();
}

void MainWindow::restoreWindowPlace() {
    const QSize size = settings::windowSize();
    if (size.isValid())
        resize(size.expandedTo(minimumSize()));
    if (!settings::hasWindowPosition())
        return;
    // A position on a screen that is no longer there would hide the window.
    const QRect wanted(settings::windowPosition(), this->size());
    for (const QScreen *screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().contains(wanted.topLeft()) &&
            screen->availableGeometry().intersects(wanted)) {
            move(wanted.topLeft());
            return;
        }
    }
}

void MainWindow::setLabelText(QLabel *label, const QString &text) {
    label->setText(text);
    label->setToolTip(text);
}

void MainWindow::fitForm() {
    fitPlaceholder(ui->ipAddress);
    ui->port->setFixedWidth(std::max(ui->port->minimumWidth(), placeholderWidth(ui->port)));
    // A named minimum below the text's need would let the layout cut it.
    for (QPushButton *button : {ui->connectButton, ui->hostButton})
        button->setMinimumWidth(std::max(button->minimumWidth(), button->sizeHint().width()));
    // Long device descriptions show in the open list and the tool tips; the
    // closed box keeps a sensible width instead of stretching the window.
    ui->interfaceToUse->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    ui->interfaceToUse->setMinimumContentsLength(kInterfaceBoxLength);

    // Measured on a sample row: the local list is as wide as its widest
    // row needs, and both lists get room for a few rows at the start.
    QListWidget *local = ui->localXboxTable;
    local->addItem(QString::fromLatin1(kWidestConsoleRow));
    const int rowWidth = local->sizeHintForColumn(0);
    const int rowHeight = local->sizeHintForRow(0);
    local->clear();
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, local);
    const QMargins margins = ui->verticalLayout_2->contentsMargins();
    const int listWidth = rowWidth + scrollBar + 2 * local->frameWidth();
    ui->groupBox->setFixedWidth(
        std::max({ui->groupBox->minimumWidth(), ui->groupBox->minimumSizeHint().width(),
                  listWidth + margins.left() + margins.right()}));

    const int listHeight = kOpeningListRows * rowHeight + 2 * local->frameWidth();
    local->setMinimumHeight(listHeight);
    ui->remoteXboxTable->setMinimumHeight(listHeight);
    layout()->activate();
    const QSize opening(std::max(width(), layout()->totalSizeHint().width()),
                        std::max(height(), layout()->totalMinimumSize().height()));
    local->setMinimumHeight(0);
    ui->remoteXboxTable->setMinimumHeight(0);
    // The window never gets smaller than its texts need; the status texts
    // change during a run, so the limit follows the layout.
    layout()->setSizeConstraint(QLayout::SetMinimumSize);
    layout()->activate();
    resize(opening);
}

MainWindow::~MainWindow() {
    delete ui;
}

void MainWindow::fillInterfaceBox(const std::vector<brindle::CaptureDevice> &devices) {
    QComboBox *box = ui->interfaceToUse;
    box->addItem(tr("Auto-detect interface"), QString::fromLatin1(brindle::kAutoDetectInterface));
    box->setItemData(0, tr("Auto-detect interface"), kBaseTextRole);
    ui->chatFrame->hide();
    const QString lastNic = settings::lastNic();
    for (const brindle::CaptureDevice &device : devices) {
        const QString name = QString::fromLatin1(device.name.c_str());
        // Only Ethernet devices carry console frames; the one used last is
        // shown whatever it is, so the choice never vanishes unexplained.
        const bool carriesConsoles = brindle::isAutoDetectable(device);
        if (!carriesConsoles && name != lastNic)
            continue;
        box->addItem(displayName(device), name);
        const int index = box->count() - 1;
        box->setItemData(index, displayName(device), kBaseTextRole);
        box->setItemData(index, !carriesConsoles, kNotEthernetRole);
        // The last match wins, as it always has.
        if (name == lastNic)
            box->setCurrentIndex(index);
    }
    addEmulatorEntries(lastNic);
    chosenInterface_ = box->currentIndex();
    markInterfaces();
}

void MainWindow::markInterfaces() {
    QComboBox *box = ui->interfaceToUse;
    const QString detected = settings::detectedNic();
    for (int index = 0; index < box->count(); ++index) {
        const QString base = box->itemData(index, kBaseTextRole).toString();
        if (base.isEmpty())
            continue;
        const QString name = box->itemData(index).toString();
        QString text = base;
        if (name == QLatin1String(brindle::kAutoDetectInterface) && !detected.isEmpty())
            text += tr(" (found %1)").arg(detected);
        if (box->itemData(index, kNotEthernetRole).toBool())
            text += tr(" [not Ethernet]");
        if (consolesSeen_.contains(name))
            text += tr(" [consoles seen]");
        box->setItemText(index, text);
        box->setItemData(index, text, Qt::ToolTipRole);
    }
    // The open list shows every name in full.
    QAbstractItemView *view = ui->interfaceToUse->view();
    view->setMinimumWidth(view->sizeHintForColumn(0) +
                          style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view));
}

void MainWindow::addEmulatorEntries(const QString &lastNic) {
    QComboBox *box = ui->interfaceToUse;
    emulatorEntriesAt_ = box->count();
    const QString endpoint = settings::emulatorEndpoint();
    if (!endpoint.isEmpty()) {
        box->addItem(tr("Emulator only (%1)").arg(endpoint), endpoint);
        box->setItemData(box->count() - 1, box->itemText(box->count() - 1), Qt::ToolTipRole);
        if (endpoint == lastNic)
            box->setCurrentIndex(box->count() - 1);
    }
    box->addItem(tr("Emulator (UDP tunnel)..."), QString::fromLatin1(kEmulatorSetupEntry));
    box->setItemData(box->count() - 1, box->itemText(box->count() - 1), Qt::ToolTipRole);
}

void MainWindow::on_interfaceToUse_activated(int index) {
    QComboBox *box = ui->interfaceToUse;
    if (box->itemData(index).toString() != QLatin1String(kEmulatorSetupEntry)) {
        chosenInterface_ = index;
        return;
    }
    const QString chosen = box->itemData(chosenInterface_).toString();
    EmulatorSettings dialog;
    dialog.setWindowFlags(Qt::WindowCloseButtonHint);
    dialog.exec();
    while (box->count() > emulatorEntriesAt_)
        box->removeItem(box->count() - 1);
    addEmulatorEntries(QString());
    // Back to the entry in use: the emulator is served beside it. An
    // emulator-only entry whose endpoint changed becomes the new one.
    int keep = box->findData(chosen);
    if (keep < 0 && brindle::isEndpointText(chosen.toLatin1().constData()) &&
        box->count() - emulatorEntriesAt_ == 2)
        keep = emulatorEntriesAt_;
    chosenInterface_ = keep >= 0 ? keep : 0;
    box->setCurrentIndex(chosenInterface_);
}

void MainWindow::swapNames() {
    if (namesSwapped_)
        return;
    setWindowTitle(windowTitle().replace("Brindle", "Veridan", Qt::CaseSensitive));
    ui->actionAbout_Brindle->setText(
        ui->actionAbout_Brindle->text().replace("Brindle", "Veridan", Qt::CaseSensitive));
    namesSwapped_ = true;
}

void MainWindow::refreshPublicIp() {
    // The label keeps what it knows until the answer comes; the window goes
    // on meanwhile.
    if (publicIpRunner_ == nullptr) {
        publicIpRunner_ = new QtTaskRunner(this);
        connect(publicIpRunner_, &QtTaskRunner::finished, this, &MainWindow::showPublicIp);
        setLabelText(ipLabel, tr("IP: Unknown"));
    }
    publicIpRunner_->stop();
    publicIpRequest_ = std::make_unique<brindle::MasterExchange>();
    brindle::startExchange(*publicIpRequest_, brindle::masterEndpointFromSettings(),
                           brindle::publicIpQuery(kPublicIpBufferSize - 1),
                           brindle::steadyClock().now());
    publicIpRunner_->run(publicIpRequest_.get());
}

void MainWindow::showPublicIp() {
    if (!publicIpRequest_)
        return;
    if (publicIpRequest_->result() == brindle::MasterResult::Ok)
        // The reply is used as it came, up to its first zero byte, with its
        // control characters replaced.
        publicAddress_ = brindle::printableLatin1(publicIpRequest_->line().c_str());
    else
        publicAddress_.clear();
    publicIpRequest_.reset();
    setLabelText(ipLabel,
                 publicAddress_.isEmpty() ? tr("IP: Unknown") : tr("IP: ") + publicAddress_);
}

bool MainWindow::isKicked(const brindle::SocketAddress &address) {
    return runLoop_.isKicked(address);
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // A run sees this at its next pass and ends before the event loop can.
    runLoop_.requestStop();
    settings::storeWindowGeometry(size(), pos());
    event->accept();
}

brindle::RunOutcome MainWindow::runTunnel(bool connectMode) {
    brindle::RunRequest request;
    request.connect = connectMode;
    request.address = ui->ipAddress->text();
    request.port = ui->port->text();
    request.interfaceData = ui->interfaceToUse->currentData().toString();
    // The emulator endpoint is served beside the chosen device, unless it is
    // the chosen entry itself.
    const QString endpoint = settings::emulatorEndpoint();
    if (!endpoint.isEmpty() && request.interfaceData != endpoint)
        request.secondInterface = endpoint;
    request.publicAddress = publicAddress_;
    const brindle::RunOutcome outcome = runLoop_.run(request);
    // The run's descriptors are closed by now.
    idleWait_.forget();
    return outcome;
}

void MainWindow::setRunControlsEnabled(bool enabled) {
    ui->ipAddress->setEnabled(enabled);
    ui->port->setEnabled(enabled);
    ui->interfaceToUse->setEnabled(enabled);
    ui->menuBar->setEnabled(enabled);
}

void MainWindow::on_hostButton_clicked() {
    runFromButton(false);
}

void MainWindow::on_connectButton_clicked() {
    runFromButton(true);
}

void MainWindow::runFromButton(bool connectMode) {
    // During a run the button is Stop; the press arrives from inside the
    // run's own event processing, also while the run still looks names up
    // or asks the master server before "Connecting...".
    if (runLoop_.busy()) {
        runLoop_.requestStop();
        return;
    }
    QPushButton *pressed = connectMode ? ui->connectButton : ui->hostButton;
    QPushButton *other = connectMode ? ui->hostButton : ui->connectButton;
    pressed->setText(tr("Stop"));
    other->setEnabled(false);
    if (connectMode) {
        ui->bridgePackets->setChecked(false);
        ui->bridgePackets->setEnabled(false);
    }
    setRunControlsEnabled(false);
    // The run captures for itself.
    consoleWatch_->stop();
    kickNote_.clear();
    showRunInfo(QString());
    const brindle::RunOutcome outcome = runTunnel(connectMode);
    // Totals still waiting to go up end with the run.
    pendingRemote_.reset();
    pendingLocal_.reset();
    kickNote_.clear();
    portMappingLine_.clear();
    routerOutside_.clear();
    connectWaitStart_.reset();
    // What a run left to explain (a time-out) stays; the rest goes with it.
    if (outcome != brindle::RunOutcome::TimedOut)
        showRunInfo(QString());
    // Automatic detection may have found its device in this run.
    markInterfaces();
    if (isVisible())
        consoleWatch_->start();
    pressed->setText(connectMode ? tr("Connect") : tr("Host"));
    other->setEnabled(true);
    if (connectMode)
        ui->bridgePackets->setEnabled(true);
    setRunControlsEnabled(true);
    setLabelText(localPacketsLabel, QString());
    setLabelText(spareLabel, QString());
}

void MainWindow::on_ipAddress_returnPressed() {
    const int cursor = ui->ipAddress->cursorPosition();
    on_connectButton_clicked();
    ui->ipAddress->setFocus(Qt::OtherFocusReason);
    ui->ipAddress->setCursorPosition(cursor);
}

void MainWindow::on_actionAbout_Brindle_triggered() {
    AboutCorvel dialog(nullptr, this);
    dialog.setWindowFlags(Qt::WindowCloseButtonHint);
    dialog.exec();
}

void MainWindow::on_actionKestrel_Discord_triggered() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(kCommunityAddress), QUrl::TolerantMode));
}

void MainWindow::on_actionSet_channel_triggered() {
    {
        HostSettings dialog(nullptr);
        dialog.setWindowFlags(Qt::WindowCloseButtonHint);
        dialog.exec();
    }
    refreshPublicIp();
}

void MainWindow::on_actionSet_Nickname_triggered() {
    SetNickname dialog(nullptr);
    dialog.setWindowFlags(Qt::WindowCloseButtonHint);
    dialog.exec();
}

void MainWindow::on_actionKick_triggered() {
    if (runLoop_.connectMode())
        return;
    const QList<QListWidgetItem *> selected = ui->remoteXboxTable->selectedItems();
    if (selected.isEmpty())
        return;
    // A console row carries its peer's index, so any row of a client kicks it.
    const unsigned index = selected.first()->data(Qt::UserRole).toUInt();
    const brindle::Tunnel *tunnel = runLoop_.activeTunnel();
    if (tunnel == nullptr || index >= tunnel->peers().size())
        return;
    const brindle::Peer &peer = tunnel->peers()[index];
    const QString name = peer.nickname()[0] != '\0' ? brindle::printableLatin1(peer.nickname())
                                                    : brindle::peerAddressText(peer.address());
    runLoop_.kickPeer(index);
    kickNote_ = tr("Kicked %1 for 5 minutes").arg(name);
    showHostingInfo(*tunnel);
}

void MainWindow::on_actionQuit_triggered() {
    close();
}

void MainWindow::on_actionServer_list_triggered() {
    ServerList dialog(nullptr);
    dialog.setWindowFlags(Qt::WindowCloseButtonHint);
    dialog.exec();
    // The dialog stays alive, hidden, for the length of the run it starts.
    if (dialog.selectedChannel[0] != '\0') {
        ui->ipAddress->setText(QString::fromLatin1(dialog.selectedChannel));
        on_connectButton_clicked();
    }
}

void MainWindow::on_actionCheck_setup_triggered() {
    // The port the Host button would use.
    bool ok = false;
    const uint port = ui->port->text().toUInt(&ok, 10);
    CheckSetup dialog(nullptr, CheckSetup::configFromSettings(ok && port >= 1 && port <= 65535
                                                                  ? static_cast<uint16_t>(port)
                                                                  : brindle::kDefaultPeerPort));
    dialog.setWindowFlags(Qt::WindowCloseButtonHint);
    dialog.exec();
}

void MainWindow::refreshLists() {
    ui->localXboxTable->clear();
    const QList<QListWidgetItem *> selected = ui->remoteXboxTable->selectedItems();
    const int selectedRow = selected.size() == 1 ? ui->remoteXboxTable->row(selected.first()) : -1;
    ui->remoteXboxTable->clear();
    refusedText_.clear();
    const brindle::Tunnel *tunnel = runLoop_.activeTunnel();
    if (tunnel == nullptr)
        return;

    ui->localXboxTable->addItems(brindle::localRows(*tunnel));
    refusedText_ = brindle::refusedFramesText(tunnel->injectRefusals());
    if (!refusedText_.isEmpty())
        statusLabel->setToolTip(statusLabel->text() + QLatin1Char('\n') + refusedText_);
    for (const brindle::RemoteRow &row : brindle::remoteRows(*tunnel, runLoop_.connectMode())) {
        auto *item = new QListWidgetItem(row.text);
        item->setData(Qt::UserRole, row.peerIndex);
        item->setData(Qt::ForegroundRole,
                      QColor(row.colour.red, row.colour.green, row.colour.blue, 255));
        QString toolTip = row.figures;
        if (row.secured)
            toolTip += (toolTip.isEmpty() ? QString() : QStringLiteral("\n")) +
                       tr("Secured session: joined with the password, every datagram sealed.");
        item->setToolTip(toolTip);
        // Flagged where some consoles give up on the game.
        if (row.overConsoleLimit)
            item->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
        ui->remoteXboxTable->addItem(item);
    }
    // The selection follows the row number, not the peer.
    if (selectedRow >= 0 && selectedRow < ui->remoteXboxTable->count())
        ui->remoteXboxTable->item(selectedRow)->setSelected(true);
    showPingGraph();
}

void MainWindow::showStatus(const brindle::StatusEvent &event) {
    // The status takes the label from a total still waiting to go up.
    pendingRemote_.reset();
    setLabelText(statusLabel, brindle::status::text(event));
    // The run's phases drive the line above the fields as well.
    if (event.status == brindle::RunStatus::Connecting && runLoop_.connectMode()) {
        connectWaitStart_ = platform_.clock->now();
        connectSecondsShown_ = -1;
        showConnectWait();
        return;
    }
    connectWaitStart_.reset();
    if (event.status == brindle::RunStatus::SecureFailed &&
        event.secure == brindle::SecureStatus::HostNowOpen)
        showRunInfo(
            tr("This host was secured when its key was remembered. If it is open now "
               "on purpose, use Edit > Forget Remembered Key and connect again."));
    if (event.status == brindle::RunStatus::TimedOut)
        showRunInfo(
            tr("The host did not answer. It may not be hosting, its UDP port may be "
               "blocked on the way, or another client behind your address is already "
               "connected: a host admits one client per address."));
}

void MainWindow::showRemoteTotal(brindle::PacketTotal total) {
    connectWaitStart_.reset();
    if (total) {
        pendingRemote_ = total;
        showTotalsSoon();
        return;
    }
    pendingRemote_.reset();
    putRemoteTotal(total);
    // The main loop has begun: the wait line goes.
    showRunInfo(QString());
}

void MainWindow::putRemoteTotal(brindle::PacketTotal total) {
    setLabelText(statusLabel, brindle::status::remoteTotal(total));
    // A game on a port outside the allowed set shows up here.
    if (!refusedText_.isEmpty())
        statusLabel->setToolTip(statusLabel->text() + QLatin1Char('\n') + refusedText_);
}

void MainWindow::showTotalsSoon() {
    if (totalsTimer_->isActive())
        return;
    putPendingTotals();
    totalsTimer_->start();
}

bool MainWindow::putPendingTotals() {
    const bool any = pendingRemote_ || pendingLocal_;
    if (pendingRemote_)
        putRemoteTotal(pendingRemote_);
    if (pendingLocal_)
        setLabelText(localPacketsLabel, brindle::status::localTotal(pendingLocal_));
    pendingRemote_.reset();
    pendingLocal_.reset();
    return any;
}

void MainWindow::showRunInfo(const QString &text, const QString &copyText) {
    setLabelText(ui->runInfo, text);
    ui->runInfo->setVisible(!text.isEmpty());
    ui->copyButton->setProperty("copyText", copyText);
    ui->copyButton->setVisible(!copyText.isEmpty());
}

void MainWindow::on_copyButton_clicked() {
    QGuiApplication::clipboard()->setText(ui->copyButton->property("copyText").toString());
}

void MainWindow::showConnectWait() {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(platform_.clock->now() -
                                                                         *connectWaitStart_);
    const int left = std::max(0, brindle::kConnectTries - static_cast<int>(waited.count()));
    if (left == connectSecondsShown_)
        return;
    connectSecondsShown_ = left;
    showRunInfo(tr("Waiting for the host to answer: %1 s left").arg(left));
}

void MainWindow::showHostingInfo(const brindle::Tunnel &tunnel) {
    const size_t clients = tunnel.peers().size();
    const QString port = QString::number(tunnel.localPort());
    const QString channel = QString::fromLatin1(tunnel.channel());
    QString text = clients == 1 ? tr("Hosting on port %1, 1 client").arg(port)
                                : tr("Hosting on port %1, %2 clients").arg(port).arg(clients);
    if (!channel.isEmpty())
        text = clients == 1
                   ? tr("Hosting %1 on port %2, 1 client").arg(channel, port)
                   : tr("Hosting %1 on port %2, %3 clients").arg(channel, port).arg(clients);
    // What friends type: the channel when there is one, else the address
    // the master server sees, else the router's outside address, else the
    // address the user hosts on.
    QString copyText;
    if (!channel.isEmpty())
        copyText = channel;
    else if (!publicAddress_.isEmpty())
        copyText = publicAddress_ + QLatin1Char(':') + port;
    else if (!routerOutside_.isEmpty())
        copyText = routerOutside_;
    else if (!ui->ipAddress->text().isEmpty())
        copyText = ui->ipAddress->text() + QLatin1Char(':') + port;
    if (!copyText.isEmpty())
        text += tr(". Friends join with %1").arg(copyText);
    if (!kickNote_.isEmpty())
        text += QStringLiteral(". ") + kickNote_;
    if (!portMappingLine_.isEmpty())
        text += QStringLiteral("\n") + portMappingLine_;
    showRunInfo(text, copyText);
}

void MainWindow::showPortMapping(const brindle::portmap::MappingEvent &event) {
    portMappingLine_ = QString::fromStdString(brindle::portmap::mappingLine(event));
    routerOutside_.clear();
    if ((event.state == brindle::portmap::MappingState::Opened ||
         event.state == brindle::portmap::MappingState::NotEnough) &&
        !event.outsideAddress.empty())
        routerOutside_ = QString::fromStdString(event.outsideAddress) + QLatin1Char(':') +
                         QString::number(event.externalPort);
    if (const brindle::Tunnel *tunnel = runLoop_.activeTunnel())
        showHostingInfo(*tunnel);
}

void MainWindow::showLocalTotal(brindle::PacketTotal total) {
    if (total) {
        pendingLocal_ = total;
        showTotalsSoon();
        return;
    }
    pendingLocal_.reset();
    setLabelText(localPacketsLabel, brindle::status::localTotal(total));
}

void MainWindow::clearLocalTotal() {
    pendingLocal_.reset();
    setLabelText(localPacketsLabel, QString());
}

void MainWindow::setAddressText(const QString &text) {
    ui->ipAddress->setText(text);
}

void MainWindow::handleTriggerWord() {
    swapNames();
}

void MainWindow::showLists(const brindle::Tunnel &tunnel) {
    refreshLists();
    noteRunConsoles(tunnel);
    showSessionSecurity(tunnel);
    if (!runLoop_.connectMode())
        showHostingInfo(tunnel);
}

void MainWindow::clearLists() {
    ui->localXboxTable->clear();
    ui->remoteXboxTable->clear();
    showPingGraph();
}

std::optional<brindle::RunView::PasswordAnswer> MainWindow::askPassword() {
    PasswordPrompt prompt(this);
    if (prompt.exec() != QDialog::Accepted)
        return std::nullopt;
    PasswordAnswer answer;
    answer.password = prompt.takePassword();
    answer.remember = prompt.remember();
    return answer;
}

void MainWindow::showChannelTaken(const QString &channel) {
    QMessageBox box(QMessageBox::Warning, paddedBoxTitle(tr("Channel taken")),
                    tr("Someone else is already using channel ") + channel +
                        tr(". You will not be able to host using it."));
    box.exec();
}

void MainWindow::handleListingFailure() {
    failListing();
}

void MainWindow::processEvents() {
    if (connectWaitStart_)
        showConnectWait();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void MainWindow::waitForTask(const std::vector<brindle::net::Watch> &watches,
                             std::chrono::nanoseconds maxWait) {
    idleWait_.waitForWatches(watches, maxWait);
}

brindle::WaitResult MainWindow::waitForWork(const std::vector<int> &descriptors,
                                            std::chrono::nanoseconds maxWait) {
    // In the event loop, so that Stop, the close box and the kick key end
    // an idle wait as promptly as a datagram does.
    return idleWait_.wait(descriptors, maxWait);
}
