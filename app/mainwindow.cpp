#include "app/mainwindow.h"

#include <QCloseEvent>

#include "ui_mainwindow.h"

namespace {
const char kVersionPlaceholder[] = "CORVEL_CURRENT_VERSION";
const char kVersionLine[] = "Brindle version 1.2.0 beta (build 28)";
}  // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow) {
    ui->setupUi(this);
    setWindowTitle(windowTitle().replace(kVersionPlaceholder, kVersionLine, Qt::CaseSensitive));
}

MainWindow::~MainWindow() { delete ui; }

void MainWindow::swapNames() {
    if (namesSwapped_)
        return;
    setWindowTitle(windowTitle().replace("Brindle", "Veridan", Qt::CaseSensitive));
    ui->actionAbout_Brindle->setText(
        ui->actionAbout_Brindle->text().replace("Brindle", "Veridan", Qt::CaseSensitive));
    namesSwapped_ = true;
}

void MainWindow::closeEvent(QCloseEvent *event) { event->accept(); }

void MainWindow::on_hostButton_clicked() {}
void MainWindow::on_connectButton_clicked() {}
void MainWindow::on_actionAbout_Brindle_triggered() {}
void MainWindow::on_actionKestrel_Discord_triggered() {}
void MainWindow::on_actionSet_channel_triggered() {}
void MainWindow::on_actionSet_Nickname_triggered() {}
void MainWindow::on_actionKick_triggered() {}
void MainWindow::on_ipAddress_returnPressed() {}
void MainWindow::on_actionServer_list_triggered() {}
