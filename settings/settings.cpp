/*
 * Reads and writes each setting through a fresh QSettings on the given INI path, so nothing is
 * held between calls; QSettings writes out when it is destroyed, and the functions that call
 * sync() flush before returning. Writes through write() and most multi-key stores first pass
 * keepOwnerOnly(), which creates a missing file and strips every permission but the owner's read
 * and write. Values that may contain commas are read back as lists and joined, and the key files
 * are named beside the settings file.
 */
#include "settings/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace settings {

namespace {

// The file holds the channel ownership code: only its owner may read it. It
// is created owner-only before anything is written to it, and an existing
// one is tightened before the next write; the writer keeps the file's mode.
void keepOwnerOnly(const File &file) {
    QFile store(file.path);
    // Creating it empty first means QSettings later writes into a file whose mode is already set
    // here.
    if (!store.exists()) {
        if (!store.open(QIODevice::WriteOnly))
            return;
        store.close();
    }
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadUser | QFileDevice::WriteUser;
    // Only a mode with extra bits is changed: 0644 becomes 0600, and 0600 is left as it is.
    if ((store.permissions() & ~ownerOnly) != 0)
        store.setPermissions(store.permissions() & ownerOnly);
}

// An absent key gives fallback, which by default is an invalid QVariant.
QVariant read(const File &file, const char *key, const QVariant &fallback = QVariant()) {
    QSettings store(file.path, QSettings::IniFormat);
    return store.value(key, fallback);
}

void write(const File &file, const char *key, const QVariant &value) {
    keepOwnerOnly(file);
    QSettings store(file.path, QSettings::IniFormat);
    store.setValue(key, value);
}

}  // namespace

QString lastNic(const File &file) {
    // An emulator endpoint's ",peer=" written by hand, unquoted, reads as a
    // list.
    return read(file, kLastNic).toStringList().join(QLatin1Char(','));
}

void storeLastNic(const QString &nic, const File &file) {
    keepOwnerOnly(file);
    QSettings store(file.path, QSettings::IniFormat);
    store.setValue(kLastNic, nic);
    // Flushed here rather than at destruction, so the value is on disk before this returns.
    store.sync();
}

bool nicknameSet(const File &file) {
    return read(file, kNicknameSet).toBool();
}

void storeNicknameSet(bool set, const File &file) {
    write(file, kNicknameSet, set);
}

QString emulatorEndpoint(const File &file) {
    // ",peer=" makes an unquoted value read as a list; the text is whole.
    return read(file, kEmulatorEndpoint).toStringList().join(QLatin1Char(','));
}

void storeEmulatorEndpoint(const QString &endpoint, const File &file) {
    write(file, kEmulatorEndpoint, endpoint);
}

QString nickname(const File &file) {
    return read(file, kNickname).toString();
}

void storeNickname(const QString &nickname, const File &file) {
    write(file, kNickname, nickname);
}

QString channel(const File &file) {
    return read(file, kChannel).toString();
}

QString code(const File &file) {
    return read(file, kCode).toString();
}

void storeCode(const QString &code, const File &file) {
    keepOwnerOnly(file);
    QSettings store(file.path, QSettings::IniFormat);
    store.setValue(kCode, code);
    // Removed in the same access as the new code, so no reader sees the new code alongside a
    // pending one.
    store.remove(kPendingCode);
    store.sync();
}

QString pendingCode(const File &file) {
    return read(file, kPendingCode).toString();
}

void storePendingCode(const QString &code, const File &file) {
    QSettings store(file.path, QSettings::IniFormat);
    store.setValue(kPendingCode, code);
    store.sync();
}

void clearPendingCode(const File &file) {
    QSettings store(file.path, QSettings::IniFormat);
    store.remove(kPendingCode);
    store.sync();
}

// Channel, code and the pending code's removal reach the file in one sync.
void storeChannelAndCode(const QString &channel, const QString &code, const File &file) {
    keepOwnerOnly(file);
    QSettings store(file.path, QSettings::IniFormat);
    store.setValue(kChannel, channel);
    store.setValue(kCode, code);
    store.remove(kPendingCode);
    store.sync();
}

void removeChannel(const File &file) {
    keepOwnerOnly(file);
    QSettings store(file.path, QSettings::IniFormat);
    store.remove(kChannel);
}

