#pragma once

#include <QDialog>

namespace Ui {
class HostSettings;
}

// Edits the host options and the master server address. Save claims the
// channel with the master server before storing it; everything shown comes
// from the settings file and everything saved goes back there.
class HostSettings : public QDialog {
    Q_OBJECT

public:
    explicit HostSettings(QWidget *parent = nullptr);
    ~HostSettings() override;

private slots:
    void on_saveButton_clicked();

private:
    void loadSettings();

    Ui::HostSettings *ui;
};
