// Every text of every form shows in full at this machine's default fonts:
// each label, button, check box, spin box, group box title, table header and
// placeholder needs no more room than it is shown in. CTest runs this once at
// the default resolution and once with QT_FONT_DPI=144.

#include <memory>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QStatusBar>
#include <QStyleOptionFrame>
#include <QTableView>
#include <QTextDocument>
#include <QtTest>

#include "app/mainwindow.h"
#include "dialogs/aboutcorvel.h"
#include "dialogs/hostsettings.h"
#include "dialogs/serverlist.h"
#include "dialogs/setnickname.h"
#include "settings/settings.h"
#include "support/scripted_server.h"
#include "support/temp_working_dir.h"

namespace {

// Builds one failure line for a widget: its object name, its text, and the needed size against the
// shown size. For example, a button that needs 120x24 but is 100x24 gives `okButton "OK": needs
// 120x24, shown 100x24`.
QString describe(const QWidget *widget, const QString &text, QSize needed) {
    return QStringLiteral("%1 \"%2\": needs %3x%4, shown %5x%6")
        .arg(widget->objectName(), text)
        .arg(needed.width())
        .arg(needed.height())
        .arg(widget->width())
        .arg(widget->height());
}

// Both dimensions must fit. A widget that is taller than needed but 1 px too narrow still fails:
// needed 120x20 in a shown 119x40 gives false.
bool fits(QSize needed, QSize shown) {
    return needed.width() <= shown.width() && needed.height() <= shown.height();
}

// Whether the placeholder shows without an ellipsis: the width QLineEdit
// elides it to as it paints, from the style's contents rectangle, the text
// margins, its two-pixel inner margin each side and the font's most negative
// left bearing.
bool placeholderShows(const QLineEdit *edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    // The frame width counts only when the edit has a frame. Without a frame the contents
    // rectangle starts at the widget's edge.
    option.lineWidth = edit->hasFrame()
                           ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                           : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    option.features = QStyleOptionFrame::None;
    const QMargins margins = edit->textMargins();
    const QRect contents = edit->style()
                               ->subElementRect(QStyle::SE_LineEditContents, &option, edit)
                               .marginsRemoved(margins);
    const QFontMetrics metrics = edit->fontMetrics();
    // With a 200 px wide contents rectangle and a font whose minLeftBearing is -1, the room is 200
    // - 4 - 1 = 195 px. A positive bearing adds nothing, because std::max clamps it to 0.
    const int room = contents.width() - 2 * 2 - std::max(0, -metrics.minLeftBearing());
    // elidedText returns the text unchanged only when it fits in the room. Any ellipsis makes the
    // strings differ.
    return metrics.elidedText(edit->placeholderText(), Qt::ElideRight, room) ==
           edit->placeholderText();
}

// Every widget of the form whose text does not fit, one line each.
QStringList clippedTexts(QWidget *form) {
    QStringList clipped;
    for (QWidget *widget : form->findChildren<QWidget *>()) {
        // Widgets hidden within the form, such as those in a hidden page or panel, are skipped,
        // since their texts are not on screen.
        if (!widget->isVisibleTo(form))
            continue;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            if (label->text().isEmpty())
                continue;
            QSize needed = label->sizeHint();
            // A word-wrapped label grows downward instead of sideways. Its width need is set to 0,
            // so only the height it wraps to at its current width is compared.
            if (label->wordWrap())
                needed = QSize(0, label->heightForWidth(label->width()));
            // Label text may be rich text. Parsing it as HTML strips the tags so the message shows
            // readable text, cut to 40 characters.
            QTextDocument plain;
            plain.setHtml(label->text());
            if (!fits(needed, label->size()))
                clipped << describe(label, plain.toPlainText().left(40), needed);
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            if (!button->text().isEmpty() && !fits(button->sizeHint(), button->size()))
                clipped << describe(button, button->text(), button->sizeHint());
        } else if (auto *spin = qobject_cast<QAbstractSpinBox *>(widget)) {
            // Spin boxes are checked even when their text is empty, since the size hint still
            // covers the range's longest value.
            if (!fits(spin->sizeHint(), spin->size()))
                clipped << describe(spin, spin->text(), spin->sizeHint());
        } else if (auto *box = qobject_cast<QGroupBox *>(widget)) {
            // Only the width of a group box is compared, against its minimum size hint, which
            // covers its title.
            if (box->minimumSizeHint().width() > box->width())
                clipped << describe(box, box->title(), box->minimumSizeHint());
        } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
            if (!edit->placeholderText().isEmpty() && !placeholderShows(edit))
                clipped << describe(edit, edit->placeholderText(), QSize());
        } else if (auto *table = qobject_cast<QTableView *>(widget)) {
            const QHeaderView *header = table->horizontalHeader();
            for (int section = 0; section < header->count(); ++section) {
                const int needed = header->sectionSizeHint(section);
                // Each section of the horizontal header must be at least as wide as its own size
                // hint.
                if (needed > header->sectionSize(section))
                    clipped << describe(table, QStringLiteral("header %1").arg(section),
                                        QSize(needed, 0));
            }
            // length() is the total width of all sections. When it is wider than the viewport, the
            // rightmost columns scroll out of view even if each one fits on its own.
            if (header->length() > table->viewport()->width())
                clipped << describe(table,
                                    QStringLiteral("all headers, last %1 wide")
                                        .arg(header->sectionSize(header->count() - 1)),
                                    QSize(header->length(), 0));
        }
    }
    // An empty list means every visible text fits.
    return clipped;
}

