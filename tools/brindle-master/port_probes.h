#pragma once

// "probe-port N": is UDP port N of the caller reachable from the Internet?
// The server sends one "PING" to the caller's own address and port N from a
// fresh socket on a port the caller never sent to, so a NAT mapping made by
// the caller's own traffic cannot answer for it, and replies "ok" once the
// "PONG" is in or "no-reply" after kPortProbeWait. The request's connection
// waits meanwhile; nothing blocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <poll.h>

#include "common/unique_fd.h"
#include "event_log.h"
#include "instant.h"
#include "rate_limiter.h"

namespace brindle::server {

class Connection;

constexpr std::chrono::milliseconds kPortProbeWait{2000};
// A person checking their setup probes now and then; nobody needs more, and
// every probe is a datagram the server sends on the caller's word.
constexpr RateLimit kPortProbeLimit{0.2, 3.0};
// Each waiting probe holds a socket.
constexpr size_t kMaxPendingProbes = 64;
// Datagrams read per probe socket and wake-up.
constexpr size_t kProbeReadBatch = 8;

// The port of a "probe-port N" line (no line end): decimal 1 to 65535.
// Nothing for any other line, including a probe with a bad or extra argument.
std::optional<uint16_t> parseProbePortRequest(std::string_view line);

class PortProbes {
public:
    explicit PortProbes(EventLog &log) : log_(log), limiter_(kPortProbeLimit) {}

    // For a probe request on connection: starts the probe and keeps the
    // connection waiting, or answers "busy" at once when the caller probes
    // too often or too many probes wait. Gives whether the connection lives
    // on; nothing when the line is no probe request.
    std::optional<bool> begin(Connection &connection, const Instant &now,
                              std::chrono::milliseconds replyTimeout);

    // Appends one entry per waiting probe; serve reads them back by
    // descriptor, so the order of later entries does not matter.
    void watch(std::vector<pollfd> &pollSet) const;
    // Takes the PONGs that arrived and answers the probes that are done.
    void serve(const pollfd *entries, size_t count, const Instant &now,
               std::chrono::milliseconds replyTimeout);
    // The connection is going away: its probe ends without an answer.
    void forget(const Connection *connection);
    // When the next probe runs out of time; the far future when none waits.
    SteadyTime nextDeadline() const;
    size_t pending() const { return probes_.size(); }

private:
    struct Probe {
        Connection *connection;
        UniqueFd socket;
        SteadyTime deadline;
    };

    enum class Outcome { Waiting, Answered, Refused };

    // Reads what came back: the PONG, or the caller's system refusing the
    // PING (a closed port that says so need not wait out the time).
    Outcome readReplies(const Probe &probe);
    void finish(size_t index, const char *reply, const Instant &now,
                std::chrono::milliseconds replyTimeout);

    EventLog &log_;
    RateLimiter limiter_;
    std::vector<Probe> probes_;
};

}  // namespace brindle::server
