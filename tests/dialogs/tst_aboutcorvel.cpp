// The About box: its fixed form, the version line and credits, and the name
// swap it shares with the main window.

#include <memory>

#include <QAction>
#include <QLabel>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

#include "app/mainwindow.h"
#include "dialogs/aboutcorvel.h"
#include "settings/settings.h"
#include "support/temp_working_dir.h"

namespace {

// One visual line of the label's text, with the weight and size of its first character.
struct Line {
    QString text;
    bool bold;
    qreal pointSize;
};

// The label's paragraphs and line breaks as plain lines, each with the
// format of its first character.
QVector<Line> labelLines(const AboutCorvel &about) {
    // A missing label is parsed as empty text instead of dereferencing null.
    auto *label = about.findChild<QLabel *>("corvelversion");
    QTextDocument document;
    document.setHtml(label ? label->text() : QString());
    QVector<Line> lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // Inside one block, each <br> break shows up as QChar::LineSeparator, so splitting on it
        // yields the visual lines.
        const QStringList parts = block.text().split(QChar::LineSeparator);
        int position = block.position();
        for (const QString &part : parts) {
            QTextCursor cursor(&document);
            // A cursor's charFormat is that of the character before its position, so +1 reads the
            // first character of the part.
            cursor.setPosition(position + 1);
            const QTextCharFormat format = cursor.charFormat();
            // Bold means any weight above QFont::Normal.
            lines.append({part, format.fontWeight() > QFont::Normal, format.fontPointSize()});
            // The +1 steps over the separator; past the last part it runs beyond the block, but
            // the next block starts again from its own position.
            position += part.size() + 1;
        }
    }
    return lines;
}

}  // namespace

class AboutCorvelTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void form();
    void versionAndCredits();
    void swapWithoutMainWindow();
    void swapThroughMainWindow();
    void opensSwappedAfterWindowSwapped();
    void ctrlCDoesNotSwap();

private:
    // Each test gets its own directory, made in init and dropped in cleanup.
    std::unique_ptr<support::TempWorkingDir> workDir_;
};

void AboutCorvelTest::init() {
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
    // The main window must neither ask for a nickname nor wait on a master
    // server: port 1 on loopback refuses at once.
    QVERIFY(workDir_->writeFile(settings::kFileName,
                                "[General]\nnickname_set=true\nms_ip=127.0.0.1\nms_port_tcp=1\n"));
}

void AboutCorvelTest::cleanup() {
    workDir_.reset();
}

