// The nickname dialog: its form, the prefill, and what OK and closing store.

#include <memory>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include "dialogs/setnickname.h"
#include "settings/settings.h"
#include "support/temp_working_dir.h"

namespace {
// The widget Tab moves to: labels in between take no focus.
QWidget *nextTabStop(QWidget *from) {
    // Walks the focus chain until a widget that accepts Tab focus turns up; if none does, the walk
    // comes back round to from and returns it, so the loop always ends.
    QWidget *next = from->nextInFocusChain();
    while (next != from && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}
}  // namespace

// Every test function gets its own temporary working directory from init and loses it in cleanup,
// so a settings file written by one test is never seen by the next.
class SetNicknameTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void form();
    void okStoresTypedNickname_data();
    void okStoresTypedNickname();
    void closingStoresNothing();
    void reopeningShowsStoredNickname();

private:
    std::unique_ptr<support::TempWorkingDir> workDir_;
};

void SetNicknameTest::init() {
    // Runs before each test; the settings file is read and written inside this directory, which is
    // why the tests look for settings::kFileName through workDir_.
    workDir_ = std::make_unique<support::TempWorkingDir>();
    QVERIFY(workDir_->entered());
}

void SetNicknameTest::cleanup() {
    // Destroying the directory object here ends this test's directory before the next test's init
    // makes a fresh one.
    workDir_.reset();
}

void SetNicknameTest::form() {
    SetNickname dialog;
    QCOMPARE(dialog.objectName(), QString("SetNickname"));
    QCOMPARE(dialog.windowTitle(), QString("Set a Nickname"));
    // The form's size is the floor; the dialog grows with its texts.
    QVERIFY(dialog.width() >= 300 && dialog.height() >= 93);
    // Only lower bounds are checked, so longer texts or larger fonts that grow the dialog still
    // pass.
    QVERIFY(dialog.minimumWidth() >= 300 && dialog.minimumHeight() >= 83);

    auto *nickname = dialog.findChild<QLineEdit *>("nickname");
    auto *ok = dialog.findChild<QPushButton *>("ok");
    auto *label = dialog.findChild<QLabel *>("label");
    auto *label2 = dialog.findChild<QLabel *>("label_2");
    QVERIFY(nickname && ok && label && label2);
    QCOMPARE(nickname->maxLength(), 16);
    QCOMPARE(ok->text(), QString("OK"));
    QVERIFY(label->wordWrap());
    QVERIFY(label->text().startsWith("Nicknames can identify users to server hosts."));
    QCOMPARE(label2->text(), QString("Nickname:"));
    // One row of label, field and button, the help text below, none
    // overlapping.
    dialog.show();
    // Child geometry is settled only once the window is exposed; comparing positions before that
    // would use sizes that are not laid out yet.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(label2->geometry().right() < nickname->geometry().left());
    QVERIFY(nickname->geometry().right() < ok->geometry().left());
    QVERIFY(label->geometry().top() > nickname->geometry().bottom());
    QCOMPARE(nextTabStop(nickname), static_cast<QWidget *>(ok));

    // A first start has no file: the field opens empty.
    QVERIFY(nickname->text().isEmpty());
    // Building the dialog and reading the empty nickname must not create the settings file.
    QVERIFY(!workDir_->exists(settings::kFileName));
}

void SetNicknameTest::okStoresTypedNickname_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("plain") << "Falcon"
                           << "Falcon";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks kept") << "  spaced  "
                                 << "  spaced  ";
    // The 21-character input is cut to its first 16 characters by the field's maxLength while
    // typing, before the dialog stores anything.
    QTest::newRow("cut at 16 by the field") << "abcdefghijklmnopqrstu"
                                            << "abcdefghijklmnop";
}

void SetNicknameTest::okStoresTypedNickname() {
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    SetNickname dialog;
    dialog.show();
    auto *nickname = dialog.findChild<QLineEdit *>("nickname");
    QVERIFY(nickname);
    // Selecting everything first makes the typed keys replace any prefilled nickname instead of
    // adding to it.
    nickname->selectAll();
    QTest::keyClicks(nickname, typed);
    QTest::mouseClick(dialog.findChild<QPushButton *>("ok"), Qt::LeftButton);

    QVERIFY(!dialog.isVisible());
    // Both keys are on disk once the slot returns.
    QSettings file(workDir_->filePath(settings::kFileName), QSettings::IniFormat);
    QCOMPARE(file.value("nickname").toString(), stored);
    // Read straight from the INI file, the flag comes back as the text "true".
    QCOMPARE(file.value("nickname_set").toString(), QString("true"));
    QCOMPARE(settings::nickname(), stored);
    QVERIFY(settings::nicknameSet());
}

void SetNicknameTest::closingStoresNothing() {
    SetNickname dialog;
    dialog.show();
    QTest::keyClicks(dialog.findChild<QLineEdit *>("nickname"), "Unsaved");
    // Escape closes the dialog without OK, so neither the file nor the nickname_set flag may
    // appear.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    QVERIFY(!workDir_->exists(settings::kFileName));
    QVERIFY(!settings::nicknameSet());
}

void SetNicknameTest::reopeningShowsStoredNickname() {
    // The file is written before the dialog is built, so the field must be filled while the dialog
    // is constructed.
    QVERIFY(workDir_->writeFile(settings::kFileName,
                                "[General]\nnickname=Stored One\nnickname_set=true\n"));
    SetNickname dialog;
    QCOMPARE(dialog.findChild<QLineEdit *>("nickname")->text(), QString("Stored One"));
}

QTEST_MAIN(SetNicknameTest)
#include "tst_setnickname.moc"
