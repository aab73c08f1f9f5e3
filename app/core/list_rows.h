#pragma once

// The texts and colours of the console and peer lists, without any widget,
// so that the window and the headless relay show the same rows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

#include "common/net/socket_address.h"
#include "tunnel/link_quality.h"
#include "tunnel/mac_address.h"

namespace brindle {

class Tunnel;

// A text colour; the lists always draw it opaque.
struct RowColour {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;

    friend bool operator==(const RowColour &a, const RowColour &b) {
        return a.red == b.red && a.green == b.green && a.blue == b.blue;
    }
};

// One row of the remote list. Console rows carry the index of their peer, so
// selecting any row of a client identifies that client.
struct RemoteRow {
    QString text;
    unsigned peerIndex = 0;
    RowColour colour;
    // The peer's link figures (linkFiguresText), on every row of the peer.
    QString figures;
    // The round trip is above kConsoleLimitMs.
    bool overConsoleLimit = false;
    // The peer's session is secured; shown without touching the text.
    bool secured = false;
};

// The round trip above which some consoles refuse a system-link game.
constexpr int32_t kConsoleLimitMs = 30;

// "%02X:%02X:%02X:%02X:%02X:%02X".
QString formatMac(const MacAddress &mac);
// host:port for IPv4 and IPv4-mapped addresses, [host]:port for other IPv6
// ones; both parts are numeric and empty when they cannot be converted.
QString peerAddressText(const SocketAddress &address);
// "-" while unmeasured (-1), "<1" for 0, else the milliseconds.
QString pingText(int32_t latencyMs);
// Blue up to 30 ms, dark green up to 60, then shading from yellow-green to
// red; black while unmeasured.
RowColour pingColour(int32_t latencyMs);

// The peer's own row. A known nickname stands in for the address, marked "@"
// for a client's host (peer 0 of a connecting run) and "~" otherwise.
// nickname is zero-terminated Latin-1.
QString peerRowText(const char *nickname, const SocketAddress &address, int32_t latencyMs,
                    size_t consoleCount, size_t peerIndex, bool connectMode);

// "RTT 20 ms, jitter 1.5 ms, 0% of pings unanswered in the last minute", or
// that no ping was answered yet. A client times the host's "ping" against
// its "cool" and says so.
QString linkFiguresText(const LinkQuality &quality, bool connectMode);

QStringList localRows(const Tunnel &tunnel);
// Every peer in table order, each followed by its indented console rows.
std::vector<RemoteRow> remoteRows(const Tunnel &tunnel, bool connectMode);

}  // namespace brindle
