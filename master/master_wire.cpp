#include "master/master_wire.h"

#include <cstdio>
#include <cstring>

#include "master/master_wire_line.h"
#include "master/master_wire_list.h"
#include "master/master_wire_socket.h"

namespace brindle {

namespace {

constexpr char kNotFound[] = "not-found";
constexpr size_t kNotFoundLength = sizeof kNotFound - 1;
constexpr char kListRequest[] = "list-channels\r\n";

// snprintf that reports a text not fitting capacity as 0 instead of cutting it.
template <typename... Args>
size_t formatWhole(char *buffer, size_t capacity, const char *format, Args... args) {
    if (!buffer || capacity == 0)
        return 0;
    std::memset(buffer, 0, capacity);
    const int written = std::snprintf(buffer, capacity, format, args...);
    if (written < 0 || static_cast<size_t>(written) >= capacity) {
        std::memset(buffer, 0, capacity);
        return 0;
    }
    return static_cast<size_t>(written);
}

// One byte per receive into reader until it completes, finds the reply too
// long or a receive yields no byte.
template <typename Reader>
MasterResult readReply(MasterWireSocket &socket, Reader &reader,
                       std::chrono::milliseconds timeout) {
    for (;;) {
        char byte = 0;
        if (!socket.receiveByte(&byte, timeout))
            return MasterResult::NoExchange;
        switch (reader.feed(byte)) {
            case Reader::Step::More:
                break;
            case Reader::Step::TooLong:
                return MasterResult::ReplyTooLong;
            case Reader::Step::Complete:
                return MasterResult::Ok;
        }
    }
}

}  // namespace

LookupResult parseLookupReply(const char *reply, size_t size, char *host, size_t hostCapacity,
                              uint16_t *port) {
    if (!reply || size < 2 || size > kLookupReplySize)
        return LookupResult::Unreachable;
    if (size >= kNotFoundLength && std::memcmp(reply, kNotFound, kNotFoundLength) == 0)
        return LookupResult::NotFound;

    size_t blank = 0;
    while (blank < size && reply[blank] != ' ') {
        if (reply[blank] == '\0')
            return LookupResult::Unreachable;
        ++blank;
    }
    if (blank == size)
        return LookupResult::Unreachable;

    size_t at = blank + 1;
    while (at < size && (reply[at] == ' ' || (reply[at] >= '\t' && reply[at] <= '\r')))
        ++at;
    unsigned long value = 0;
    bool digits = false;
    for (; at < size && reply[at] >= '0' && reply[at] <= '9'; ++at) {
        digits = true;
        value = value * 10 + static_cast<unsigned long>(reply[at] - '0');
        if (value > 65535)
            return LookupResult::Unreachable;
    }
    if (!digits || value == 0)
        return LookupResult::Unreachable;
    // A cut address would name some other machine.
    if (!host || blank >= hostCapacity)
        return LookupResult::Unreachable;

    std::memcpy(host, reply, blank);
    host[blank] = '\0';
    if (port)
        *port = static_cast<uint16_t>(value);
    return LookupResult::Found;
}

LookupResult lookupChannel(const char *channel, const sockaddr *master, socklen_t masterLength,
                           char *host, size_t hostCapacity, uint16_t *port,
                           std::chrono::milliseconds timeout) {
    char request[kRequestBufferSize];
    const size_t length =
        formatWhole(request, sizeof request, "lookup-channel %s\r\n", channel ? channel : "");
    if (length == 0)
        return LookupResult::Unreachable;

    char reply[kLookupReplySize] = {};
    long received = 0;
    {
        MasterWireSocket socket = MasterWireSocket::connectTo(master, masterLength, timeout);
        if (!socket.isOpen() || !socket.sendWhole(request, length))
            return LookupResult::Unreachable;
        received = socket.receive(reply, sizeof reply, timeout);
    }
    if (received < 2)
        return LookupResult::Unreachable;
    return parseLookupReply(reply, static_cast<size_t>(received), host, hostCapacity, port);
}

size_t formatHostAnnouncement(char *buffer, size_t capacity, const char *channel, const char *code,
                              bool hidden, unsigned players) {
    if (!channel || !code)
        return 0;
    return formatWhole(buffer, capacity, "host %s %s -public %s -players %u", channel, code,
                       hidden ? "0" : "1", players);
}

size_t formatJoinAnnouncement(char *buffer, size_t capacity, const char *text) {
    if (!text)
        return 0;
    return formatWhole(buffer, capacity, "join %s", text);
}

MasterResult masterExchange(const char *host, const char *port, const char *request, size_t length,
                            char *reply, size_t capacity, size_t *replyLength,
                            std::chrono::milliseconds timeout) {
    if (!request || (!reply && capacity > 0))
        return MasterResult::NoExchange;
    MasterWireSocket socket = MasterWireSocket::connectToHost(host, port, timeout);
    if (!socket.isOpen() || !socket.sendWhole(request, length))
        return MasterResult::NoExchange;

    ReplyLineReader reader(reply, capacity);
    const MasterResult result = readReply(socket, reader, timeout);
    if (result == MasterResult::Ok && replyLength)
        *replyLength = reader.length();
    return result;
}

MasterResult listChannelsAt(const char *host, const char *port,
                            std::vector<ChannelListEntry> &entries,
                            std::chrono::milliseconds timeout) {
    MasterWireSocket socket = MasterWireSocket::connectToHost(host, port, timeout);
    if (!socket.isOpen() || !socket.sendWhole(kListRequest, sizeof kListRequest - 1))
        return MasterResult::NoExchange;

    ChannelListReader reader(entries);
    return readReply(socket, reader, timeout);
}

}  // namespace brindle
