// The built main window against its form: object names and classes, size
// limits, length limits, texts, tab order and menus.

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtTest>

#include "app/mainwindow.h"

namespace {
// Turns tooltip markup into the words a user sees, through a QTextDocument, so tests compare text
// rather than tags; block breaks come back as "\n", which the expected tooltip strings below
// contain.
QString plainText(const QString &html) {
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}
}  // namespace

// Each private slot is a Qt Test function; init() and cleanup() run around every one, so each
// function gets a new MainWindow built over a freshly written settings file.
class MainWindowFormTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void widgetClasses_data();
    void widgetClasses();
    void sizeLimitsHoldAtAnyWindowSize();
    void lengthLimits_data();
    void lengthLimits();
    void textsAndPlaceholders();
    void richTextToolTips_data();
    void richTextToolTips();
    void tabOrderChain();
    void menus();
    void quitClosesTheWindow();
    void addressTipNamesTheRealMenuItem();
    void remembersSizeAndPosition();
    void ignoresAPositionOffEveryScreen();

private:
    // Looks a child up by object name and type; a wrong name or type gives null, and most callers
    // use the result at once.
    template <typename T>
    T *find(const char *name) const {
        return window_->findChild<T *>(QString::fromLatin1(name));
    }
    // One scratch directory serves every test function of this object and is removed with it;
    // init() rewrites the settings file inside it each time.
    QTemporaryDir workDir_;
    // The directory that was current before init(), put back by cleanup().
    QString previousDir_;
    // Owned here: cleanup() deletes it, and tests that rebuild the window delete the old one
    // first.
    MainWindow *window_ = nullptr;
};

void MainWindowFormTest::init() {
    // A settings file in a scratch directory keeps the window from touching
    // the developer's own settings.
    QVERIFY(workDir_.isValid());
    previousDir_ = QDir::currentPath();
    // "settings.ini" below is a relative path, so it lands in the scratch directory only after
    // this switch.
    QDir::setCurrent(workDir_.path());
    QFile settings("settings.ini");
    // WriteOnly truncates, so the file holds exactly these four keys at the start of every test
    // function, whatever an earlier window stored there, such as its geometry.
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[General]\nnickname_set=true\nms_ip=127.0.0.1\nms_port_tcp=1\n");
    settings.close();
    // Built only after the file is written, so whatever the window reads while it is constructed
    // comes from the scratch file.
    window_ = new MainWindow;
}

void MainWindowFormTest::cleanup() {
    // The window is deleted before the directory is restored, so anything it writes while being
    // destroyed also goes to the scratch directory.
    delete window_;
    window_ = nullptr;
    QDir::setCurrent(previousDir_);
}

void MainWindowFormTest::widgetClasses_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    // The exact class expected for each object name; each row's data tag is the object name, so a
    // failure names the widget.
    const char *rows[][2] = {
        {"centralWidget", "QWidget"},
        {"verticalLayout", "QVBoxLayout"},
        {"frame", "QFrame"},
        {"horizontalLayout", "QHBoxLayout"},
        {"groupBox", "QGroupBox"},
        {"verticalLayout_2", "QVBoxLayout"},
        {"localXboxTable", "QListWidget"},
        {"chatFrame", "QFrame"},
        {"verticalLayout_4", "QVBoxLayout"},
        {"chatViewer", "QTextBrowser"},
        {"chatMessage", "QLineEdit"},
        {"groupBox_2", "QGroupBox"},
        {"verticalLayout_3", "QVBoxLayout"},
        {"remoteXboxTable", "QListWidget"},
        {"frame_3", "QFrame"},
        {"horizontalLayout_2", "QHBoxLayout"},
        {"ipAddress", "QLineEdit"},
        {"port", "QLineEdit"},
        {"interfaceToUse", "QComboBox"},
        {"connectButton", "QPushButton"},
        {"hostButton", "QPushButton"},
        {"bridgePackets", "QCheckBox"},
        {"statusBar", "QStatusBar"},
        {"menuBar", "QMenuBar"},
        {"menuEdit", "QMenu"},
        {"menuCorvel", "QMenu"},
        {"actionAbout_Brindle", "QAction"},
        {"actionKestrel_Discord", "QAction"},
        {"actionSet_channel", "QAction"},
        {"actionSet_Nickname", "QAction"},
        {"actionKick", "QAction"},
        {"actionServer_list", "QAction"},
        {"actionCheck_setup", "QAction"},
    };
    for (const auto &row : rows)
        QTest::newRow(row[0]) << QString::fromLatin1(row[0]) << QString::fromLatin1(row[1]);
}

