#include "dialogs/setnickname.h"

#include "dialogs/form_fit.h"
#include "settings/settings.h"
#include "ui_setnickname.h"

SetNickname::SetNickname(QWidget *parent) : QDialog(parent), ui(new Ui::SetNickname) {
    ui->setupUi(this);
    ui->nickname->setText(settings::nickname());
    fitToContents(this);
}

SetNickname::~SetNickname() {
    delete ui;
}

void SetNickname::on_ok_clicked() {
    // Stored as typed: blanks are the user's choice, and an empty name simply
    // is never sent.
    settings::storeNickname(ui->nickname->text());
    settings::storeNicknameSet(true);
    close();
}