// Two devices: one with a long description, to stretch whatever shows it, and one with an empty
// description.
std::vector<brindle::CaptureDevice> sampleDevices() {
    return {{"eth0", "Intel Corporation 82540EM Gigabit Ethernet Controller", true, false},
            {"lo", "", false, true}};
}

// Only listDevices is replaced, so the device list is the fixed sample and the call always reports
// success. The other Platform members keep their defaults.
std::unique_ptr<MainWindow> makeMainWindow() {
    MainWindow::Platform platform;
    platform.listDevices = [](std::vector<brindle::CaptureDevice> &devices) {
        devices = sampleDevices();
        return true;
    };
    return std::make_unique<MainWindow>(nullptr, std::move(platform));
}

}  // namespace

// Each test builds its forms afresh in a new working directory, against a scripted master server
// on localhost.
class TextFitTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void resolutionTakesEffect();
    void everyTextFits_data();
    void everyTextFits();
    void statusTextsShowInFull_data();
    void statusTextsShowInFull();

private:
    // Recreated in init and destroyed in cleanup, so no test sees another's settings file.
    std::unique_ptr<support::TempWorkingDir> workDir_;
    std::unique_ptr<support::ScriptedServer> master_;
};

void TextFitTest::init() {
    // The directory must exist and be entered first, because the settings file below is written
    // into it.
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
    // The channel list asks for channels as it opens: it gets none. The
    // public address request finds nothing listening.
    master_ = std::make_unique<support::ScriptedServer>(
        std::initializer_list<support::ScriptedServer::Exchange>{{"list-channels\r\n", "\r\n"}});
    // The settings point the master server at the scripted server's port on 127.0.0.1. They also
    // mark the nickname as set.
    QVERIFY(workDir_->writeFile(settings::kFileName,
                                "[General]\nnickname_set=true\nms_ip=127.0.0.1\nms_port_tcp=" +
                                    QByteArray::number(master_->port()) + "\n"));
}

void TextFitTest::cleanup() {
    // Torn down in reverse order of creation.
    master_.reset();
    workDir_.reset();
}