QString masterHost(const File &file) {
    return read(file, kMasterHost, defaultMasterHost()).toString();
}

QString masterTcpPort(const File &file) {
    // The fallback is a string like the stored value, so an absent port reads as "5555".
    return read(file, kMasterTcpPort, QString::fromLatin1(kDefaultMasterPort)).toString();
}

QString masterUdpPort(const File &file) {
    return read(file, kMasterUdpPort, QString::fromLatin1(kDefaultMasterPort)).toString();
}

bool balancedPing(const File &file) {
    return read(file, kBalancedPing, false).toBool();
}

unsigned maxPing(const File &file) {
    // The default only covers an absent key; a stored value that is not a number reads as 0.
    return read(file, kMaxPing, kDefaultMaxPing).toUInt();
}

unsigned maxClients(const File &file) {
    // 0u keeps the fallback unsigned; an absent key means no maximum.
    return read(file, kMaxClients, 0u).toUInt();
}

bool portMapping(const File &file) {
    return read(file, kPortMapping, true).toBool();
}

QString injectPorts(const File &file) {
    // "3074,1000-1010" unquoted reads as a list; the text is whole.
    return read(file, kInjectPorts, QString::fromLatin1(kDefaultInjectPorts))
        .toStringList()
        .join(QLatin1Char(','));
}

bool channelHidden(const File &file) {
    return read(file, kChannelHidden, false).toBool();
}

void storeHostOptions(const HostOptions &options, const File &file) {
    keepOwnerOnly(file);
    // No sync(): the values reach the file when store is destroyed at the end of this function.
    QSettings store(file.path, QSettings::IniFormat);
    store.setValue(kMasterHost, options.masterHost);
    store.setValue(kMasterTcpPort, options.masterTcpPort);
    store.setValue(kMasterUdpPort, options.masterUdpPort);
    store.setValue(kBalancedPing, options.balancedPing);
    store.setValue(kChannelHidden, options.channelHidden);
    store.setValue(kMaxPing, options.maxPing);
    store.setValue(kPortMapping, options.portMapping);
}

QSize windowSize(const File &file) {
    return read(file, kWindowSize).toSize();
}

bool hasWindowPosition(const File &file) {
    // A stored QPoint reads back as a Point variant and an absent key as an invalid one, so a
    // stored (0,0) is told apart from no position.
    return read(file, kWindowPosition).type() == QVariant::Point;
}

QPoint windowPosition(const File &file) {
    return read(file, kWindowPosition).toPoint();
}

void storeWindowGeometry(const QSize &size, const QPoint &position, const File &file) {
    keepOwnerOnly(file);
    QSettings store(file.path, QSettings::IniFormat);
    store.setValue(kWindowSize, size);
    store.setValue(kWindowPosition, position);
}

QString detectedNic(const File &file) {
    return read(file, kDetectedNic).toString();
}

void storeDetectedNic(const QString &nic, const File &file) {
    keepOwnerOnly(file);
    QSettings store(file.path, QSettings::IniFormat);
    store.setValue(kDetectedNic, nic);
    store.sync();
}

QString defaultMasterHost() {
    // BRINDLE_DEFAULT_MASTER must expand to a string literal for QStringLiteral to take it.
    return QStringLiteral(BRINDLE_DEFAULT_MASTER);
}

namespace {

// In the settings file's folder; a file in the working directory keeps a bare
// name so that it too follows the working directory at each access.
QString besideFile(const File &file, const char *name) {
    const QString folder = QFileInfo(file.path).path();
    // QFileInfo gives "." for a bare name such as "settings.ini", which keeps the key file
    // relative too; "conf/settings.ini" gives "conf/secured_host.key".
    if (folder == QLatin1String("."))
        return QString::fromLatin1(name);
    return folder + QLatin1Char('/') + QString::fromLatin1(name);
}

}  // namespace

QString hostKeyFile(const File &file) {
    return besideFile(file, kHostKeyFile);
}

QString rememberedKeysFile(const File &file) {
    return besideFile(file, kRememberedKeysFile);
}

bool requireSecured(const File &file) {
    return read(file, kRequireSecured, false).toBool();
}

void storeRequireSecured(bool required, const File &file) {
    QSettings store(file.path, QSettings::IniFormat);
    store.setValue(kRequireSecured, required);
    store.sync();
}

}  // namespace settings
