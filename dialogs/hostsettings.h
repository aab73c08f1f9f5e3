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
    // Writes or removes the host's key file as the password fields say;
    // false, after telling the user why, when nothing could be saved.
    bool savePassword();

    Ui::HostSettings *ui;
};
