#pragma once

#include <QMainWindow>

namespace Ui {
class MainWindow;
}

// The program's only window. The run loop behind Host and Connect runs
// inside the clicked slots and keeps the window alive by processing events.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    bool namesSwapped() const { return namesSwapped_; }
    // Replaces "Brindle" by "Veridan" in the title and the About action, once.
    void swapNames();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_hostButton_clicked();
    void on_connectButton_clicked();
    void on_actionAbout_Brindle_triggered();
    void on_actionKestrel_Discord_triggered();
    void on_actionSet_channel_triggered();
    void on_actionSet_Nickname_triggered();
    void on_actionKick_triggered();
    void on_ipAddress_returnPressed();
    void on_actionServer_list_triggered();

private:
    bool namesSwapped_ = false;
    Ui::MainWindow *ui;
};
