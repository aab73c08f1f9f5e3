#pragma once

#include <QDialog>

namespace Ui {
class SetNickname;
}

// Asks for the nickname sent to peers; confirming once, even empty, marks
// the first-start question as answered.
class SetNickname : public QDialog {
    Q_OBJECT

public:
    explicit SetNickname(QWidget *parent = nullptr);
    ~SetNickname() override;

private slots:
    void on_ok_clicked();

private:
    Ui::SetNickname *ui;
};
