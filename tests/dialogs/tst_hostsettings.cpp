// The host settings dialog: its form, loading every key with its default,
// and each outcome of Save against a scripted master server on loopback,
// with the settings file and the message box checked afterwards.

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

#include "common/unique_fd.h"
#include "dialogs/hostsettings.h"
#include "message_box_catcher.h"
#include "settings/settings.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"

namespace {

// Forty lowercase hex digits, the same shape the save test requires of a freshly made code. Rows
// that keep the code compare the file against this value, and each verify request is expected to
// carry it after the channel name.
const char kOldCode[] = "0123456789abcdef0123456789abcdef01234567";

// A loopback TCP port that refuses connections: bound, never listening.
class RefusingPort {
public:
    // Binding to port 0 lets the system choose a free loopback port, and getsockname reads back
    // which one it chose. Since listen is never called, connecting to that port is refused at once
    // instead of hanging. If any step fails, port_ stays 0, which save checks before using the
    // port.
    RefusingPort() : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (descriptor_.isValid() &&
            ::bind(descriptor_.get(), reinterpret_cast<sockaddr *>(&address), length) == 0 &&
            ::getsockname(descriptor_.get(), reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    // Copying is deleted so that only one object holds the bound descriptor.
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    uint16_t port() const { return port_; }

private:
    // Kept open for the object's whole life, so the port stays bound and no other socket can take
    // it while the test runs.
    brindle::UniqueFd descriptor_;
    uint16_t port_ = 0;
};

// Text of a rich-text tool tip, paragraphs joined by "|", with italic runs
// wrapped in underscores so the emphasis is checked too.
QString flattenToolTip(const QString &html) {
    // QTextDocument parses the HTML, and each QTextBlock it yields is one paragraph of the tool
    // tip.
    QTextDocument document;
    document.setHtml(html);
    QStringList paragraphs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QString text;
        // Fragments are runs of text that share one character format. For example, "<p>Default:
        // <i>500 ms</i></p>" yields the fragments "Default: " and "500 ms" (italic), which flatten
        // to "Default: _500 ms_".
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            text +=
                fragment.charFormat().fontItalic() ? "_" + fragment.text() + "_" : fragment.text();
        }
        paragraphs << text;
    }
    // Two paragraphs "A" and "B" come out as "A|B", and a single paragraph comes out with no
    // separator.
    return paragraphs.join('|');
}

// The message boxes in these tests carry their title followed by 26 spaces, so the expected title
// is built the same way. For example, "Channel taken" (13 characters) becomes a 39-character
// string.
QString paddedTitle(const char *title) {
    return QString(title) + QString(26, ' ');
}

}  // namespace

// Each private slot is one Qt Test case, and init and cleanup run around every case. Each case
// therefore starts in a fresh temporary working directory, and a settings file written by one case
// is never seen by the next.
class HostSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void form();
    void toolTips_data();
    void toolTips();
    void loading_data();
    void loading();
    void save_data();
    void save();
    void clampedMaxPingSavedBack();
    void passwordIsKeptOnlyAsAKeyAndCanBeRemoved();

private:
    // Finds a child of the given type by object name. When none matches, it warns with the name
    // and returns null, so callers that need the widget check the result with QVERIFY.
    template <typename T>
    T *find(HostSettings &dialog, const char *name) {
        T *widget = dialog.findChild<T *>(QString::fromLatin1(name));
        if (!widget)
            qWarning("missing widget %s", name);
        return widget;
    }
    // Held through unique_ptr so that init can make a new directory for each case and cleanup can
    // end its life before the next case begins.
    std::unique_ptr<support::TempWorkingDir> workDir_;
};

void HostSettingsTest::init() {
    // entered() confirms the process now runs inside the temporary directory, which matters
    // because settings::kFileName is read and written relative to it.
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
}

void HostSettingsTest::cleanup() {
    workDir_.reset();
}

