#pragma once

// The Qt-free half of the master server client: the result codes, the
// channel look-up and the reply readers, and blocking forms of the requests
// for callers with nothing else to do meanwhile (each runs one
// MasterExchange to its end).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

#include "common/clock.h"
#include "common/master_protocol.h"
#include "tunnel/announcement_text.h"

namespace brindle {

// Outcome of the master server's TCP requests.
enum class MasterResult : int {
    Ok = 0,
    NoSuchChannel = 1,  // "not-found" to a verify
    Taken = 2,          // "taken": another installation holds the channel
    NoExchange = 4,     // no reply line: resolve, connect, send or receive failed
    ReplyTooLong = 5,   // the line (or one list record) did not fit
};

// Outcome of a channel look-up; the engine maps it onto its own results.
enum class LookupResult : int {
    Found = 0,
    Unreachable = 7,  // no exchange, or a reply that cannot be used
    NotFound = 8,
};

// Each awaited reply byte gets this long; tests pass a shorter value.
constexpr std::chrono::milliseconds kMasterTimeout{10000};
constexpr size_t kRequestBufferSize = kMasterRequestMaxLine;
// The lookup reply is taken from a single receive of at most this many bytes.
constexpr size_t kLookupReplySize = 256;
constexpr size_t kChannelRecordCapacity = 254;
constexpr size_t kChannelNameSize = 32;

// One record of the public channel list.
struct ChannelListEntry {
    char name[kChannelNameSize] = {};  // always zero-terminated; longer names are cut
    int32_t clients = 0;
};

// The blocking forms below measure their time-outs on the clock they are
// given: the process's steady clock unless a test drives its own.

// Asks the master server at the given address where the channel's host is.
// Found gives the host text in host (zero-terminated) and its port. The
// reply is what one receive of up to kLookupReplySize bytes gave.
[[nodiscard]] LookupResult lookupChannel(const char *channel, const sockaddr *master,
                                         socklen_t masterLength, char *host, size_t hostCapacity,
                                         uint16_t *port,
                                         std::chrono::milliseconds timeout = kMasterTimeout,
                                         const Clock &clock = steadyClock());

// One request on its own connection to host and port (the port as text, the
// resolver's service argument): the request is sent, then the reply line is
// read, each awaited byte given timeout. Returns 0 with
// the line (no line end, no terminator) in reply and its length in
// replyLength when that is not null; ReplyTooLong when capacity bytes arrive
// without a line end; NoExchange when no exchange took place.
[[nodiscard]] MasterResult masterExchange(const char *host, const char *port, const char *request,
                                          size_t length, char *reply, size_t capacity,
                                          size_t *replyLength,
                                          std::chrono::milliseconds timeout = kMasterTimeout,
                                          const Clock &clock = steadyClock());

// "list-channels" to host and port. Appends the listed channels to entries in
// reply order; Ok, NoExchange or ReplyTooLong. On failure the entries read
// so far stay.
[[nodiscard]] MasterResult listChannelsAt(const char *host, const char *port,
                                          std::vector<ChannelListEntry> &entries,
                                          std::chrono::milliseconds timeout = kMasterTimeout,
                                          const Clock &clock = steadyClock());

// Reads a lookup reply of size bytes (what one receive gave): Found with the
// host text (zero-terminated) and port, NotFound for "not-found", Unreachable
// for anything unusable, including a host that does not fit hostCapacity.
[[nodiscard]] LookupResult parseLookupReply(const char *reply, size_t size, char *host,
                                            size_t hostCapacity, uint16_t *port);

}  // namespace brindle
