#pragma once

#include <QDialog>

class MainWindow;

namespace Ui {
class AboutCorvel;
}

// The About box: version line and credits. It follows the main window's name
// swap, and can trigger it.
class AboutCorvel : public QDialog {
    Q_OBJECT

public:
    // mainWindow is not owned and may be null.
    AboutCorvel(QWidget *parent, MainWindow *mainWindow);
    ~AboutCorvel() override;

private slots:
    void on_actionVeridan_triggered();

private:
    Ui::AboutCorvel *ui;
    MainWindow *mainWindow_;
};
