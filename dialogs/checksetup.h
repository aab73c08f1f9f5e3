#pragma once

#include <QDialog>

#include "doctor/doctor.h"

class DoctorRunner;

namespace Ui {
class CheckSetup;
}

// "Check setup...": runs the setup checks while the window stays live and
// shows one row per check with its icon, what it found and what to do.
class CheckSetup : public QDialog {
    Q_OBJECT

public:
    // The checks start as soon as the dialog is built.
    CheckSetup(QWidget *parent, brindle::doctor::DoctorConfig config);
    ~CheckSetup() override;

    // The master server from the settings file, the port to check, and this
    // program named in the capture remedy.
    static brindle::doctor::DoctorConfig configFromSettings(uint16_t port);

private slots:
    void on_copyReportButton_clicked();
    void on_closeButton_clicked();

private:
    void showLines();
    void showFinished();

    Ui::CheckSetup *ui;
    DoctorRunner *runner_;
    size_t shownLines_ = 0;
};
