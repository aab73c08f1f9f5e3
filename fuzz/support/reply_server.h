#pragma once

// A loopback TCP server that plays the master server for the reply readers.
// Unlike a test's scripted server it lives for the whole fuzzing run on one
// thread and ends every reply with end-of-stream, so a reply without a line
// end costs a closed connection, not a time-out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>

#include "common/unique_fd.h"

namespace brindle::fuzz {

class ReplyServer {
public:
    static constexpr std::chrono::milliseconds kWaitCap{5000};

    ReplyServer();
    ~ReplyServer();
    ReplyServer(const ReplyServer &) = delete;
    ReplyServer &operator=(const ReplyServer &) = delete;

    bool isListening() const { return listener_.isValid(); }
    const sockaddr_in &address() const { return address_; }
    std::string portText() const { return std::to_string(ntohs(address_.sin_port)); }

    // The reply for the next connection: written in one send after the
    // request line has arrived, then the sending side is shut down.
    void setReply(const uint8_t *data, size_t size);
    // Waits (capped) until the next connection has been served completely,
    // so that one input's exchange never overlaps the next. True when it was.
    bool waitServed();
    // The request bytes of the last connection served.
    std::string lastRequest();

private:
    void run();
    void serve(int connection);

    UniqueFd listener_;
    // Written once to stop the server's thread.
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    sockaddr_in address_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string reply_;
    std::string lastRequest_;
    unsigned long served_ = 0;
    unsigned long awaited_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace brindle::fuzz
