#include <QApplication>

#include "app/mainwindow.h"
#include "app/platform/socket_startup.h"
#include "dialogs/critical_box.h"

int main(int argc, char *argv[]) {
    QCoreApplication::setApplicationName("Brindle");
    QCoreApplication::setOrganizationName("Orvin");
    QCoreApplication::setOrganizationDomain("orvin.brindle.invalid");
    // Must be set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication application(argc, argv);

    if (!brindle::startSocketLibrary()) {
        showCriticalBox(QStringLiteral("WSA Startup Failed!"),
                        QStringLiteral("Something broke? What?"));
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
