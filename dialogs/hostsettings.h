#pragma once

#include <memory>

#include <QDialog>

#include "dialogs/host_settings_save.h"
#include "dialogs/qt_task_runner.h"

namespace Ui {
class HostSettings;
}

// Edits the host options and the master server address. Save claims the
// channel with the master server before storing it, from the event loop, so
// the dialog stays responsive meanwhile; Save is disabled until the answer
// comes. Everything shown comes from the settings file and everything saved
// goes back there.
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
    // The master server has answered the save (or failed to).
    void showSaveResult();

    std::unique_ptr<brindle::HostSettingsSave> save_;
    QtTaskRunner saveRunner_;

    Ui::HostSettings *ui;
};
