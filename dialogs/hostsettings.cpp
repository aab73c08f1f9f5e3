/*
 * Shows and saves the host options. loadSettings fills the form from the settings file and the
 * host key file. Save first applies the password, then starts a HostSettingsSave whose
 * master-server exchange runs in saveRunner_ while the window stays live. showSaveResult
 * re-enables Save, then closes the dialog or reports the outcome in a critical box. save_ holds
 * the save in progress and is emptied once its result is read.
 */
#include "dialogs/hostsettings.h"

#include <algorithm>

#include <QFile>

#include "dialogs/critical_box.h"
#include "dialogs/form_fit.h"
#include "dialogs/host_settings_save.h"
#include "settings/settings.h"
#include "tunnel/password_key.h"
#include "ui_hostsettings.h"

namespace {
const char kDefaultHostPlaceholder[] = "DEFAULT_MASTER_HOST";
}  // namespace

using brindle::HostSettingsForm;
using brindle::HostSettingsSaveResult;

HostSettings::HostSettings(QWidget *parent) : QDialog(parent), ui(new Ui::HostSettings) {
    ui->setupUi(this);
    // The default host is HTML-escaped, so the tooltip shows it literally.
    ui->masterServer->setToolTip(ui->masterServer->toolTip().replace(
        QLatin1String(kDefaultHostPlaceholder), settings::defaultMasterHost().toHtmlEscaped()));
    loadSettings();
    // Typing a password means the session is to be secured.
    connect(ui->password, &QLineEdit::textEdited, this, [this](const QString &text) {
        // Typing checks the box, but clearing the field never unchecks it: the || keeps an earlier
        // check.
        ui->requirePassword->setChecked(!text.isEmpty() || ui->requirePassword->isChecked());
    });
    fitPlaceholder(ui->channelName);
    fitToContents(this);
    // Only the finished signal is handled, and the save's result is read there.
    connect(&saveRunner_, &QtTaskRunner::finished, this, &HostSettings::showSaveResult);
}

HostSettings::~HostSettings() {
    // A request still out is dropped; what it was to store is stored only
    // on its answer (a lease's code is kept as pending meanwhile).
    saveRunner_.stop();
    delete ui;
}

void HostSettings::loadSettings() {
    ui->channelName->setText(settings::channel());
    ui->masterServer->setText(settings::masterHost());
    ui->masterServer_tcp->setText(settings::masterTcpPort());
    ui->masterServer_udp->setText(settings::masterUdpPort());
    ui->balancePing->setChecked(settings::balancedPing());
    // Clamp before narrowing: a hand-edited value above INT_MAX must not wrap
    // into the spin box's range as a negative number.
    const unsigned limit = static_cast<unsigned>(ui->maxPing->maximum());
    ui->maxPing->setValue(static_cast<int>(std::min(settings::maxPing(), limit)));
    ui->hideServer->setChecked(settings::channelHidden());
    ui->portMapping->setChecked(settings::portMapping());
    // The password is never shown: only whether there is one.
    const bool secured =
        brindle::secure::readHostKey(settings::hostKeyFile().toStdString()).has_value();
    ui->requirePassword->setChecked(secured);
    ui->password->setPlaceholderText(secured ? tr("Unchanged") : QString());
}

bool HostSettings::savePassword() {
    const std::string keyFile = settings::hostKeyFile().toStdString();
    // When unchecked, the typed text is discarded and any key file is removed. A file that is
    // already missing counts as success.
    if (!ui->requirePassword->isChecked()) {
        ui->password->clear();
        if (QFile::exists(settings::hostKeyFile()) && !QFile::remove(settings::hostKeyFile())) {
            showCriticalBox(tr("Error!"), tr("The password could not be removed."));
            return false;
        }
        return true;
    }
    // The field is cleared right after it is read, so the password does not stay in the widget.
    QByteArray typed = ui->password->text().toUtf8();
    ui->password->clear();
    const std::optional<brindle::secure::HostKey> existing = brindle::secure::readHostKey(keyFile);
    // An empty field keeps the existing key. With no key yet, a password is required and nothing
    // is saved.
    if (typed.isEmpty()) {
        if (existing)
            return true;
        showCriticalBox(tr("Password needed"), tr("Type the password that clients must give."));
        return false;
    }
    std::string password(typed.constData(), static_cast<size_t>(typed.size()));
    // The typed bytes are overwritten once copied, and the copy is wiped once the key is made.
    typed.fill('\0');
    const std::optional<brindle::secure::HostKey> made =
        brindle::secure::makeHostKey(password, existing);
    brindle::secure::wipe(password);
    // A key that cannot be made and one that cannot be written give the same message, and the
    // dialog stays open.
    if (!made || !brindle::secure::writeHostKey(keyFile, *made)) {
        showCriticalBox(tr("Error!"), tr("The password could not be stored."));
        return false;
    }
    // A key now exists, so the empty field stands for it from here on.
    ui->password->setPlaceholderText(tr("Unchanged"));
    return true;
}

void HostSettings::on_saveButton_clicked() {
    HostSettingsForm form;
    form.channel = ui->channelName->text();
    form.masterHost = ui->masterServer->text();
    form.masterTcpPort = ui->masterServer_tcp->text();
    form.masterUdpPort = ui->masterServer_udp->text();
    form.balancePing = ui->balancePing->isChecked();
    form.hideServer = ui->hideServer->isChecked();
    form.maxPing = static_cast<unsigned>(ui->maxPing->value());
    form.portMapping = ui->portMapping->isChecked();
    // The password is handled first, so a failure there stops the save before any other setting is
    // stored.
    if (!savePassword())
        return;

    save_ = std::make_unique<brindle::HostSettingsSave>();
    save_->start(form, brindle::steadyClock().now());
    // One request at a time: Save waits for the answer.
    ui->saveButton->setEnabled(false);
    saveRunner_.run(save_.get());
}

void HostSettings::showSaveResult() {
    ui->saveButton->setEnabled(true);
    // Nothing is shown when no save is pending.
    if (!save_)
        return;
    const HostSettingsSaveResult result = save_->result();
    // save_ is released before any box opens, and a new Save can start at once.
    save_.reset();
    switch (result) {
        case HostSettingsSaveResult::Saved:
            // Only Saved closes the dialog. Every other result leaves the entries in place for
            // another try.
            close();
            break;
        case HostSettingsSaveResult::InvalidChannel:
            showCriticalBox(tr("Invalid channel name"), tr("Channel names must start with a #."));
            break;
        case HostSettingsSaveResult::ChannelTaken:
            showCriticalBox(tr("Channel taken"), tr("Someone has already claimed that channel."));
            break;
        case HostSettingsSaveResult::MasterUnreachable:
            showCriticalBox(tr("Failed to connect"), tr("The server could not be reached."));
            break;
        case HostSettingsSaveResult::ReplyTooLong:
            showCriticalBox(tr("Error!"), tr("Bad things happened."));
            break;
    }
}
