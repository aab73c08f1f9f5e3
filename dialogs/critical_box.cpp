#include "dialogs/critical_box.h"

#include <QMessageBox>

namespace {
constexpr int kTitlePaddingBlanks = 26;
}  // namespace

void showCriticalBox(const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Critical, title + QString(kTitlePaddingBlanks, QLatin1Char(' ')),
                    text);
    box.exec();
}
