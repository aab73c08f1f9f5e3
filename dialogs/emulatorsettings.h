#pragma once

#include <QDialog>

namespace Ui {
class EmulatorSettings;
}

// Asks for the emulator endpoint the window serves beside its network
// interface: the port, and optionally the address to listen on and the
// emulator's own address. OK stores it (an empty port removes it); fields
// that make no endpoint say so and store nothing.
class EmulatorSettings : public QDialog {
    Q_OBJECT

public:
    explicit EmulatorSettings(QWidget *parent = nullptr);
    ~EmulatorSettings() override;

private slots:
    void on_ok_clicked();
    void on_cancel_clicked();

private:
    Ui::EmulatorSettings *ui;
};
