// The window's part in secured sessions beside the run: whether open hosts
// are refused, forgetting a host's remembered key, and the session's state
// on spareLabel.

#include <QLabel>

#include "app/core/field_check.h"
#include "app/core/status_texts.h"
#include "app/mainwindow.h"
#include "settings/settings.h"
#include "tunnel/password_key.h"
#include "tunnel/tunnel.h"
#include "ui_mainwindow.h"

void MainWindow::on_actionRequire_secured_toggled(bool required) {
    if (required != settings::requireSecured())
        settings::storeRequireSecured(required);
}

void MainWindow::on_actionForget_key_triggered() {
    // The key of the host the fields name, as a connect run would join it.
    const brindle::FieldCheck check =
        brindle::checkFields(true, ui->ipAddress->text(), ui->port->text());
    const std::string target =
        check.failure ? std::string()
                      : brindle::secure::keyTarget(check.address.toStdString(), check.port);
    if (target.empty()) {
        setLabelText(statusLabel, tr("Type the host whose key is to be forgotten."));
        return;
    }
    const QString shown = QString::fromStdString(target);
    if (brindle::secure::forgetKey(settings::rememberedKeysFile().toStdString(), target))
        setLabelText(statusLabel, tr("Forgot the key for %1.").arg(shown));
    else
        setLabelText(statusLabel, tr("No key remembered for %1.").arg(shown));
}

void MainWindow::showSessionSecurity(const brindle::Tunnel &tunnel) {
    // A host is secured when it has a key; a client when its host's
    // session is sealed.
    const bool secured = runLoop_.connectMode()
                             ? !tunnel.peers().empty() && tunnel.peers().front().secured()
                             : tunnel.secureCounters() != nullptr;
    setLabelText(spareLabel,
                 secured ? brindle::status::sessionSecured() : brindle::status::sessionOpen());
}