// Checks the dialog's names, title, sizes, the grid cell and parent of each widget, the limits of
// each field, and the Tab order.
void HostSettingsTest::form() {
    HostSettings dialog;
    QCOMPARE(dialog.objectName(), QString("HostSettings"));
    QCOMPARE(dialog.windowTitle(), QString("Brindle Settings"));
    // The form's size is the floor; the dialog grows with its texts.
    QVERIFY(dialog.minimumWidth() >= 330 && dialog.minimumHeight() >= 200);
    // QWIDGETSIZE_MAX in both directions means no maximum size is set, so the dialog can grow with
    // its texts.
    QCOMPARE(dialog.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

    // Where each widget sits: the grid cell of its layout.
    struct Placement {
        const char *name;
        const char *layout;
        int row;
        int column;
        const char *parent;
        const char *text;
    };
    const Placement placements[] = {
        {"label", "gridLayout", 0, 0, "HostSettings", "Channel name:"},
        {"channelName", "gridLayout", 0, 1, "HostSettings", ""},
        {"label_2", "gridLayout", 1, 0, "HostSettings", "Maximum ping:"},
        {"maxPing", "gridLayout", 1, 1, "HostSettings", nullptr},
        {"balancePing", "gridLayout", 1, 2, "HostSettings", "Balance ping across all clients"},
        {"hideServer", "gridLayout", 2, 2, "HostSettings", "Hide server from list"},
        {"label_password", "gridLayout", 3, 0, "HostSettings", "Password:"},
        {"password", "gridLayout", 3, 1, "HostSettings", ""},
        {"requirePassword", "gridLayout", 4, 1, "HostSettings", "Require a password to join"},
        {"portMapping", "gridLayout", 5, 1, "HostSettings", "Open the port on the router"},
        {"label_4", "gridLayout_2", 0, 0, "groupBox", "Hostname / IP:"},
        {"masterServer", "gridLayout_2", 0, 1, "groupBox", nullptr},
        {"label_7", "gridLayout_2", 1, 0, "groupBox", "TCP port:"},
        {"masterServer_tcp", "gridLayout_2", 1, 1, "groupBox", nullptr},
        {"label_5", "gridLayout_2", 1, 2, "groupBox", "UDP port:"},
        {"masterServer_udp", "gridLayout_2", 1, 3, "groupBox", nullptr},
    };
    for (const Placement &placement : placements) {
        QWidget *widget = find<QWidget>(dialog, placement.name);
        QVERIFY2(widget, placement.name);
        auto *grid = dialog.findChild<QGridLayout *>(placement.layout);
        QVERIFY2(grid, placement.layout);
        // Row and column start at -1, a value no placement expects, so a widget that is not in the
        // named grid fails the comparison.
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(widget), &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(row, placement.row);
        QCOMPARE(column, placement.column);
        // The parent tells widgets placed on the dialog itself apart from those inside the group
        // box.
        QCOMPARE(widget->parentWidget()->objectName(), QString(placement.parent));
        if (placement.text && *placement.text) {
            // Reading the generic "text" property lets one comparison cover both labels and check
            // boxes.
            const QVariant text = widget->property("text");
            QCOMPARE(text.toString(), QString(placement.text));
        }
    }

    // The group box must be a direct child of the dialog, not nested inside another container.
    QCOMPARE(find<QGroupBox>(dialog, "groupBox")->parentWidget(), &dialog);
    QCOMPARE(find<QPushButton>(dialog, "saveButton")->text(), QString("Save"));
    // Save sits in the bottom right corner.
    dialog.show();
    // Geometry is only laid out once the window is shown and exposed; before that, the positions
    // checked below would mean nothing.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QRect save = find<QPushButton>(dialog, "saveButton")->geometry();
    // Save's right edge must lie within 20 pixels of the group box's right edge, and its top must
    // lie below the group box.
    QVERIFY(save.right() > find<QGroupBox>(dialog, "groupBox")->geometry().right() - 20);
    QVERIFY(save.top() > find<QGroupBox>(dialog, "groupBox")->geometry().bottom());

    auto *channel = find<QLineEdit>(dialog, "channelName");
    QCOMPARE(channel->maxLength(), 16);
    QCOMPARE(channel->inputMask(), QString());
    QCOMPARE(channel->placeholderText(), QString("#channel"));
    // 32767 is QLineEdit's default maxLength, so the host field has no length limit set.
    QCOMPARE(find<QLineEdit>(dialog, "masterServer")->maxLength(), 32767);
    // Five characters is enough for any port up to 65535.
    QCOMPARE(find<QLineEdit>(dialog, "masterServer_tcp")->maxLength(), 5);
    QCOMPARE(find<QLineEdit>(dialog, "masterServer_udp")->maxLength(), 5);
    auto *maxPing = find<QSpinBox>(dialog, "maxPing");
    QCOMPARE(maxPing->minimum(), 1);
    QCOMPARE(maxPing->maximum(), 500);
    QCOMPARE(maxPing->suffix(), QString(" ms"));
    // With no settings file in the fresh directory, the spin box shows its default of 500 followed
    // by the suffix.
    QCOMPARE(maxPing->text(), QString("500 ms"));
    QCOMPARE(find<QGroupBox>(dialog, "groupBox")->title(), QString("Master Server Settings"));

    // Tab walks the fields in the order of the form.
    dialog.show();
    // The window must be active before focus and key clicks take effect.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Tabbing starts from channelName. The order list ends with channelName again, which shows
    // that Tab wraps around after Save.
    channel->setFocus();
    const char *order[] = {"maxPing",          "balancePing", "hideServer",   "password",
                           "requirePassword",  "portMapping", "masterServer", "masterServer_tcp",
                           "masterServer_udp", "saveButton",  "channelName"};
    for (const char *name : order) {
        // Each Tab goes to whichever widget has focus at that moment, so every step moves on from
        // the previous one.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focused = QApplication::focusWidget();
        QVERIFY(focused);
        // A spin box hands its focus to its inner line edit.
        if (qobject_cast<QSpinBox *>(focused->parentWidget()))
            focused = focused->parentWidget();
        QCOMPARE(focused->objectName(), QString(name));
    }
}

// Each row gives a widget name and its expected flattened tool tip. The default host is read from
// settings, so that expectation follows whatever value the settings code uses.
void HostSettingsTest::toolTips_data() {
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("flattened");
    const QString defaultHost = settings::defaultMasterHost();
    QTest::newRow("channelName")
        << "channelName"
        << "Channels, if the server and client are using the same master server, can be used to "
           "join games in place of an IP address and port.|Channel names must start with a # "
           "symbol. The entire name can be up to 16 characters long.|An unconfirmed lease lapses "
           "after an hour: claim the name when you are about to host under it. Once you host, "
           "the channel stays yours while you use it.";
    QTest::newRow("maxPing") << "maxPing"
                             << "You can set a maximum ping for clients. If a client's exceeds "
                                "this ping for a set amount of time, then that client will be "
                                "kicked.|Default: _500 ms_";
    QTest::newRow("balancePing")
        << "balancePing"
        << "Enabling this will balance ping across all clients, increasing everyone's ping to the "
           "highest client's ping or maximum set ping, whichever is lower. This aims to eliminate "
           "ping advantage.|Default: _Unchecked_";
    QTest::newRow("hideServer")
        << "hideServer"
        << "Enabling this will hide the server from the server list.|Default: _Unchecked_";
    QTest::newRow("portMapping")
        << "portMapping"
        << "While hosting, ask the home router (by NAT-PMP or UPnP) to forward the UDP port to "
           "this machine, and remove the forwarding when hosting stops. The line under the fields "
           "says what the router answered.|Default: _Checked_";
    QTest::newRow("masterServer")
        << "masterServer"
        << "Set the master server host. This server is used for arbitrating channels as well as "
           "displaying public IP addresses.|Default: _" +
               defaultHost + "_";
    QTest::newRow("masterServer_tcp") << "masterServer_tcp"
                                      << "Set the master server host TCP port.|Default: _5555_";
    QTest::newRow("masterServer_udp") << "masterServer_udp"
                                      << "Set the master server host UDP port.|Default: _5555_";
}

void HostSettingsTest::toolTips() {
    QFETCH(QString, widget);
    QFETCH(QString, flattened);
    HostSettings dialog;
    QWidget *target = find<QWidget>(dialog, widget.toLatin1().constData());
    QVERIFY(target);
    // mightBeRichText confirms the tool tip is HTML, so the italic markers in the expectations
    // come from real formatting.
    QVERIFY(Qt::mightBeRichText(target->toolTip()));
    QCOMPARE(flattenToolTip(target->toolTip()), flattened);
}

// Each row gives the raw INI contents and the value each widget should show once the dialog loads
// them. An empty QByteArray means no settings file is written.
void HostSettingsTest::loading_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("tcp");
    QTest::addColumn<QString>("udp");
    QTest::addColumn<bool>("balance");
    QTest::addColumn<int>("maxPing");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<bool>("portMapping");
    const QString defaultHost = settings::defaultMasterHost();
    // Without a file, the dialog shows an empty channel, the default host, 5555 for both ports,
    // both boxes unchecked, 500 ms, and port mapping checked.
    QTest::newRow("no file: defaults") << QByteArray() << "" << defaultHost << "5555"
                                       << "5555" << false << 500 << false << true;
    QTest::newRow("every key stored")
        << QByteArray(
               "[General]\nchannel=#mine\nms_ip=master.test\nms_port_tcp=6000\n"
               "ms_port_udp=6001\nbalanced_ping=true\nmax_ping=120\n"
               "channel_hidden=true\nport_mapping=false\n")
        << "#mine"
        << "master.test"
        << "6000"
        << "6001" << true << 120 << true << false;
    // A key stored with an empty value shows as empty, while an absent key falls back to its
    // default. Here ms_ip and ms_port_tcp are empty, and ms_port_udp, which is absent, still shows
    // 5555.
    QTest::newRow("empty master host stays empty")
        << QByteArray("[General]\nms_ip=\nms_port_tcp=\n") << ""
        << ""
        << ""
        << "5555" << false << 500 << false << true;
    // 900 is above the spin box maximum and shows as 500.
    QTest::newRow("max_ping above range")
        << QByteArray("[General]\nmax_ping=900\n") << "" << defaultHost << "5555"
        << "5555" << false << 500 << false << true;
    // This value does not fit in an int, and the dialog still ends at 500.
    QTest::newRow("max_ping beyond int")
        << QByteArray("[General]\nmax_ping=4294967295\n") << "" << defaultHost << "5555"
        << "5555" << false << 500 << false << true;
    // Zero, text and a negative number all end at 1, the spin box minimum.
    QTest::newRow("max_ping zero")
        << QByteArray("[General]\nmax_ping=0\n") << "" << defaultHost << "5555"
        << "5555" << false << 1 << false << true;
    QTest::newRow("max_ping garbage")
        << QByteArray("[General]\nmax_ping=fast\n") << "" << defaultHost << "5555"
        << "5555" << false << 1 << false << true;
    QTest::newRow("max_ping negative")
        << QByteArray("[General]\nmax_ping=-5\n") << "" << defaultHost << "5555"
        << "5555" << false << 1 << false << true;
}

