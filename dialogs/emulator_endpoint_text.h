#pragma once

#include <optional>

#include <QString>

// The emulator dialog's fields as typed, and the endpoint text ("udp:...")
// they make. Pure, so the rules are tested without a window.
struct EndpointFields {
    QString port;
    QString address;  // empty: 127.0.0.1
    QString peer;     // ADDRESS:PORT or [V6ADDRESS]:PORT; empty: learnt
};

// An empty port gives an empty text (no endpoint). Otherwise the endpoint
// text, or nothing when the fields make no valid endpoint.
std::optional<QString> endpointTextFrom(const EndpointFields &fields);

// The fields that make a stored endpoint text; all empty for anything that
// is no valid endpoint.
EndpointFields endpointFieldsOf(const QString &text);
