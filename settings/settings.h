#pragma once

// The settings file: an INI file, by default "settings.ini" in the working
// directory. Every access opens it, does one thing and closes it again, so a
// value written anywhere is what the next reader sees; nothing is cached
// here. Each function takes the file it works on; the default is the
// window's.

#include <QPoint>
#include <QSize>
#include <QString>

namespace settings {

constexpr char kFileName[] = "settings.ini";

constexpr char kLastNic[] = "last_nic";
constexpr char kNicknameSet[] = "nickname_set";
constexpr char kNickname[] = "nickname";
constexpr char kChannel[] = "channel";
constexpr char kCode[] = "code";
// A code sent with a lease whose answer has not come yet (see storePendingCode).
constexpr char kPendingCode[] = "pending_code";
constexpr char kMasterHost[] = "ms_ip";
constexpr char kMasterTcpPort[] = "ms_port_tcp";
constexpr char kMasterUdpPort[] = "ms_port_udp";
constexpr char kBalancedPing[] = "balanced_ping";
constexpr char kMaxPing[] = "max_ping";
constexpr char kChannelHidden[] = "channel_hidden";
constexpr char kWindowSize[] = "window_size";
constexpr char kWindowPosition[] = "window_position";
constexpr char kDetectedNic[] = "detected_nic";
constexpr char kMaxClients[] = "max_clients";
constexpr char kEmulatorEndpoint[] = "emulator_endpoint";
constexpr char kPortMapping[] = "port_mapping";
constexpr char kRequireSecured[] = "require_secured";
constexpr char kInjectPorts[] = "inject_ports";

constexpr char kDefaultMasterPort[] = "5555";
// The system-link port, what consoles and emulators use.
constexpr char kDefaultInjectPorts[] = "3074";
constexpr unsigned kDefaultMaxPing = 500;

// Where a settings file lives; a relative path is taken from the working
// directory at each access.
struct File {
    QString path = QString::fromLatin1(kFileName);
};

// Interface user data remembered from the last run that saw local traffic.
QString lastNic(const File &file = File());
// Writes and flushes at once.
void storeLastNic(const QString &nic, const File &file = File());

bool nicknameSet(const File &file = File());
void storeNicknameSet(bool set, const File &file = File());
QString nickname(const File &file = File());
void storeNickname(const QString &nickname, const File &file = File());

QString channel(const File &file = File());
QString code(const File &file = File());
// Writes and flushes at once; a pending code goes.
void storeCode(const QString &code, const File &file = File());
// Both together, flushed at once: a channel is only ever stored with its code.
// A pending code goes.
void storeChannelAndCode(const QString &channel, const QString &code, const File &file = File());
// A fresh code is kept here, flushed, before the lease that carries it goes
// out, so that a lease the master server granted is never lost to an answer
// that did not arrive (Stop, a closed dialog); it becomes the code when a
// lease with it is answered. Empty when none is pending.
QString pendingCode(const File &file = File());
void storePendingCode(const QString &code, const File &file = File());
// A lease answered "taken" was not granted: its code is nobody's.
void clearPendingCode(const File &file = File());
// The code stays.
void removeChannel(const File &file = File());

QString masterHost(const File &file = File());
QString masterTcpPort(const File &file = File());
QString masterUdpPort(const File &file = File());

bool balancedPing(const File &file = File());
// As stored: not limited to what the dialog can show.
unsigned maxPing(const File &file = File());
bool channelHidden(const File &file = File());
// The most clients a host takes at once; 0 (the default) for no maximum.
unsigned maxClients(const File &file = File());
// Hosting asks the home router to forward the UDP port; on by default.
bool portMapping(const File &file = File());
// The UDP ports frames from peers may use to reach the LAN, ports or ranges
// ("3074,1000-1010"), as stored.
QString injectPorts(const File &file = File());

// The host settings dialog's values besides the channel, written in this
// order through one access.
struct HostOptions {
    QString masterHost, masterTcpPort, masterUdpPort;
    bool balancedPing = false;
    bool channelHidden = false;
    unsigned maxPing = kDefaultMaxPing;
    bool portMapping = true;
};
void storeHostOptions(const HostOptions &options, const File &file = File());

// The main window's size and position when it was last closed; an invalid
// size, or no position, when none is stored.
QSize windowSize(const File &file = File());
bool hasWindowPosition(const File &file = File());
QPoint windowPosition(const File &file = File());
void storeWindowGeometry(const QSize &size, const QPoint &position, const File &file = File());

// The device automatic detection last settled on (last_nic then says "*").
QString detectedNic(const File &file = File());
// Writes and flushes at once.
void storeDetectedNic(const QString &nic, const File &file = File());

// Beside the settings file, owner-only: a secured host's salt and password
// key, and the keys a client remembers for secured hosts. Passwords are
// never stored.
constexpr char kHostKeyFile[] = "secured_host.key";
constexpr char kRememberedKeysFile[] = "secured_hosts.keys";
QString hostKeyFile(const File &file = File());
QString rememberedKeysFile(const File &file = File());
// A client refuses hosts that do not secure their sessions.
bool requireSecured(const File &file = File());
void storeRequireSecured(bool required, const File &file = File());
// The window's emulator endpoint ("udp:..."), served beside the chosen
// device; empty for none.
QString emulatorEndpoint(const File &file = File());
void storeEmulatorEndpoint(const QString &endpoint, const File &file = File());

// The master server used when the file names none; set at build time.
QString defaultMasterHost();

}  // namespace settings
