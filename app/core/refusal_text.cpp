/*
 * Builds one status line listing refused frames per reason, skipping any reason without a name or
 * without a count. The port reason also lists the most refused ports. Names are marked with
 * QT_TRANSLATE_NOOP so they are collected for translation, but they are translated only when the
 * line is built, under the same "MainWindow" context.
 */
#include "app/core/refusal_text.h"

#include <QCoreApplication>
#include <QStringList>

namespace brindle {

namespace {

// Maps a refusal reason index to its untranslated name; an index with no case gives null, which
// the caller skips.
const char *reasonName(size_t reason) {
    switch (reason) {
        case BRINDLE_REFUSE_NOT_IPV4:
            return QT_TRANSLATE_NOOP("MainWindow", "not IPv4");
        case BRINDLE_REFUSE_IP_HEADER:
            return QT_TRANSLATE_NOOP("MainWindow", "bad IPv4 header");
        case BRINDLE_REFUSE_FRAGMENT:
            return QT_TRANSLATE_NOOP("MainWindow", "fragment");
        case BRINDLE_REFUSE_NOT_UDP:
            return QT_TRANSLATE_NOOP("MainWindow", "not UDP");
        case BRINDLE_REFUSE_ADDRESS:
            return QT_TRANSLATE_NOOP("MainWindow", "not system-link addresses");
        case BRINDLE_REFUSE_PORT:
            return QT_TRANSLATE_NOOP("MainWindow", "port");
        case BRINDLE_REFUSE_SOURCE_MAC:
            return QT_TRANSLATE_NOOP("MainWindow", "bad source address");
        case BRINDLE_REFUSE_MULTICAST:
            return QT_TRANSLATE_NOOP("MainWindow", "multicast");
        case BRINDLE_REFUSE_TOO_LARGE:
            return QT_TRANSLATE_NOOP("MainWindow", "too large");
        case BRINDLE_REFUSE_LAN_SOURCE:
            return QT_TRANSLATE_NOOP("MainWindow", "address of this LAN");
        case BRINDLE_REFUSE_UNKNOWN_DESTINATION:
            return QT_TRANSLATE_NOOP("MainWindow", "unknown console");
        default:
            return nullptr;
    }
}

}  // namespace

QString refusedFramesText(const InjectRefusals &refusals) {
    // With nothing refused the result is an empty string, not a line with an empty list.
    if (refusals.total() == 0)
        return QString();
    QStringList parts;
    for (size_t reason = 0; reason < refusals.byReason.size(); ++reason) {
        const char *name = reasonName(reason);
        if (name == nullptr || refusals.byReason[reason] == 0)
            continue;
        QString part = QCoreApplication::translate("MainWindow", name) + QLatin1Char(' ') +
                       QString::number(refusals.byReason[reason]);
        // Only the port reason carries a breakdown: a count of 12 with ports 3075 and 80 becomes
        // "port 12 (3075: 10, 80: 2)".
        if (reason == BRINDLE_REFUSE_PORT) {
            QStringList ports;
            for (const InjectRefusals::PortCount &port : refusals.topPorts())
                ports << QStringLiteral("%1: %2").arg(port.port).arg(port.count);
            part += QStringLiteral(" (") + ports.join(QStringLiteral(", ")) + QLatin1Char(')');
        }
        parts << part;
    }
    return QCoreApplication::translate("MainWindow", "Refused frames from peers: %1")
        .arg(parts.join(QStringLiteral(", ")));
}

}  // namespace brindle
