#include "master/master_client.h"

#include <cstdio>
#include <cstring>

#include <QByteArray>

#include "settings/settings.h"

namespace brindle {

namespace {

constexpr char kTaken[] = "taken";
constexpr char kNotFound[] = "not-found";
// The reply buffer keeps one zero byte after the longest line accepted.
constexpr size_t kOwnershipReplySize = 512;
constexpr char kGetIpRequest[] = "get-ip\r\n";

MasterResult ownershipRequest(const MasterEndpoint &master, const char *format, const char *channel,
                              const char *code, bool notFoundMeansUnknown,
                              std::chrono::milliseconds timeout) {
    char request[kRequestBufferSize] = {};
    const int length =
        std::snprintf(request, sizeof request, format, channel ? channel : "", code ? code : "");
    if (length < 0 || static_cast<size_t>(length) >= sizeof request)
        return MasterResult::NoExchange;

    char reply[kOwnershipReplySize] = {};
    const MasterResult result = masterRequestAt(master, request, static_cast<size_t>(length), reply,
                                                sizeof reply - 1, nullptr, timeout);
    if (result != MasterResult::Ok)
        return result;
    // Comparing the terminator too makes only the whole line match.
    if (std::memcmp(reply, kTaken, sizeof kTaken) == 0)
        return MasterResult::Taken;
    if (notFoundMeansUnknown && std::memcmp(reply, kNotFound, sizeof kNotFound) == 0)
        return MasterResult::NoSuchChannel;
    return MasterResult::Ok;
}

}  // namespace

MasterEndpoint masterEndpointFromSettings(const settings::File &file) {
    return MasterEndpoint{settings::masterHost(file).toLatin1(),
                          settings::masterTcpPort(file).toLatin1()};
}

MasterResult masterRequest(const char *request, size_t length, char *reply, size_t capacity,
                           size_t *replyLength, std::chrono::milliseconds timeout) {
    return masterRequestAt(masterEndpointFromSettings(), request, length, reply, capacity,
                           replyLength, timeout);
}

MasterResult masterRequestAt(const MasterEndpoint &master, const char *request, size_t length,
                             char *reply, size_t capacity, size_t *replyLength,
                             std::chrono::milliseconds timeout) {
    return masterExchange(master.host.constData(), master.tcpPort.constData(), request, length,
                          reply, capacity, replyLength, timeout);
}

MasterResult leaseChannel(const char *channel, const char *code,
                          std::chrono::milliseconds timeout) {
    return leaseChannelAt(masterEndpointFromSettings(), channel, code, timeout);
}

MasterResult verifyChannel(const char *channel, const char *code,
                           std::chrono::milliseconds timeout) {
    return verifyChannelAt(masterEndpointFromSettings(), channel, code, timeout);
}

MasterResult leaseChannelAt(const MasterEndpoint &master, const char *channel, const char *code,
                            std::chrono::milliseconds timeout) {
    return ownershipRequest(master, "lease-channel %s %s\r\n", channel, code, false, timeout);
}

MasterResult verifyChannelAt(const MasterEndpoint &master, const char *channel, const char *code,
                             std::chrono::milliseconds timeout) {
    return ownershipRequest(master, "verify-channel %s %s\r\n", channel, code, true, timeout);
}

MasterResult getPublicIp(char *buffer, size_t capacity, std::chrono::milliseconds timeout) {
    return getPublicIpAt(masterEndpointFromSettings(), buffer, capacity, timeout);
}

MasterResult getPublicIpAt(const MasterEndpoint &master, char *buffer, size_t capacity,
                           std::chrono::milliseconds timeout) {
    return masterRequestAt(master, kGetIpRequest, sizeof kGetIpRequest - 1, buffer, capacity,
                           nullptr, timeout);
}

MasterResult listChannels(std::vector<ChannelListEntry> &entries,
                          std::chrono::milliseconds timeout) {
    const MasterEndpoint master = masterEndpointFromSettings();
    return listChannelsAt(master.host.constData(), master.tcpPort.constData(), entries, timeout);
}

}  // namespace brindle
