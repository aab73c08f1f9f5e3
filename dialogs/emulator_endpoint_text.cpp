/*
 * Converts between the emulator dialog's three fields and the endpoint text. Every text is checked
 * with parseEndpointSpec. endpointTextFrom joins the prefix, an optional address, the port and an
 * optional ",peer=" part. endpointFieldsOf splits a valid text back apart, first at the peer
 * marker and then at the last colon.
 */
#include "dialogs/emulator_endpoint_text.h"

#include "tunnel/endpoint_spec.h"

namespace {

const QLatin1String kPrefix(brindle::kEndpointPrefix);
const QLatin1String kPeer(",peer=");

bool isValid(const QString &text) {
    return brindle::parseEndpointSpec(text.toLatin1().constData()).has_value();
}

}  // namespace

std::optional<QString> endpointTextFrom(const EndpointFields &fields) {
    const QString port = fields.port.trimmed();
    QString address = fields.address.trimmed();
    const QString peer = fields.peer.trimmed();
    // An empty port gives an empty text rather than nullopt, because it means no endpoint.
    if (port.isEmpty())
        return QString();
    // The brackets are stripped here, so "[::1]" and "::1" make the same text.
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    QString text = kPrefix;
    if (address.contains(QLatin1Char(':')))
        text += QLatin1Char('[') + address + QLatin1String("]:");
    else if (!address.isEmpty())
        text += address + QLatin1Char(':');
    text += port;
    if (!peer.isEmpty())
        text += kPeer + peer;
    // Latin-1 is what the engine reads; anything else is no address.
    if (text.toLatin1() != text.toUtf8() || !isValid(text))
        return std::nullopt;
    return text;
}

EndpointFields endpointFieldsOf(const QString &text) {
    EndpointFields fields;
    if (!isValid(text))
        return fields;
    QString bind = text.mid(kPrefix.size());
    // The peer is cut off first, because it carries colons of its own.
    const int peerAt = bind.indexOf(kPeer);
    if (peerAt >= 0) {
        fields.peer = bind.mid(peerAt + kPeer.size());
        bind.truncate(peerAt);
    }
    // The last colon is used, so the colons of a bracketed IPv6 address stay in the address.
    const int colon = bind.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        fields.port = bind;
        return fields;
    }
    fields.port = bind.mid(colon + 1);
    fields.address = bind.left(colon);
    if (fields.address.startsWith(QLatin1Char('[')))
        fields.address = fields.address.mid(1, fields.address.size() - 2);
    return fields;
}
