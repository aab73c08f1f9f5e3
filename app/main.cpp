#include <QApplication>
#include <QMessageBox>

#include "app/mainwindow.h"
#include "app/platform/socket_startup.h"

namespace {
// Every message-box title carries 26 trailing blanks.
const QString kTitlePadding(26, QLatin1Char(' '));
}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication::setApplicationName("Brindle");
    QCoreApplication::setOrganizationName("Orvin");
    QCoreApplication::setOrganizationDomain("orvin.brindle.invalid");
    // Must be set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication application(argc, argv);

    if (!brindle::startSocketLibrary()) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("WSA Startup Failed!") + kTitlePadding,
                        QStringLiteral("Something broke? What?"));
        box.exec();
        return 1;
    }

    int status;
    {
        MainWindow window;
        window.show();
        status = application.exec();
        // Sockets of any run are closed by now: the run loop ends before the
        // event loop can return.
        brindle::releaseSocketLibrary();
    }
    return status;
}
