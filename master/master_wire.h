#pragma once

// The Qt-free half of the master server client: the channel lookup that the
// engine performs on its own, and the texts of the UDP announcements.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

namespace brindle {

// Result codes of the master server requests.
enum MasterResult : int {
    kMasterOk = 0,
    kMasterNoSuchChannel = 1,
    kMasterTaken = 2,
    kMasterNoExchange = 4,
    kMasterReplyTooLong = 5,
};

// Each awaited reply byte gets this long; tests pass a shorter value.
constexpr std::chrono::milliseconds kMasterTimeout{10000};
constexpr size_t kAnnouncementBufferSize = 256;
constexpr size_t kRequestBufferSize = 256;
// The lookup reply is taken from a single receive of at most this many bytes.
constexpr size_t kLookupReplySize = 256;
constexpr size_t kChannelRecordCapacity = 254;
constexpr size_t kChannelNameSize = 32;

// lookupChannel answers in the engine's result codes.
constexpr int kLookupOk = 0;
constexpr int kLookupUnreachable = 7;
constexpr int kLookupNotFound = 8;

// One record of the public channel list.
struct ChannelListEntry {
    char name[kChannelNameSize] = {};  // always zero-terminated; longer names are cut
    int32_t clients = 0;
};

// Asks the master server at the given address where the channel's host is.
// Returns 0 (host text in host, zero-terminated, and its port), 7 when the
// master server is unreachable or its reply unusable, 8 when it has no such
// channel. These are the engine's TunnelResult values.
int lookupChannel(const char *channel, const sockaddr *master, socklen_t masterLength,
                  char *host, size_t hostCapacity, uint16_t *port,
                  std::chrono::milliseconds timeout = kMasterTimeout);

// Formats "host <channel> <code> -public <0|1> -players <n>" into buffer.
// Returns the text length (no terminator is counted), or 0 when it would not
// fit the buffer.
size_t formatHostAnnouncement(char *buffer, size_t capacity, const char *channel, const char *code,
                              bool hidden, unsigned players);

// Formats "join <text>". Returns the text length, or 0 when it would not fit
// (such an announcement is not sent rather than cut).
size_t formatJoinAnnouncement(char *buffer, size_t capacity, const char *text);

// One request on its own connection to host and port (the port as text, the
// resolver's service argument): the request is sent in one call, then the
// reply is read one byte per receive, each byte given timeout. Returns 0 with
// the line (no line end, no terminator) in reply and its length in
// replyLength when that is not null; 5 when capacity bytes arrive without a
// line end; 4 when no exchange took place.
int masterExchange(const char *host, const char *port, const char *request, size_t length,
                   char *reply, size_t capacity, size_t *replyLength,
                   std::chrono::milliseconds timeout = kMasterTimeout);

// "list-channels" to host and port. Appends the listed channels to entries in
// reply order; returns 0, 4 or 5. On failure the entries read so far stay.
int listChannelsAt(const char *host, const char *port, std::vector<ChannelListEntry> &entries,
                   std::chrono::milliseconds timeout = kMasterTimeout);

// Reads a lookup reply of size bytes (what one receive gave). Returns 0 with
// the host text (zero-terminated) and port, 8 for "not-found", 7 for anything
// unusable, including a host that does not fit hostCapacity.
int parseLookupReply(const char *reply, size_t size, char *host, size_t hostCapacity,
                     uint16_t *port);

}  // namespace brindle
