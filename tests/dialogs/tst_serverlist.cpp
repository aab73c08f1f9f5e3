// The channel list against a scripted master server and real hosts on
// loopback: a hosting Tunnel answering PING, a host that answers late, one
// that never answers, a channel the master server no longer knows, and one
// whose host does not resolve. Then sorting, picking and the error boxes.

#include <chrono>
#include <memory>
#include <thread>

#include <QHeaderView>
#include <QPushButton>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtTest>

#include "dialogs/serverlist.h"
#include "message_box_catcher.h"
#include "settings/settings.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"
#include "tunnel/control_codes.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_socket.h"

using support::ScriptedServer;

namespace {

// The pause PausingResponder waits before each PONG. The #slow ping must measure at least this
// long.
constexpr std::chrono::milliseconds kShortPause{3};
// Longer than the probes wait after the last PING.
constexpr std::chrono::milliseconds kBeyondTheProbeWait{1500};
// The longest wait allowed for any single refresh to finish.
constexpr int kRefreshCapMs = 8000;

// Port 0 lets the system choose a free loopback port. Callers read the chosen port back through
// localAddress.
brindle::UdpSocket bindLoopback() {
    brindle::UdpSocket socket = brindle::UdpSocket::create(AF_INET);
    if (socket.isValid())
        socket.bind(brindle::SocketAddress::fromNumeric("127.0.0.1", 0));
    return socket;
}

// A hosting Tunnel on loopback, served from the event loop the way the run
// loop would: it answers PING from anyone.
class PumpedHost {
public:
    // Hosts on the IPv6 wildcard address with a system-chosen port. When startHosting fails, no
    // notifier is made and started() reports false.
    PumpedHost() {
        started_ = host_.startHosting(brindle::SocketAddress::wildcard(AF_INET6, 0)) ==
                   brindle::TunnelResult::Ok;
        if (!started_)
            return;
        // Whenever the socket becomes readable, receive(0) runs in the GUI thread, so PINGs are
        // answered while the dialog's own event loop turns.
        notifier_ =
            std::make_unique<QSocketNotifier>(host_.socketDescriptor(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated,
                         [this] { host_.receive(0); });
    }
    bool started() const { return started_; }
    uint16_t port() const { return host_.localPort(); }

private:
    brindle::Tunnel host_;
    bool started_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Answers each PING with a PONG after a pause, from inside the event pump,
// so the reply is waiting before the probe starts its short wait.
class PausingResponder {
public:
    // If the bind fails, no notifier is made and the responder never answers.
    explicit PausingResponder(std::chrono::milliseconds pause)
        : socket_(bindLoopback()), pause_(pause) {
        if (!socket_.isValid())
            return;
        notifier_ = std::make_unique<QSocketNotifier>(socket_.descriptor(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { answer(); });
    }
    uint16_t port() const { return socket_.localAddress().port(); }

private:
    void answer() {
        uint8_t buffer[64];
        brindle::SocketAddress source;
        // Handles every datagram waiting, sleeping pause_ before each PONG, so the round trip the
        // dialog measures is at least pause_.
        while (socket_.receiveFrom(buffer, sizeof buffer, source) >= 0) {
            std::this_thread::sleep_for(pause_);
            socket_.sendTo(brindle::kProbeReplyCode.data(), brindle::kProbeReplyCode.size(),
                           source);
        }
    }

    brindle::UdpSocket socket_;
    std::chrono::milliseconds pause_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Answers the first PING only after the probes have stopped waiting.
class LateResponder {
public:
    // The thread waits up to 5 seconds for one datagram, then sleeps kBeyondTheProbeWait before
    // replying, so the dialog has already given up on this host.
    LateResponder() : socket_(bindLoopback()) {
        thread_ = std::thread([this] {
            if (!socket_.waitReadable(std::chrono::milliseconds{5000}))
                return;
            uint8_t buffer[64];
            brindle::SocketAddress source;
            if (socket_.receiveFrom(buffer, sizeof buffer, source) < 0)
                return;
            std::this_thread::sleep_for(kBeyondTheProbeWait);
            socket_.sendTo(brindle::kProbeReplyCode.data(), brindle::kProbeReplyCode.size(),
                           source);
        });
    }
    // The join waits for the thread to finish; release lets the thread end early when no PING has
    // arrived.
    ~LateResponder() { thread_.join(); }
    uint16_t port() const { return socket_.localAddress().port(); }
    void release() {
        // Unblocks the thread if no PING ever came.
        brindle::UdpSocket poke = bindLoopback();
        poke.sendTo(brindle::kProbeCode.data(), 1,
                    brindle::SocketAddress::fromNumeric("127.0.0.1", port()));
    }

private:
    brindle::UdpSocket socket_;
    std::thread thread_;
};

struct Row {
    QString name;
    int clients;
    QString ping;
};

// Returns an empty list if any cell is missing, so a half-filled row fails the size checks.
// Clients are read from DisplayRole as a number, which is what makes the column sort numerically.
QVector<Row> tableRows(const ServerList &dialog) {
    auto *table = dialog.findChild<QTableWidget *>("serverList");
    QVector<Row> rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        QTableWidgetItem *name = table->item(row, 0);
        QTableWidgetItem *clients = table->item(row, 1);
        QTableWidgetItem *ping = table->item(row, 2);
        if (!name || !clients || !ping)
            return {};
        rows.append({name->text(), clients->data(Qt::DisplayRole).toInt(), ping->text()});
    }
    return rows;
}

QStringList names(const QVector<Row> &rows) {
    QStringList list;
    for (const Row &row : rows)
        list << row.name;
    return list;
}

ScriptedServer::Exchange lookup(const char *channel, const std::string &reply) {
    return {std::string("lookup-channel ") + channel + "\r\n", reply + "\r\n"};
}

std::string at(uint16_t port) {
    return "127.0.0.1 " + std::to_string(port);
}

}  // namespace

// Each slot is one test case. init and cleanup give every case a fresh working directory, and with
// it a settings file of its own.
class ServerListTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void form();
    void listsChannelsWithMeasuredPing();
    void measuresUnderAMillisecond();
    void rowsStayWholeUnderAnySort();
    void doubleClickPicksRow();
    void closingPicksNothing();
    void inputDuringRefreshIsIgnored();
    void windowRunsWhileTheMasterServerIsSilent();
    void masterServerErrors_data();
    void masterServerErrors();

private:
    void useMaster(uint16_t port, const QByteArray &host = "127.0.0.1");

    std::unique_ptr<support::TempWorkingDir> workDir_;
};

void ServerListTest::init() {
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
}

void ServerListTest::cleanup() {
    workDir_.reset();
}

// Writes only the host and TCP port, so every other setting keeps its default.
void ServerListTest::useMaster(uint16_t port, const QByteArray &host) {
    QVERIFY(workDir_->writeFile(settings::kFileName, "[General]\nms_ip=" + host + "\nms_port_tcp=" +
                                                         QByteArray::number(port) + "\n"));
}

void ServerListTest::form() {
    // A bare line end is a channel list with no entries.
    ScriptedServer master{{"list-channels\r\n", "\r\n"}};
    useMaster(master.port());
    ServerList dialog;
    // The constructor starts a refresh, so the test waits for it to end before checking anything.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
    QCOMPARE(dialog.objectName(), QString("ServerList"));
    QCOMPARE(dialog.windowTitle(), QString("Channel List"));
    // The form's size is the floor; the dialog is as wide as its columns.
    QVERIFY(dialog.width() >= 400 && dialog.height() >= 300);
    QVERIFY(dialog.minimumWidth() >= 400);
    // selectedChannel is a character array that stays an empty string until a row is picked.
    QCOMPARE(dialog.selectedChannel[0], '\0');

    auto *table = dialog.findChild<QTableWidget *>("serverList");
    QVERIFY(table);
    QCOMPARE(table->columnCount(), 3);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QString("Channel name"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QString("Clients"));
    QCOMPARE(table->horizontalHeaderItem(2)->text(), QString("Ping"));
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(!table->showGrid());
    QVERIFY(table->isSortingEnabled());
    QVERIFY(table->horizontalHeader()->cascadingSectionResizes());
    QVERIFY(!table->horizontalHeader()->highlightSections());
    QVERIFY(table->horizontalHeader()->stretchLastSection());
    // isVisibleTo is used because the dialog has not been shown yet at this point.
    QVERIFY(!table->verticalHeader()->isVisibleTo(&dialog));
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 20);
    QCOMPARE(table->verticalHeader()->minimumSectionSize(), 20);
    QVERIFY(table->columnWidth(0) >= 255);
    QVERIFY(table->columnWidth(1) >= 60);