void HostSettingsTest::loading() {
    QFETCH(QByteArray, file);
    // A file is written only when the row supplies content, so the defaults row runs with no
    // settings file at all.
    if (!file.isEmpty())
        QVERIFY(workDir_->writeFile(settings::kFileName, file));
    // The dialog reads the settings file when it is constructed, so the file must be in place
    // before this line.
    HostSettings dialog;
    // QTEST compares the value against the column of the current row that has this name.
    QTEST(find<QLineEdit>(dialog, "channelName")->text(), "channel");
    QTEST(find<QLineEdit>(dialog, "masterServer")->text(), "host");
    QTEST(find<QLineEdit>(dialog, "masterServer_tcp")->text(), "tcp");
    QTEST(find<QLineEdit>(dialog, "masterServer_udp")->text(), "udp");
    QTEST(find<QCheckBox>(dialog, "balancePing")->isChecked(), "balance");
    QTEST(find<QSpinBox>(dialog, "maxPing")->value(), "maxPing");
    QTEST(find<QCheckBox>(dialog, "hideServer")->isChecked(), "hidden");
    QTEST(find<QCheckBox>(dialog, "portMapping")->isChecked(), "portMapping");
}

// Each row sets up a stored channel, types a channel, scripts the master server's replies, and
// states the expected box, the channel key afterwards, and whether a new code replaced kOldCode.
void HostSettingsTest::save_data() {
    // exchanges: what the master server is asked, in order, each
    // "verify:<reply>" or "lease:<reply>"; "down" means no server listens.
    QTest::addColumn<QString>("stored");  // stored channel; empty: none
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("exchanges");
    QTest::addColumn<QString>("boxTitle");  // empty: no box
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<QString>("channelAfter");  // empty: key absent
    QTest::addColumn<bool>("freshCode");

    // A 600-character reply. The rows that use it expect the generic error box.
    const QString longReply(600, 'x');
    // With an empty channel field, Save asks the master server nothing, removes the channel key
    // and leaves the code unchanged.
    QTest::newRow("empty channel removes it, keeps code") << "#old"
                                                          << "" << QStringList() << ""
                                                          << ""
                                                          << "" << false;
    // When the typed channel equals the stored one, a single verify suffices and the stored code
    // is kept.
    QTest::newRow("verified unchanged channel") << "#mine"
                                                << "#mine" << QStringList{"verify:ok"} << ""
                                                << ""
                                                << "#mine" << false;
    // A not-found verify makes Save lease the channel again, which writes a new code.
    QTest::newRow("forgotten channel leased again")
        << "#mine"
        << "#mine" << QStringList{"verify:not-found", "lease:ok"} << ""
        << ""
        << "#mine" << true;
    // A typed channel that differs from the stored one goes straight to a lease. In these rows the
    // replies "granted", "ok" and an empty line all count as success; only "taken" is refused.
    QTest::newRow("new channel leased") << "#old"
                                        << "#new" << QStringList{"lease:granted"} << ""
                                        << ""
                                        << "#new" << true;
    QTest::newRow("first channel leased") << ""
                                          << "#first" << QStringList{"lease:"} << ""
                                          << ""
                                          << "#first" << true;
    // Channels are compared case-sensitively, so "#MINE" is not the stored "#mine" and gets a
    // lease instead of a verify.
    QTest::newRow("changed case is a new channel") << "#mine"
                                                   << "#MINE" << QStringList{"lease:ok"} << ""
                                                   << ""
                                                   << "#MINE" << true;
    // A refused lease shows the taken box, keeps the dialog open, and leaves both the old channel
    // and the old code in the file.
    QTest::newRow("new channel taken") << "#old"
                                       << "#new" << QStringList{"lease:taken"} << "Channel taken"
                                       << "Someone has already claimed that channel."
                                       << "#old" << false;
    QTest::newRow("verify says taken") << "#mine"
                                       << "#mine" << QStringList{"verify:taken"} << "Channel taken"
                                       << "Someone has already claimed that channel."
                                       << "#mine" << false;
    QTest::newRow("lease taken after not-found")
        << "#mine"
        << "#mine" << QStringList{"verify:not-found", "lease:taken"} << "Channel taken"
        << "Someone has already claimed that channel."
        << "#mine" << false;
    // A refused connection shows the connect-failure box and leaves the channel and code as they
    // were.
    QTest::newRow("master unreachable") << "#old"
                                        << "#new" << QStringList{"down"} << "Failed to connect"
                                        << "The server could not be reached."
                                        << "#old" << false;
    // An overlong reply to either request ends in the generic error box with nothing changed.
    QTest::newRow("verify reply too long")
        << "#mine"
        << "#mine" << QStringList{"verify:" + longReply} << "Error!"
        << "Bad things happened."
        << "#mine" << false;
    QTest::newRow("lease reply too long") << "#old"
                                          << "#new" << QStringList{"lease:" + longReply} << "Error!"
                                          << "Bad things happened."
                                          << "#old" << false;
}

