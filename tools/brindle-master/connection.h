#pragma once

// One accepted TCP connection: it reads one request line, writes one reply,
// then lets the client close first while unread input is discarded, so the
// reply is not cut off by a reset.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "common/unique_fd.h"
#include "instant.h"
#include "request.h"

namespace brindle::server {

// How long a client gets to close after its reply before the server does.
constexpr std::chrono::milliseconds kDrainTime{2000};
// Input read and thrown away after the reply, at most.
constexpr size_t kMaxDrainBytes = 64 * 1024;

class Connection {
public:
    enum class Phase { Reading, Writing, Draining };
    enum class Event { None, RequestComplete, RequestTooLong, Closed };

    Connection(UniqueFd socket, const sockaddr_storage &peer, SteadyTime deadline);

    int fd() const { return socket_.get(); }
    const sockaddr_storage &peer() const { return peer_; }
    Phase phase() const { return phase_; }
    SteadyTime deadline() const { return deadline_; }
    // The poll events this connection waits for.
    short pollEvents() const;

    // Acts on what poll reported. RequestComplete: requestLine() holds the
    // line, and startReply must follow.
    Event onReady(short revents, SteadyTime now);
    std::string_view requestLine() const;

    // Sends as much of reply as goes out at once, normally all of it in one
    // call: the lookup client reads its reply with a single receive.
    Event startReply(std::string reply, SteadyTime now, std::chrono::milliseconds timeout);

private:
    Event read();
    Event write(SteadyTime now);
    Event drain();

    UniqueFd socket_;
    sockaddr_storage peer_;
    SteadyTime deadline_;
    Phase phase_ = Phase::Reading;
    uint8_t request_[kMasterRequestMaxLine] = {};
    size_t received_ = 0;
    size_t lineLength_ = 0;
    std::string reply_;
    size_t sent_ = 0;
    size_t drained_ = 0;
};

}  // namespace brindle::server
