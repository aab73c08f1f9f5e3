#pragma once

// The settings file: one INI file "settings.ini" in the working directory.
// Every access opens it, does one thing and closes it again, so a value
// written anywhere is what the next reader sees; nothing is cached here.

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

constexpr char kDefaultMasterPort[] = "5555";
constexpr unsigned kDefaultMaxPing = 500;

// Interface user data remembered from the last run that saw local traffic.
QString lastNic();
// Writes and flushes at once.
void storeLastNic(const QString &nic);

bool nicknameSet();
void storeNicknameSet(bool set);
QString nickname();
void storeNickname(const QString &nickname);

QString channel();
QString code();

QString masterHost();
QString masterTcpPort();
QString masterUdpPort();

bool balancedPing();
// As stored: not limited to what the dialog can show.
unsigned maxPing();
bool channelHidden();
// The most clients a host takes at once; 0 (the default) for no maximum.
unsigned maxClients();

// The main window's size and position when it was last closed; an invalid
// size, or no position, when none is stored.
QSize windowSize();
bool hasWindowPosition();
QPoint windowPosition();
void storeWindowGeometry(const QSize &size, const QPoint &position);

// The device automatic detection last settled on (last_nic then says "*").
QString detectedNic();
void storeDetectedNic(const QString &nic);
// Beside the settings file, owner-only: a secured host's salt and password
// key, and the keys a client remembers for secured hosts. Passwords are
// never stored.
constexpr char kHostKeyFile[] = "secured_host.key";
constexpr char kRememberedKeysFile[] = "secured_hosts.keys";
QString hostKeyFile();
QString rememberedKeysFile();
// The window's emulator endpoint ("udp:..."), served beside the chosen
// device; empty for none.
QString emulatorEndpoint();
void storeEmulatorEndpoint(const QString &endpoint);

// The master server used when the file names none; set at build time.
QString defaultMasterHost();

}  // namespace settings