void MainWindowFormTest::widgetClasses() {
    QFETCH(QString, name);
    QFETCH(QString, className);
    QObject *object = window_->findChild<QObject *>(name);
    QVERIFY2(object, qPrintable("missing " + name));
    // className() reports the most derived class that declares Q_OBJECT, so the match is exact: a
    // subclass of the expected class fails.
    QCOMPARE(QString::fromLatin1(object->metaObject()->className()), className);
    // These checks don't depend on the row and repeat for each one; they require the named widgets
    // to be the very ones installed as central widget, status bar and menu bar, not just children
    // with those names.
    QCOMPARE(window_->objectName(), QString("MainWindow"));
    QCOMPARE(window_->centralWidget(), find<QWidget>("centralWidget"));
    QCOMPARE(window_->statusBar(), find<QStatusBar>("statusBar"));
    QCOMPARE(window_->menuBar(), find<QMenuBar>("menuBar"));
}

void MainWindowFormTest::sizeLimitsHoldAtAnyWindowSize() {
    // The form's sizes are floors: the window, the local list and the
    // bottom bar grow as the fonts need, and no further.
    QVERIFY(window_->minimumWidth() >= 600 && window_->minimumHeight() >= 200);
    // Child geometry is settled only once the window is shown and exposed, so the local group's
    // width is read after this.
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    const int localWidth = find<QGroupBox>("groupBox")->width();
    QVERIFY(localWidth >= 200);
    // One size below both floors, one just above the width floor at the height floor, one far
    // above; at 100x50 resize() is bounded by the minimum size, so the width and height checks
    // still hold.
    for (QSize size : {QSize(100, 50), QSize(700, 200), QSize(1600, 900)}) {
        window_->resize(size);
        // Lets the pending layout work run before any size is read.
        QCoreApplication::processEvents();
        QVERIFY(window_->width() >= 600 && window_->height() >= 200);
        // The bottom bar keeps its hint height at every size, even 900 tall, so extra height goes
        // to the rows above it.
        QCOMPARE(find<QFrame>("frame_3")->height(), find<QFrame>("frame_3")->sizeHint().height());
        // The local group keeps the width it had when first shown, so extra width goes to the
        // remote group, which never drops below 350.
        QCOMPARE(find<QGroupBox>("groupBox")->width(), localWidth);
        QVERIFY(find<QGroupBox>("groupBox_2")->width() >= 350);
    }
}

// The most characters each line edit keeps, by object name.
void MainWindowFormTest::lengthLimits_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("limit");
    QTest::newRow("ipAddress") << "ipAddress" << 255;
    QTest::newRow("port") << "port" << 5;
    QTest::newRow("chatMessage") << "chatMessage" << 256;
}

void MainWindowFormTest::lengthLimits() {
    QFETCH(QString, name);
    QFETCH(int, limit);
    auto *edit = window_->findChild<QLineEdit *>(name);
    QVERIFY(edit);
    // Enabled first, since a disabled line edit ignores key input.
    edit->setEnabled(true);
    // Cleared so only the typed characters count.
    edit->setText(QString());
    // Types 20 characters more than the limit: for the port, 25 sevens are typed and exactly 5
    // must remain.
    QTest::keyClicks(edit, QString(limit + 20, QLatin1Char('7')));
    QCOMPARE(edit->text().size(), limit);
}

