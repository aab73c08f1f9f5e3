#include "dialogs/hostsettings.h"

#include <algorithm>

#include "app/settings.h"
#include "dialogs/critical_box.h"
#include "dialogs/form_fit.h"
#include "master/host_settings_save.h"
#include "ui_hostsettings.h"

namespace {
const char kDefaultHostPlaceholder[] = "DEFAULT_MASTER_HOST";
}  // namespace

using brindle::HostSettingsForm;
using brindle::HostSettingsSaveResult;

HostSettings::HostSettings(QWidget *parent) : QDialog(parent), ui(new Ui::HostSettings) {
    ui->setupUi(this);
    ui->masterServer->setToolTip(ui->masterServer->toolTip().replace(
        QLatin1String(kDefaultHostPlaceholder), settings::defaultMasterHost().toHtmlEscaped()));
    loadSettings();
    fitPlaceholder(ui->channelName);
    fitToContents(this);
}

HostSettings::~HostSettings() { delete ui; }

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

    switch (brindle::saveHostSettings(form)) {
    case HostSettingsSaveResult::Saved:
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
