#pragma once

#include <chrono>

#include "tunnel/socket_address.h"

namespace brindle::relay {

// Results of probeRoundTrip besides the measured milliseconds.
constexpr int kProbeNoAnswer = -256;
constexpr int kProbeFailed = -255;
// A terminal waits for nothing else, so a far host still gets its figure.
constexpr std::chrono::milliseconds kProbeWait{1000};

// Sends one "PING" to a host and waits up to wait for its "PONG". Gives the
// round trip in milliseconds, kProbeNoAnswer without an answer in time,
// kProbeFailed when no socket could be opened or the PING not sent.
int probeRoundTrip(const SocketAddress &host, std::chrono::milliseconds wait = kProbeWait);

}  // namespace brindle::relay