void MainWindowFormTest::textsAndPlaceholders() {
    QCOMPARE(window_->windowTitle(), QString("Brindle version 1.2.0 beta (build 28)"));
    QCOMPARE(find<QGroupBox>("groupBox")->title(), QString("Local Xboxes"));
    QCOMPARE(find<QGroupBox>("groupBox_2")->title(), QString("Remote Clients"));
    QCOMPARE(find<QLineEdit>("ipAddress")->placeholderText(),
             QString("IP address, hostname, or channel"));
    QCOMPARE(find<QLineEdit>("port")->placeholderText(), QString("Port (5000)"));
    QCOMPARE(find<QLineEdit>("chatMessage")->placeholderText(),
             QString("Enter your message here and press return..."));
    QCOMPARE(find<QPushButton>("connectButton")->text(), QString("Connect"));
    QCOMPARE(find<QPushButton>("hostButton")->text(), QString("Host"));
    QCOMPARE(find<QCheckBox>("bridgePackets")->text(), QString("Bridge"));
    // Object name and expected text of each menu action.
    const QList<QPair<const char *, const char *>> actions = {
        {"actionAbout_Brindle", "About Brindle..."},
        {"actionKestrel_Discord", "Kestrel Discord..."},
        {"actionSet_channel", "Settings..."},
        {"actionSet_Nickname", "Set Nickname..."},
        {"actionKick", "Kick"},
        {"actionServer_list", "Channel list..."},
        {"actionCheck_setup", "Check setup..."},
    };
    // Each action must exist, since find() gives null for a wrong name.
    for (const auto &action : actions)
        QCOMPARE(find<QAction>(action.first)->text(), QString(action.second));
}

// Each text is a plain-text piece expected inside the rendered tooltip; "\n" stands for a break in
// the markup.
void MainWindowFormTest::richTextToolTips_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::newRow("localXboxTable") << "localXboxTable"
                                    << "Xboxes connected to the specified NIC will appear here.\n"
                                       "This list only includes Xboxes that have sent packets.";
    QTest::newRow("port") << "port"
                          << "This is the UDP port of the host that clients connect to.\n"
                             "The default UDP port is 5000.";
    QTest::newRow("hostButton")
        << "hostButton"
        << "Host an Xbox system link network, optionally using the specified IP and port.";
    // The tag differs from the object name because this row checks only one part of the address
    // tooltip; addressTipNamesTheRealMenuItem checks another.
    QTest::newRow("ipAddress.connecting")
        << "ipAddress"
        << "If connecting: This is the host you wish to connect to.";
}

void MainWindowFormTest::richTextToolTips() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    const QString toolTip = window_->findChild<QWidget *>(name)->toolTip();
    // The tooltip must be markup that Qt treats as rich text; on failure the message shows the
    // tooltip itself.
    QVERIFY2(Qt::mightBeRichText(toolTip), qPrintable(toolTip));
    // contains() rather than equality, so the tooltip may carry more than this piece.
    QVERIFY2(plainText(toolTip).contains(text), qPrintable(plainText(toolTip)));
}

void MainWindowFormTest::tabOrderChain() {
    // The order Tab must follow, from the address field to the remote list.
    const char *chain[] = {"ipAddress",  "port",          "interfaceToUse", "connectButton",
                           "hostButton", "bridgePackets", "localXboxTable", "remoteXboxTable"};
    QList<QWidget *> widgets;
    for (const char *name : chain) {
        widgets << window_->findChild<QWidget *>(name);
        QVERIFY2(widgets.back(), name);
    }
    // Widgets may own focusable children (the combo box does), so walk the
    // chain to the next named widget rather than one step.
    for (int i = 0; i + 1 < widgets.size(); ++i) {
        QWidget *next = widgets[i]->nextInFocusChain();
        // The walk stops at any listed widget, not only the expected next one, so a widget out of
        // order lands on the wrong name and fails the comparison; the 100-step cap keeps a cycle
        // with no listed widget from looping forever, and a null end stops it too.
        for (int steps = 0; next && !widgets.contains(next) && steps < 100; ++steps)
            next = next->nextInFocusChain();
        QCOMPARE(next, widgets[i + 1]);
    }
}