void HostSettingsTest::save() {
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(QStringList, exchanges);
    QFETCH(QString, boxTitle);
    QFETCH(QString, boxText);
    QFETCH(QString, channelAfter);
    QFETCH(bool, freshCode);

    // The only single-entry list meaning that nothing listens. In that case the script stays
    // empty.
    const bool down = exchanges == QStringList{"down"};
    std::vector<support::ScriptedServer::Exchange> script;
    if (!down) {
        for (const QString &exchange : exchanges) {
            const QString kind = exchange.section(':', 0, 0);
            // section(':', 1) takes everything after the first colon. For example, "lease:" yields
            // an empty reply, which is sent as just "\r\n".
            const std::string reply = exchange.section(':', 1).toStdString() + "\r\n";
            // The lease carries a code made during the save; its request is
            // checked below instead.
            const std::string request =
                kind == "verify" ? "verify-channel " + typed.toStdString() + " " + kOldCode + "\r\n"
                                 : std::string("lease\r\n");
            script.push_back({request, reply});
        }
    }
    // ScriptedServer takes an initializer_list, which cannot be built from a vector at run time.
    // The ternary therefore picks among the fixed sizes 0, 1 and 2, and this check ensures no row
    // has more.
    QVERIFY(script.size() <= 2);
    using Exchanges = std::initializer_list<support::ScriptedServer::Exchange>;
    support::ScriptedServer master(script.empty()       ? Exchanges{}
                                   : script.size() == 1 ? Exchanges{script[0]}
                                                        : Exchanges{script[0], script[1]});
    // The server listens even in the down case; it simply gets no port in the settings, so it sees
    // zero connections, matching the empty script.
    QVERIFY(master.listening());
    RefusingPort refusing;
    QVERIFY(refusing.port() != 0);
    // In the down case, the TCP port points at the refusing port, so the connection fails at once.
    const QString tcpPort =
        down ? QString::number(refusing.port()) : QString::number(master.port());

    // Every stored value differs from what the test types afterwards, so each key read back at the
    // end proves that Save wrote it.
    QByteArray file =
        "[General]\nms_ip=old.invalid\nms_port_tcp=1\nms_port_udp=2\n"
        "balanced_ping=false\nchannel_hidden=false\nmax_ping=500\n"
        "code=" +
        QByteArray(kOldCode) + "\n";
    // The first-channel row stores no channel key at all.
    if (!stored.isEmpty())
        file += "channel=" + stored.toLatin1() + "\n";
    QVERIFY(workDir_->writeFile(settings::kFileName, file));

    HostSettings dialog;
    // The dialog is shown because visibility after Save is what tells a dialog that closed on
    // success from one kept open after an error.
    dialog.show();
    find<QLineEdit>(dialog, "channelName")->setText(typed);
    find<QLineEdit>(dialog, "masterServer")->setText("127.0.0.1");
    find<QLineEdit>(dialog, "masterServer_tcp")->setText(tcpPort);
    find<QLineEdit>(dialog, "masterServer_udp")->setText("4444");
    find<QCheckBox>(dialog, "balancePing")->setChecked(true);
    find<QCheckBox>(dialog, "hideServer")->setChecked(true);
    find<QSpinBox>(dialog, "maxPing")->setValue(123);
    find<QCheckBox>(dialog, "portMapping")->setChecked(false);

    // The catcher is installed before the click, so any box raised during Save is recorded.
    support::MessageBoxCatcher boxes;
    auto *saveButton = find<QPushButton>(dialog, "saveButton");
    QTest::mouseClick(saveButton, Qt::LeftButton);
    // The master server answers through the event loop; Save waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(saveButton->isEnabled() || !dialog.isVisible(), 5000);

    if (boxTitle.isEmpty()) {
        QVERIFY(boxes.seen().isEmpty());
    } else {
        // A failure shows exactly one box: critical, with no parent and a single button.
        QCOMPARE(boxes.seen().size(), 1);
        const support::SeenMessageBox &box = boxes.seen().first();
        QCOMPARE(box.title, paddedTitle(boxTitle.toLatin1().constData()));
        QCOMPARE(box.text, boxText);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QVERIFY(!box.hasParent);
        QCOMPARE(box.buttonCount, 1);
    }
    // A box appears exactly when the dialog stays open; every success closes the dialog without a
    // box.
    QCOMPARE(dialog.isVisible(), !boxTitle.isEmpty());
    QVERIFY(master.waitDone());
    // The number of connections equals the script length, so verify and lease each open their own
    // connection.
    QCOMPARE(master.connections(), static_cast<int>(script.size()));

    // Read back from disk, as the next start would.
    QSettings after(workDir_->filePath(settings::kFileName), QSettings::IniFormat);
    QCOMPARE(after.value("ms_ip").toString(), QString("127.0.0.1"));
    QCOMPARE(after.value("ms_port_tcp").toString(), tcpPort);
    QCOMPARE(after.value("ms_port_udp").toString(), QString("4444"));
    QCOMPARE(after.value("balanced_ping").toString(), QString("true"));
    QCOMPARE(after.value("channel_hidden").toString(), QString("true"));
    QCOMPARE(after.value("max_ping").toString(), QString("123"));
    QCOMPARE(after.value("port_mapping").toString(), QString("false"));
    // Both contains and value are checked, because an absent key and an empty value both read back
    // as "".
    QCOMPARE(after.contains("channel"), !channelAfter.isEmpty());
    QCOMPARE(after.value("channel").toString(), channelAfter);

    const QString codeAfter = after.value("code").toString();
    // Rows that keep the code end here; the checks below concern only a newly made code.
    if (!freshCode) {
        QCOMPARE(codeAfter, QString(kOldCode));
        return;
    }
    // The new code has the same 40-hex-digit shape as kOldCode but a different value.
    QVERIFY(QRegularExpression("^[0-9a-f]{40}$").match(codeAfter).hasMatch());
    QVERIFY(codeAfter != QString(kOldCode));
    // The last request must be a lease that carries the new code. When the row began with a
    // verify, the first request must carry the old code, so a verify sends the stored code and a
    // lease sends the newly made one.
    const std::vector<std::string> requests = master.requests();
    QVERIFY(!requests.empty());
    QCOMPARE(QString::fromStdString(requests.back()),
             "lease-channel " + typed + " " + codeAfter + "\r\n");
    if (exchanges.first().startsWith("verify"))
        QCOMPARE(QString::fromStdString(requests.front()),
                 "verify-channel " + typed + " " + kOldCode + "\r\n");
}

