/*
 * Wraps the generated password form; the field is emptied both when takePassword copies its text
 * out and when the dialog is destroyed.
 */
#include "dialogs/passwordprompt.h"

#include "ui_passwordprompt.h"

PasswordPrompt::PasswordPrompt(QWidget *parent) : QDialog(parent), ui(new Ui::PasswordPrompt) {
    ui->setupUi(this);
}

PasswordPrompt::~PasswordPrompt() {
    ui->password->clear();
    delete ui;
}

std::string PasswordPrompt::takePassword() {
    const QByteArray bytes = ui->password->text().toUtf8();
    ui->password->clear();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool PasswordPrompt::remember() const {
    return ui->rememberPassword->isChecked();
}