void AboutCorvelTest::form() {
    // No parent widget and no main window: the box works alone.
    AboutCorvel about(nullptr, nullptr);
    QCOMPARE(about.objectName(), QString("AboutCorvel"));
    QCOMPARE(about.windowTitle(), QString("About Brindle"));
    // The form's size is the floor; the box grows with its text and never
    // gets smaller than the text needs.
    QVERIFY(about.minimumWidth() >= 250 && about.minimumHeight() >= 165);
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    // Asking for less than the minimum leaves the box at exactly its minimum size.
    about.resize(100, 50);
    QCOMPARE(about.size(), about.minimumSize());

    auto *action = about.findChild<QAction *>("actionVeridan");
    QVERIFY(action);
    QCOMPARE(action->parent(), &about);
    QCOMPARE(action->text(), QString("Veridan"));
    QCOMPARE(action->shortcut(), QKeySequence(QStringLiteral("Ctrl+C")));
    // The action belongs to no widget or menu, so its Ctrl+C shortcut can't fire; ctrlCDoesNotSwap
    // relies on this.
    QVERIFY(action->associatedWidgets().isEmpty());

    auto *label = about.findChild<QLabel *>("corvelversion");
    QVERIFY(label);
    QCOMPARE(label->parent(), &about);
    QCOMPARE(label->geometry().topLeft(), QPoint(10, 10));
    QVERIFY(label->width() >= label->sizeHint().width());
    QVERIFY(label->height() >= label->sizeHint().height());
    QCOMPARE(label->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    QVERIFY(Qt::mightBeRichText(label->text()));
    // The version placeholder must have been replaced by real text.
    QVERIFY(!label->text().contains("CORVEL_CURRENT_VERSION"));
}

void AboutCorvelTest::versionAndCredits() {
    AboutCorvel about(nullptr, nullptr);
    const QVector<Line> lines = labelLines(about);
    // Nine lines: the version line, the "Credits" heading, then seven credit lines.
    QCOMPARE(lines.size(), 9);
    QCOMPARE(lines[0].text, QString("Brindle version 1.2.0 beta (build 28)"));
    QVERIFY(lines[0].bold);
    QCOMPARE(lines[0].pointSize, 10.0);
    QCOMPARE(lines[1].text, QString("Credits"));
    QVERIFY(lines[1].bold);

    // Roles in display order; only the text after " - " is compared, the names before it are not.
    const char *roles[] = {
        "Programming", "Testing",       "Testing", "Testing", "Crashed Corvel; Testing",
        "Testing",     "Ideas; Testing"};
    for (int i = 0; i < 7; ++i) {
        const QString &line = lines[2 + i].text;
        const int dash = line.indexOf(" - ");
        // dash > 0 also requires some name before the separator.
        QVERIFY2(dash > 0, qPrintable(line));
        QCOMPARE(line.mid(dash + 3), QString(roles[i]));
        QVERIFY2(lines[2 + i].bold, qPrintable(line));
    }
}

void AboutCorvelTest::swapWithoutMainWindow() {
    AboutCorvel about(nullptr, nullptr);
    auto *action = about.findChild<QAction *>("actionVeridan");
    QVERIFY(action);
    // Triggered directly, since the shortcut can't reach the action.
    action->trigger();
    QCOMPARE(about.windowTitle(), QString("About Veridan"));
    QCOMPARE(labelLines(about).first().text, QString("Veridan version 1.2.0 beta (build 28)"));
    // A second swap finds nothing left to replace.
    const QString text = about.findChild<QLabel *>("corvelversion")->text();
    action->trigger();
    QCOMPARE(about.windowTitle(), QString("About Veridan"));
    QCOMPARE(about.findChild<QLabel *>("corvelversion")->text(), text);
}

void AboutCorvelTest::swapThroughMainWindow() {
    MainWindow window;
    QVERIFY(!window.namesSwapped());
    const QString windowTitle = window.windowTitle();

    // With a main window the swap is kept as the window's state, not only in this box.
    AboutCorvel about(nullptr, &window);
    QCOMPARE(about.windowTitle(), QString("About Brindle"));
    QCOMPARE(labelLines(about).first().text, QString("Brindle version 1.2.0 beta (build 28)"));
    QVERIFY(!window.namesSwapped());

    about.findChild<QAction *>("actionVeridan")->trigger();
    QVERIFY(window.namesSwapped());
    QCOMPARE(window.windowTitle(), QString(windowTitle).replace("Brindle", "Veridan"));
    QCOMPARE(about.windowTitle(), QString("About Veridan"));

    // The next box starts swapped, and leaves the window as it was.
    const QString swappedTitle = window.windowTitle();
    // A new box reads the window's swapped state when built and does not swap the window back.
    AboutCorvel next(nullptr, &window);
    QCOMPARE(next.windowTitle(), QString("About Veridan"));
    QCOMPARE(labelLines(next).first().text, QString("Veridan version 1.2.0 beta (build 28)"));
    QCOMPARE(window.windowTitle(), swappedTitle);
}

void AboutCorvelTest::opensSwappedAfterWindowSwapped() {
    MainWindow window;
    window.swapNames();
    AboutCorvel about(nullptr, &window);
    QCOMPARE(about.windowTitle(), QString("About Veridan"));
    const QVector<Line> lines = labelLines(about);
    QCOMPARE(lines.first().text, QString("Veridan version 1.2.0 beta (build 28)"));
    // Only the product name changes: the credits stay as they were.
    QCOMPARE(lines.size(), 9);
    QCOMPARE(lines[1].text, QString("Credits"));
}

void AboutCorvelTest::ctrlCDoesNotSwap() {
    MainWindow window;
    AboutCorvel about(nullptr, &window);
    about.show();
    // The box must be the active window for the key click to reach it.
    QApplication::setActiveWindow(&about);
    QVERIFY(QTest::qWaitForWindowActive(&about));
    QTest::keyClick(&about, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(about.windowTitle(), QString("About Brindle"));
    QVERIFY(!window.namesSwapped());
}

QTEST_MAIN(AboutCorvelTest)
#include "tst_aboutcorvel.moc"
