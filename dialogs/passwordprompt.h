#pragma once

#include <string>

#include <QDialog>

namespace Ui {
class PasswordPrompt;
}

// Asks for the password of a secured host while a connect run waits for
// it. The password leaves only through takePassword, which empties the
// field; nothing here stores it.
class PasswordPrompt : public QDialog {
    Q_OBJECT

public:
    explicit PasswordPrompt(QWidget *parent = nullptr);
    ~PasswordPrompt() override;

    // The typed password as UTF-8; the field is cleared.
    std::string takePassword();
    bool remember() const;

private:
    Ui::PasswordPrompt *ui;
};
