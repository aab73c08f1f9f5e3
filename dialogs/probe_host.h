#pragma once

#include <functional>

#include <sys/socket.h>

// Results of probeHost besides the measured milliseconds.
constexpr int kProbeNoAnswer = -256;
constexpr int kProbeFailed = -255;

// Sends one "PING" to address and waits for a "PONG": before each short wait
// pump (if set) runs, so a caller can keep its window alive. Gives the round
// trip in milliseconds, kProbeNoAnswer when nothing came in time, kProbeFailed
// when the socket could not be opened or the PING not sent.
int probeHost(const sockaddr *address, socklen_t length, const std::function<void()> &pump);
