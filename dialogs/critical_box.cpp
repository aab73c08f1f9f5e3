/*
 * Adds 26 blanks after every message-box title and shows the program's parentless, modal critical
 * boxes with that padded title.
 */
#include "dialogs/critical_box.h"

#include <QMessageBox>

namespace {
constexpr int kTitlePaddingBlanks = 26;
}  // namespace

QString paddedBoxTitle(const QString &title) {
    return title + QString(kTitlePaddingBlanks, QLatin1Char(' '));
}

void showCriticalBox(const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Critical, paddedBoxTitle(title), text);
    box.exec();
}