    auto *frame = dialog.findChild<QFrame *>("frame");
    QVERIFY(frame);
    QCOMPARE(frame->minimumSize(), QSize(0, 30));
    QCOMPARE(frame->frameShape(), QFrame::StyledPanel);
    QCOMPARE(frame->frameShadow(), QFrame::Raised);
    auto *refresh = dialog.findChild<QPushButton *>("refreshButton");
    QVERIFY(refresh);
    QCOMPARE(refresh->parentWidget(), frame);
    QVERIFY(refresh->width() >= 75 && refresh->height() >= 23);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // At the right end of its bar.
    QVERIFY(refresh->geometry().right() > frame->width() - 20);
    QCOMPARE(refresh->text(), QString("Refresh"));
    auto *layout = dialog.findChild<QVBoxLayout *>("verticalLayout");
    QVERIFY(layout);
    QCOMPARE(layout->itemAt(0)->widget(), table);
    QCOMPARE(layout->itemAt(1)->widget(), frame);
    // An empty list is no error.
    QCOMPARE(table->rowCount(), 0);
}

void ServerListTest::listsChannelsWithMeasuredPing() {
    PumpedHost host;
    QVERIFY(host.started());
    PausingResponder slow(kShortPause);
    brindle::UdpSocket silent = bindLoopback();
    LateResponder late;
    // The list reply holds "name clients" records, each ended by ";". The master server is then
    // asked about each channel in the order the list gives them.
    ScriptedServer master{
        {"list-channels\r\n", "#fast 2;#slow 10;#gone 7;#mute 1;#nowhere 3;#late 4;\r\n"},
        lookup("#fast", at(host.port())),
        lookup("#slow", at(slow.port())),
        lookup("#gone", "not-found"),
        lookup("#mute", at(silent.localAddress().port())),
        // A host text that names nothing.
        lookup("#nowhere", " 5000"),
        lookup("#late", at(late.port())),
    };
    useMaster(master.port());

    support::MessageBoxCatcher boxes;
    ServerList dialog;
    // The refresh ends before LateResponder replies, so #late shows no answer.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
    late.release();
    QVERIFY(boxes.seen().isEmpty());
    QVERIFY(master.waitDone());
    // allMatched confirms every scripted request arrived exactly as written.
    QVERIFY(master.allMatched());

    QHash<QString, Row> byName;
    for (const Row &row : tableRows(dialog))
        byName.insert(row.name, row);
    // Six channels were listed, and #gone, which the master server no longer knows, is left out of
    // the table.
    QCOMPARE(byName.size(), 5);
    QVERIFY(!byName.contains("#gone"));
    QCOMPARE(byName["#fast"].clients, 2);
    QVERIFY2(QRegularExpression("^(<1|\\d+) ms$").match(byName["#fast"].ping).hasMatch(),
             qPrintable(byName["#fast"].ping));
    QCOMPARE(byName["#slow"].clients, 10);
    const QRegularExpressionMatch slowPing =
        QRegularExpression("^(\\d+) ms$").match(byName["#slow"].ping);
    QVERIFY2(slowPing.hasMatch(), qPrintable(byName["#slow"].ping));
    // The slow host sleeps before each PONG, so its measured ping cannot be shorter than that
    // pause.
    QVERIFY(slowPing.captured(1).toInt() >= kShortPause.count());
    QCOMPARE(byName["#mute"].clients, 1);
    QCOMPARE(byName["#mute"].ping, QString("???"));
    QCOMPARE(byName["#nowhere"].clients, 3);
    QCOMPARE(byName["#nowhere"].ping, QString("Error"));
    QCOMPARE(byName["#late"].clients, 4);
    QCOMPARE(byName["#late"].ping, QString("???"));
}

void ServerListTest::measuresUnderAMillisecond() {
    // A reply within the same millisecond reads "<1 ms". Scheduling can
    // stretch any single round trip, so a few attempts are allowed.
    PumpedHost host;
    QVERIFY(host.started());
    QString ping;
    // Up to five attempts, stopping at the first "<1 ms". Each attempt gets a new master server
    // and settings file, because each ScriptedServer holds a single script.
    for (int attempt = 0; attempt < 5 && ping != "<1 ms"; ++attempt) {
        ScriptedServer master{{"list-channels\r\n", "#here 0;\r\n"},
                              lookup("#here", at(host.port()))};
        useMaster(master.port());
        ServerList dialog;
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
        const QVector<Row> rows = tableRows(dialog);
        QCOMPARE(rows.size(), 1);
        ping = rows.first().ping;
    }
    QCOMPARE(ping, QString("<1 ms"));
}

void ServerListTest::rowsStayWholeUnderAnySort() {
    PumpedHost host;
    QVERIFY(host.started());
    brindle::UdpSocket silent = bindLoopback();
    const std::string silentAt = at(silent.localAddress().port());
    // Two identical rounds: one for the constructor, one for Refresh.
    const ScriptedServer::Exchange round[] = {
        {"list-channels\r\n", "#b 10;#a 2;#d 33;#c 1;\r\n"},
        lookup("#b", at(host.port())),
        lookup("#a", silentAt),
        lookup("#d", " 1"),
        lookup("#c", at(host.port())),
    };
    // The ten exchanges run in order: a list and its four lookups, then the same five again.
    ScriptedServer master{round[0], round[1], round[2], round[3], round[4],
                          round[0], round[1], round[2], round[3], round[4]};
    useMaster(master.port());
    support::MessageBoxCatcher boxes;
    ServerList dialog;
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
    dialog.show();
    auto *table = dialog.findChild<QTableWidget *>("serverList");

    const auto checkWhole = [&dialog] {
        const QVector<Row> rows = tableRows(dialog);
        QCOMPARE(rows.size(), 4);
        for (const Row &row : rows) {
            // The expected clients come from the list reply.
            const int clients = row.name == "#a"   ? 2
                                : row.name == "#b" ? 10
                                : row.name == "#c" ? 1
                                                   : 33;
            QCOMPARE(row.clients, clients);
            if (row.name == "#a")
                QCOMPARE(row.ping, QString("???"));
            else if (row.name == "#d")
                QCOMPARE(row.ping, QString("Error"));
            else
                QVERIFY2(row.ping.endsWith(" ms"), qPrintable(row.ping));
        }
    };

    checkWhole();
    // By clients, numerically: 2 before 10.
    table->sortByColumn(1, Qt::AscendingOrder);
    QCOMPARE(names(tableRows(dialog)), QStringList({"#c", "#a", "#b", "#d"}));
    table->sortByColumn(1, Qt::DescendingOrder);
    QCOMPARE(names(tableRows(dialog)), QStringList({"#d", "#b", "#a", "#c"}));
    // By ping: measured values first, then no answer, then errors.
    table->sortByColumn(2, Qt::AscendingOrder);
    // #b and #c both point at the pumped host, so their order depends on the measured times, and
    // only the last two rows are fixed.
    QCOMPARE(names(tableRows(dialog)).mid(2), QStringList({"#a", "#d"}));
    checkWhole();

    // Rows arriving into a table sorted by clients land whole and in place.
    table->sortByColumn(1, Qt::DescendingOrder);
    QTest::mouseClick(dialog.findChild<QPushButton *>("refreshButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
    QVERIFY(master.waitDone());
    QVERIFY(master.allMatched());
    checkWhole();
    // The refreshed rows end up in the same descending order as before the refresh.
    QCOMPARE(names(tableRows(dialog)), QStringList({"#d", "#b", "#a", "#c"}));
    QVERIFY(boxes.seen().isEmpty());
}

void ServerListTest::doubleClickPicksRow() {
    brindle::UdpSocket silent = bindLoopback();
    const std::string silentAt = at(silent.localAddress().port());
    ScriptedServer master{{"list-channels\r\n", "#first 1;#picked 2;#third 3;\r\n"},
                          lookup("#first", silentAt),
                          lookup("#picked", silentAt),
                          lookup("#third", silentAt)};
    useMaster(master.port());
    ServerList dialog;
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *table = dialog.findChild<QTableWidget *>("serverList");
    const QList<QTableWidgetItem *> found = table->findItems("#picked", Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    // The Ping cell of the row picks the row's channel.
    QTableWidgetItem *pingCell = table->item(found.first()->row(), 2);
    const QPoint where = table->visualItemRect(pingCell).center();
    // The single click selects the row before the double-click picks it.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, where);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, where);

    // The picked row's channel name is copied out, and the dialog closes.
    QCOMPARE(QByteArray(dialog.selectedChannel), QByteArray("#picked"));
    QVERIFY(!dialog.isVisible());
}

void ServerListTest::closingPicksNothing() {
    // The only channel is unknown to the master server, so the table is empty when the dialog is
    // closed.
    ScriptedServer master{{"list-channels\r\n", "#gone 1;\r\n"}, lookup("#gone", "not-found")};
    useMaster(master.port());
    ServerList dialog;
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
    dialog.show();
    dialog.close();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(QByteArray(dialog.selectedChannel), QByteArray());
}

void ServerListTest::inputDuringRefreshIsIgnored() {
    brindle::UdpSocket silent = bindLoopback();
    const std::string silentAt = at(silent.localAddress().port());
    // Only two rounds are scripted: one for the constructor and one for the explicit click below.
    // Exactly six connections afterwards show the intruder's clicks started no extra round.
    ScriptedServer master{{"list-channels\r\n", "#one 1;#two 2;\r\n"},
                          lookup("#one", silentAt),
                          lookup("#two", silentAt),
                          {"list-channels\r\n", "#one 1;#two 2;\r\n"},
                          lookup("#one", silentAt),
                          lookup("#two", silentAt)};
    useMaster(master.port());
    support::MessageBoxCatcher boxes;
    QTableWidget *table = nullptr;
    QPushButton *refresh = nullptr;
    ServerList *running = nullptr;

    // While a refresh runs, every turn of the event loop delivers a Refresh
    // click and a double-click on whatever row exists by then.
    int turns = 0;
    QTimer intruder;
    intruder.setInterval(0);
    // A zero-interval timer fires on each turn of the event loop. Until running is set, or while
    // no refresh runs, it does nothing.
    QObject::connect(&intruder, &QTimer::timeout, [&] {
        if (!running || !running->isRefreshing())
            return;
        ++turns;
        refresh->click();
        if (table->rowCount() > 0)
            QMetaObject::invokeMethod(table, "doubleClicked", Qt::DirectConnection,
                                      Q_ARG(QModelIndex, table->model()->index(0, 2)));
    });
    intruder.start();
    ServerList dialog;
    dialog.show();
    table = dialog.findChild<QTableWidget *>("serverList");
    refresh = dialog.findChild<QPushButton *>("refreshButton");
    running = &dialog;
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
    refresh->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
    intruder.stop();

    QVERIFY(master.waitDone());
    // Six connections are two list requests and four lookups, so each lookup opens a connection of
    // its own.
    QCOMPARE(master.connections(), 6);
    QVERIFY(master.allMatched());
    QCOMPARE(tableRows(dialog).size(), 2);
    // The double-clicks during refreshes picked nothing and left the dialog open.
    QCOMPARE(dialog.selectedChannel[0], '\0');
    QVERIFY(dialog.isVisible());
    QVERIFY(boxes.seen().isEmpty());
    // More than two turns shows the intruder really ran while refreshes were in progress.
    QVERIFY(turns > 2);
}

// A master server that never answers keeps the table empty, not the window
// frozen: the event loop runs while the refresh waits.
void ServerListTest::windowRunsWhileTheMasterServerIsSilent() {
    // The server accepts the request and sends no reply.
    ScriptedServer master{{"list-channels\r\n", "", ScriptedServer::Delivery::Silent}};
    useMaster(master.port());
    ServerList dialog;
    // The constructor returns while the refresh is still running, and the single-shot timer below
    // proves the event loop keeps turning.
    QVERIFY(dialog.isRefreshing());
    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    QTRY_VERIFY(ran);
    QVERIFY(dialog.isRefreshing());
}

void ServerListTest::masterServerErrors_data() {
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QString>("reply");  // "-": nothing listens
    QTest::addColumn<QString>("text");
    // An empty host fails name resolution before any connection is attempted.
    QTest::newRow("host does not resolve") << QByteArray("") << "\r\n"
                                           << "Master server IP or hostname may be invalid.";
    // A name the resolver turns down only once asked, not at the start.
    QTest::newRow("name does not resolve") << QByteArray("no such host") << "\r\n"
                                           << "Master server IP or hostname may be invalid.";
    QTest::newRow("nothing listens") << QByteArray("127.0.0.1") << "-"
                                     << "A connection couldn't be made.";
    // The connection closes in the middle of a record, before any line end.
    QTest::newRow("closed before the line end") << QByteArray("127.0.0.1") << "#a 1;#b"
                                                << "A connection couldn't be made.";
    // A 255-character record gets the generic closing message.
    QTest::newRow("record too long") << QByteArray("127.0.0.1") << QString(255, 'x') + ";\r\n"
                                     << "That's about all I know.";
}

void ServerListTest::masterServerErrors() {
    QFETCH(QByteArray, host);
    QFETCH(QString, reply);
    QFETCH(QString, text);
    const bool listening = reply != "-";
    ScriptedServer master{
        {"list-channels\r\n", reply.toStdString(), ScriptedServer::Delivery::CloseEarly}};
    uint16_t port = master.port();
    brindle::UdpSocket holder;
    if (!listening)
        port = 1;  // loopback port 1 refuses at once
    useMaster(port, host);

    support::MessageBoxCatcher boxes;
    ServerList dialog;
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRefreshing(), kRefreshCapMs);
    QCOMPARE(boxes.seen().size(), 1);
    const support::SeenMessageBox &box = boxes.seen().first();
    // The 30-character title plus 26 spaces makes 56 characters.
    QCOMPARE(box.title, QString("Error contacting master server") + QString(26, ' '));
    QCOMPARE(box.title.size(), 56);
    QCOMPARE(box.text, text);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(!box.hasParent);
    QCOMPARE(box.buttonCount, 1);
    QCOMPARE(tableRows(dialog).size(), 0);
    // When the host does not resolve, the master server never sees a connection.
    if (host.isEmpty() || host == "no such host")
        QCOMPARE(master.connections(), 0);
}

QTEST_MAIN(ServerListTest)
#include "tst_serverlist.moc"
