/*
 * Loads the stored endpoint into the port, address and peer fields. On OK, endpointTextFrom
 * rebuilds the text from the fields. A valid text, empty included, is stored and the dialog
 * accepted. Otherwise the error label shows and the dialog stays open.
 */
#include "dialogs/emulatorsettings.h"

#include "dialogs/emulator_endpoint_text.h"
#include "dialogs/form_fit.h"
#include "settings/settings.h"
#include "ui_emulatorsettings.h"

EmulatorSettings::EmulatorSettings(QWidget *parent)
    : QDialog(parent), ui(new Ui::EmulatorSettings) {
    ui->setupUi(this);
    // A stored text that is not valid gives empty fields.
    const EndpointFields fields = endpointFieldsOf(settings::emulatorEndpoint());
    ui->port->setText(fields.port);
    ui->address->setText(fields.address);
    ui->peer->setText(fields.peer);
    ui->errorLabel->hide();
    // The placeholders are fitted before fitToContents, so the form grows with those fields.
    fitPlaceholder(ui->address);
    fitPlaceholder(ui->peer);
    fitToContents(this);
}

EmulatorSettings::~EmulatorSettings() {
    delete ui;
}

void EmulatorSettings::on_ok_clicked() {
    const std::optional<QString> text =
        endpointTextFrom({ui->port->text(), ui->address->text(), ui->peer->text()});
    if (!text) {
        ui->errorLabel->show();
        return;
    }
    settings::storeEmulatorEndpoint(*text);
    accept();
}

void EmulatorSettings::on_cancel_clicked() {
    reject();
}
