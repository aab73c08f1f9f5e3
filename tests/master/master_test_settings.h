#pragma once

// Points the settings file of a temporary working directory at a scripted
// master server, and reads the file back for the checks.

#include <QSettings>
#include <QString>
#include <QVariant>

#include "settings/settings.h"
#include "support/scripted_server.h"

namespace support {

inline void pointAt(const QString &host, const QString &port) {
    QSettings file(settings::kFileName, QSettings::IniFormat);
    file.setValue(settings::kMasterHost, host);
    file.setValue(settings::kMasterTcpPort, port);
}

inline void pointAt(const ScriptedServer &server) {
    pointAt(QString::fromLatin1(server.host()), QString::fromStdString(server.portText()));
}

inline void storeText(const char *key, const QString &value) {
    QSettings file(settings::kFileName, QSettings::IniFormat);
    file.setValue(key, value);
}

// A port on which nothing listens.
inline std::string closedPort() {
    ScriptedServer server({});
    return server.portText();
}

}  // namespace support