void TextFitTest::resolutionTakesEffect() {
    // Without this the run at 144 DPI could silently test 96 DPI again.
    const QByteArray forced = qgetenv("QT_FONT_DPI");
    QWidget probe;
    // With no forced DPI there is nothing to compare against, so only working fonts are checked.
    if (!forced.isEmpty())
        QCOMPARE(probe.logicalDpiY(), forced.toInt());
    QVERIFY(probe.fontMetrics().height() > 0);
}

void TextFitTest::everyTextFits_data() {
    QTest::addColumn<QString>("form");
    // The two "main window" rows build the same window; the second is then shrunk to its minimum
    // size.
    for (const char *form : {"main window", "main window at its minimum size", "host settings",
                             "nickname", "about", "channel list"})
        QTest::newRow(form) << QString::fromLatin1(form);
}

void TextFitTest::everyTextFits() {
    QFETCH(QString, form);
    std::unique_ptr<QWidget> shown;
    // startsWith covers both main window rows. Any name not matched falls through to the channel
    // list.
    if (form.startsWith(QLatin1String("main window")))
        shown = makeMainWindow();
    else if (form == QLatin1String("host settings"))
        shown = std::make_unique<HostSettings>();
    else if (form == QLatin1String("nickname"))
        shown = std::make_unique<SetNickname>();
    else if (form == QLatin1String("about"))
        shown = std::make_unique<AboutCorvel>(nullptr, nullptr);
    else
        shown = std::make_unique<ServerList>();
    if (form.endsWith(QLatin1String("minimum size")))
        shown->resize(shown->minimumSize());
    // The size is recorded before showing so it can be checked afterwards. If the window system
    // resizes the window, the texts would be judged at a size other than the one asked for.
    const QSize asked = shown->size();
    shown->show();
    QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
    QCOMPARE(shown->size(), asked);
    const QStringList clipped = clippedTexts(shown.get());
    // Every clipped text appears in the failure message, one per line.
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));
}

void TextFitTest::statusTextsShowInFull_data() {
    // connect picks the Connect button over Host. The address and port are typed first, and text
    // is the status expected afterwards.
    QTest::addColumn<bool>("connect");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("text");
    // Hosting with a channel name in the address field is refused with a pointer to the settings.
    QTest::newRow("channel on a host") << false << "#lan"
                                       << ""
                                       << "Use Edit->Settings... to set channels.";
    QTest::newRow("bad port") << false << ""
                              << "0"
                              << "Invalid port.";
    QTest::newRow("no address") << true << ""
                                << ""
                                << "No IP was specified.";
}

void TextFitTest::statusTextsShowInFull() {
    QFETCH(bool, connect);
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, text);
    std::unique_ptr<MainWindow> shown = makeMainWindow();
    MainWindow &window = *shown;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *status = window.findChild<QLabel *>("statusLabel");
    auto *local = window.findChild<QLabel *>("localPacketsLabel");
    QVERIFY(status && local);
    window.findChild<QLineEdit *>("ipAddress")->setText(address);
    window.findChild<QLineEdit *>("port")->setText(port);
    QTest::mouseClick(window.findChild<QAbstractButton *>(connect ? "connectButton" : "hostButton"),
                      Qt::LeftButton);
    QCOMPARE(status->text(), text);
    QCOMPARE(status->toolTip(), text);
    // The packet totals at their longest, as a busy run could leave them.
    local->setText(QStringLiteral("Local packets: 18446744073709551615"));
    // Lets the status bar lay out again after the longer packet text.
    QCoreApplication::processEvents();
    // Retried until the layout settles, because the status label may be resized only after further
    // events.
    QTRY_VERIFY2(fits(status->sizeHint(), status->size()),
                 qPrintable(describe(status, text, status->sizeHint())));
    // Checks the rest of the status bar too, including the long packet label itself.
    const QStringList clipped = clippedTexts(window.statusBar());
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));
}

// Creates the application object and runs every private slot above as a test.
QTEST_MAIN(TextFitTest)
#include "tst_text_fit.moc"
