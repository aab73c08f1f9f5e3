/*
 * Builds the texts and colours of the local and remote lists from a Tunnel's consoles and peers.
 * pingColour and pingText turn one latency into a colour and a label, and peerRowText and
 * linkFiguresText combine them with the nickname or address. remoteRows lays the peers out in
 * table order, each followed by its console rows, which repeat the peer's index, colour, figures
 * and flags.
 */
#include "app/core/list_rows.h"

#include <algorithm>

#include <sys/socket.h>

#include "app/core/outside_text.h"
#include "tunnel/tunnel.h"

namespace brindle {

namespace {

// The latency value a peer reports before any ping is answered.
constexpr int32_t kNotMeasured = -1;
constexpr int32_t kBlueUpToMs = 30;
constexpr int32_t kGreenUpToMs = 60;

}  // namespace

QString formatMac(const MacAddress &mac) {
    return QString::asprintf("%02X:%02X:%02X:%02X:%02X:%02X", mac.bytes[0], mac.bytes[1],
                             mac.bytes[2], mac.bytes[3], mac.bytes[4], mac.bytes[5]);
}

QString peerAddressText(const SocketAddress &address) {
    return QString::fromStdString(address.unmapped().endpointText());
}

QString pingText(int32_t latencyMs) {
    // Zero reads "<1", so a sub-millisecond link never shows as "0 ms".
    if (latencyMs == kNotMeasured)
        return QStringLiteral("-");
    if (latencyMs == 0)
        return QStringLiteral("<1");
    return QString::number(latencyMs);
}

RowColour pingColour(int32_t latencyMs) {
    if (latencyMs == kNotMeasured)
        return {0, 0, 0};
    if (latencyMs <= kBlueUpToMs)
        return {0, 0, 226};
    if (latencyMs <= kGreenUpToMs)
        return {0, 112, 0};
    // 64-bit, so that no latency can overflow the doubling.
    const int64_t latency = latencyMs;
    // Example: 100 ms gives red min(200,255)*8/9 = 177 and green 150*8/9 = 133; from 250 ms on the
    // colour stays (226, 0, 0).
    const int64_t red = std::min<int64_t>(2 * latency, 255) * 8 / 9;
    const int64_t green = std::max<int64_t>(250 - latency, 0) * 8 / 9;
    return {static_cast<uint8_t>(red), static_cast<uint8_t>(green), 0};
}

QString peerRowText(const char *nickname, const SocketAddress &address, int32_t latencyMs,
                    size_t consoleCount, size_t peerIndex, bool connectMode) {
    QString name;
    if (nickname != nullptr && nickname[0] != '\0') {
        // Only a host seen from a connecting run gets "@"; every other named peer gets "~".
        const QChar prefix = connectMode && peerIndex == 0 ? '@' : '~';
        name = prefix + printableLatin1(nickname);
    } else {
        name = peerAddressText(address);
    }
    // Example: nickname "rig", 0 ms and 2 consoles as the host of a connect run give "@rig (<1 ms)
    // (2)".
    return name + " (" + pingText(latencyMs) + " ms) (" + QString::number(consoleCount) + ')';
}

QString linkFiguresText(const LinkQuality &quality, bool connectMode) {
    const LinkQuality::Figures figures = quality.figures();
    // A negative last round trip means no ping has been answered yet.
    if (figures.lastRttMs < 0)
        return QStringLiteral("No ping answered yet");
    // Jitter is shown with one decimal and the loss share as a rounded percentage, so 0.125 shows
    // as 13%.
    QString text = QStringLiteral(
                       "RTT %1 ms, jitter %2 ms, %3% of pings unanswered in the last "
                       "minute")
                       .arg(figures.lastRttMs)
                       .arg(figures.jitterMs, 0, 'f', 1)
                       .arg(qRound(figures.lossShare * 100));
    if (figures.lastRttMs > kConsoleLimitMs)
        text += QStringLiteral("; above %1 ms some consoles refuse a system-link game")
                    .arg(kConsoleLimitMs);
    if (connectMode)
        text += QStringLiteral(" (as this client can time it)");
    return text;
}

QStringList localRows(const Tunnel &tunnel) {
    QStringList rows;
    rows.reserve(static_cast<int>(tunnel.localConsoles().size()));
    for (const MacAddress &mac : tunnel.localConsoles())
        rows << formatMac(mac);
    return rows;
}

std::vector<RemoteRow> remoteRows(const Tunnel &tunnel, bool connectMode) {
    std::vector<RemoteRow> rows;
    const std::vector<Peer> &peers = tunnel.peers();
    for (size_t i = 0; i < peers.size(); ++i) {
        const Peer &peer = peers[i];
        const RowColour colour = pingColour(peer.latencyMs());
        const unsigned index = static_cast<unsigned>(i);
        const QString figures = linkFiguresText(peer.linkQuality(), connectMode);
        // An unmeasured peer (-1) is never over the limit.
        const bool over = peer.latencyMs() > kConsoleLimitMs;
        rows.push_back({peerRowText(peer.nickname(), peer.address(), peer.latencyMs(),
                                    peer.consoles().size(), i, connectMode),
                        index, colour, figures, over, peer.secured()});
        // Console rows are indented by two spaces and copy every field of their peer's row except
        // the text.
        for (const MacAddress &mac : peer.consoles())
            rows.push_back({QStringLiteral("  ") + formatMac(mac), index, colour, figures, over,
                            peer.secured()});
    }
    return rows;
}

}  // namespace brindle
