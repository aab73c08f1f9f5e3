#pragma once

// The master server's TCP requests, each on its own short connection to the
// server named in the settings file (read anew at every call). They block
// until the exchange ends or a time-out runs out, and answer with the
// MasterResult codes: 0, 1 (verify only), 2 (lease and verify), 4, 5.

#include <chrono>
#include <cstddef>
#include <vector>

#include <QByteArray>

#include "master/master_wire.h"

namespace brindle {

// Where the TCP requests go: a host name or address and a port, both as the
// texts the resolver takes. The plain functions below use the one that the
// settings file names at the moment of each call; the ...At forms serve a
// caller that overrides it for one run.
struct MasterEndpoint {
    QByteArray host;
    QByteArray tcpPort;
};

MasterEndpoint masterEndpointFromSettings();

// Sends request (length bytes) and reads one reply line into reply: on 0 the
// line is there without line end or terminator, its length in replyLength
// when that is not null.
int masterRequest(const char *request, size_t length, char *reply, size_t capacity,
                  size_t *replyLength = nullptr,
                  std::chrono::milliseconds timeout = kMasterTimeout);

int masterRequestAt(const MasterEndpoint &master, const char *request, size_t length, char *reply,
                    size_t capacity, size_t *replyLength = nullptr,
                    std::chrono::milliseconds timeout = kMasterTimeout);

// channel and code are zero-terminated Latin-1 texts. A request line that
// would not fit its buffer is refused with 4 before any connection.
int leaseChannel(const char *channel, const char *code,
                 std::chrono::milliseconds timeout = kMasterTimeout);
int verifyChannel(const char *channel, const char *code,
                  std::chrono::milliseconds timeout = kMasterTimeout);
int leaseChannelAt(const MasterEndpoint &master, const char *channel, const char *code,
                   std::chrono::milliseconds timeout = kMasterTimeout);
int verifyChannelAt(const MasterEndpoint &master, const char *channel, const char *code,
                    std::chrono::milliseconds timeout = kMasterTimeout);

// The reply is not terminated: zero the buffer and pass one less than its size.
int getPublicIp(char *buffer, size_t capacity,
                std::chrono::milliseconds timeout = kMasterTimeout);
int getPublicIpAt(const MasterEndpoint &master, char *buffer, size_t capacity,
                  std::chrono::milliseconds timeout = kMasterTimeout);

// entries is passed in empty; channels are appended in reply order.
int listChannels(std::vector<ChannelListEntry> &entries,
                 std::chrono::milliseconds timeout = kMasterTimeout);

}  // namespace brindle