void MainWindowFormTest::menus() {
    const QList<QAction *> top = window_->menuBar()->actions();
    // Exactly two top-level entries, in this order.
    QCOMPARE(top.size(), 2);
    QCOMPARE(top[0]->menu(), find<QMenu>("menuEdit"));
    QCOMPARE(top[1]->menu(), find<QMenu>("menuCorvel"));
    QCOMPARE(top[0]->text(), QString("Edit"));
    // The second menu's object name and its title differ; the test pins both.
    QCOMPARE(top[1]->text(), QString("Help"));

    // Object names of a menu's actions in menu order; separators have empty object names, hence
    // the empty entries expected below.
    auto names = [](QMenu *menu) {
        QStringList list;
        for (QAction *action : menu->actions())
            list << action->objectName();
        return list;
    };
    QCOMPARE(names(find<QMenu>("menuEdit")),
             QStringList({"actionSet_channel", "actionSet_Nickname", "actionServer_list", "",
                          "actionRequire_secured", "actionForget_key", "", "actionQuit"}));
    // Indices 3 and 6 are the two empty names in the list above.
    QVERIFY(find<QMenu>("menuEdit")->actions()[3]->isSeparator());
    QVERIFY(find<QMenu>("menuEdit")->actions()[6]->isSeparator());
    QVERIFY(find<QAction>("actionRequire_secured")->isCheckable());
    QCOMPARE(find<QAction>("actionQuit")->text(), QString("Quit"));
    QCOMPARE(names(find<QMenu>("menuCorvel")),
             QStringList({"actionCheck_setup", "actionAbout_Brindle", "actionKestrel_Discord"}));
    // The kick action exists as an object but sits in no menu or toolbar; in the run tests a kick
    // is made with the Delete key.
    QVERIFY(find<QAction>("actionKick")->associatedWidgets().isEmpty());
}

void MainWindowFormTest::quitClosesTheWindow() {
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    find<QAction>("actionQuit")->trigger();
    // Triggering Quit must leave the window hidden.
    QVERIFY(!window_->isVisible());
}

void MainWindowFormTest::addressTipNamesTheRealMenuItem() {
    // Compared as plain text, since the tooltip is rich text.
    const QString tip = plainText(find<QLineEdit>("ipAddress")->toolTip());
    QVERIFY2(tip.contains("you can set the channel using Settings... under Edit."),
             qPrintable(tip));
    // The tooltip must not point at a "Set Channel" item; no menu action carries that text.
    QVERIFY(!tip.contains("Set Channel"));
}

void MainWindowFormTest::remembersSizeAndPosition() {
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    // Grown by odd amounts, so a default size cannot match by chance.
    const QSize size = window_->size() + QSize(37, 23);
    window_->resize(size);
    window_->move(40, 30);
    // Read back rather than assumed to be (40, 30), since the window system may place the window
    // elsewhere.
    const QPoint position = window_->pos();
    // Closed and destroyed before a new window is built, so the new one can learn the geometry
    // only through the scratch settings file.
    window_->close();
    delete window_;
    window_ = new MainWindow;
    // The new window is not shown, yet its size and position already match: they are applied while
    // it is constructed.
    QCOMPARE(window_->size(), size);
    QCOMPARE(window_->pos(), position);
}

void MainWindowFormTest::ignoresAPositionOffEveryScreen() {
    // Writes the geometry keys straight into the same INI file the window uses.
    QSettings file("settings.ini", QSettings::IniFormat);
    file.setValue("window_size", QSize(10, 10));
    file.setValue("window_position", QPoint(-30000, -30000));
    // Flushed so the window built next reads these values.
    file.sync();
    delete window_;
    window_ = new MainWindow;
    // Too small a size grows to what the texts need; the position is the
    // system's choice.
    QCOMPARE(window_->size(), window_->minimumSize());
    // Only that the stored point was not used; where the window lands is left open.
    QVERIFY(window_->pos() != QPoint(-30000, -30000));
}

// QTEST_MAIN builds the application object and runs the slots in declaration order.
QTEST_MAIN(MainWindowFormTest)
#include "tst_mainwindow_form.moc"