void HostSettingsTest::clampedMaxPingSavedBack() {
    // 900 loads clamped to 500; the host is stored, and no port keys are stored.
    const QByteArray file = "[General]\nmax_ping=900\nchannel=#x\nms_ip=a.invalid\n";
    QVERIFY(workDir_->writeFile(settings::kFileName, file));

    // A channel without "#" is refused before anything is written.
    {
        HostSettings dialog;
        dialog.show();
        // "plain" has no leading "#", so Save refuses it before writing anything.
        find<QLineEdit>(dialog, "channelName")->setText("plain");
        support::MessageBoxCatcher boxes;
        QTest::mouseClick(find<QPushButton>(dialog, "saveButton"), Qt::LeftButton);
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().first().title, paddedTitle("Invalid channel name"));
        QCOMPARE(boxes.seen().first().text, QString("Channel names must start with a #."));
        QVERIFY(dialog.isVisible());
        QCOMPARE(find<QLineEdit>(dialog, "channelName")->text(), QString("plain"));
        // The file is unchanged byte for byte, showing that the refusal comes before any setting
        // is written.
        QCOMPARE(workDir_->readFile(settings::kFileName), file);
    }

    HostSettings dialog;
    dialog.show();
    QCOMPARE(find<QSpinBox>(dialog, "maxPing")->text(), QString("500 ms"));
    // An empty channel needs no master server, so Save finishes within the click, and visibility
    // can be checked without a QTRY wait.
    find<QLineEdit>(dialog, "channelName")->clear();
    support::MessageBoxCatcher boxes;
    QTest::mouseClick(find<QPushButton>(dialog, "saveButton"), Qt::LeftButton);
    QVERIFY(boxes.seen().isEmpty());
    QVERIFY(!dialog.isVisible());
    QSettings after(workDir_->filePath(settings::kFileName), QSettings::IniFormat);
    // The clamped value is what gets written, so 900 on disk becomes 500.
    QCOMPARE(after.value("max_ping").toString(), QString("500"));
    QVERIFY(!after.contains("channel"));
    QCOMPARE(after.value("ms_ip").toString(), QString("a.invalid"));
    // Defaults of keys never stored are written as shown.
    QCOMPARE(after.value("ms_port_tcp").toString(), QString("5555"));
}

void HostSettingsTest::passwordIsKeptOnlyAsAKeyAndCanBeRemoved() {
    const char password[] = "a passphrase for the test host";
    // Installs a catcher only around the click and returns the boxes it saw. It captures this in
    // order to call find.
    const auto save = [this](HostSettings &dialog) {
        support::MessageBoxCatcher boxes;
        QTest::mouseClick(find<QPushButton>(dialog, "saveButton"), Qt::LeftButton);
        return boxes.seen();
    };
    {
        // Asked for a password without typing one: nothing is saved.
        HostSettings dialog;
        dialog.show();
        // Requiring a password while the field is empty must be refused.
        find<QCheckBox>(dialog, "requirePassword")->setChecked(true);
        const auto boxes = save(dialog);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().title, paddedTitle("Password needed"));
        QVERIFY(dialog.isVisible());
        // No key file is created by the refused save.
        QVERIFY(!workDir_->exists(settings::kHostKeyFile));
    }
    {
        HostSettings dialog;
        dialog.show();
        // A new dialog starts unchecked, since nothing was saved.
        QVERIFY(!find<QCheckBox>(dialog, "requirePassword")->isChecked());
        QCOMPARE(find<QLineEdit>(dialog, "password")->echoMode(), QLineEdit::Password);
        // Typing into the password field checks requirePassword by itself.
        QTest::keyClicks(find<QLineEdit>(dialog, "password"), password);
        QVERIFY(find<QCheckBox>(dialog, "requirePassword")->isChecked());
        QVERIFY(save(dialog).isEmpty());
        QVERIFY(!dialog.isVisible());
    }
    // The key file is not empty and does not hold the passphrase. It has no group or other
    // permissions, and the settings file does not hold the passphrase either.
    const QByteArray key = workDir_->readFile(settings::kHostKeyFile);
    QVERIFY(!key.isEmpty());
    QVERIFY(!key.contains(password));
    QVERIFY(!(QFile::permissions(workDir_->filePath(settings::kHostKeyFile)) &
              (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther)));
    QVERIFY(!workDir_->readFile(settings::kFileName).contains(password));
    {
        // Shown as set, never as text; saving untouched keeps the key.
        HostSettings dialog;
        dialog.show();
        QVERIFY(find<QCheckBox>(dialog, "requirePassword")->isChecked());
        // The box is checked because a key file exists, while the field stays empty, since the
        // passphrase is never stored.
        QVERIFY(find<QLineEdit>(dialog, "password")->text().isEmpty());
        QVERIFY(save(dialog).isEmpty());
        // The key file is byte-identical, so an untouched save does not regenerate the key.
        QCOMPARE(workDir_->readFile(settings::kHostKeyFile), key);
    }
    {
        HostSettings dialog;
        dialog.show();
        // Unchecking the box and saving deletes the key file.
        find<QCheckBox>(dialog, "requirePassword")->setChecked(false);
        QVERIFY(save(dialog).isEmpty());
        QVERIFY(!workDir_->exists(settings::kHostKeyFile));
    }
}

QTEST_MAIN(HostSettingsTest)
#include "tst_hostsettings.moc"
