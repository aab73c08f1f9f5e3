#pragma once

// A loopback TCP server for master server tests. It accepts one connection
// per scripted exchange, in order, reads the request line, records whether
// it matched the expected bytes exactly, and answers in the chosen way.
// Every wait is capped, and the destructor stops and joins the thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "common/unique_fd.h"

namespace support {

class ScriptedServer {
public:
    enum class Delivery {
        Whole,       // the reply in one send
        Split,       // in chunks of chunkSize bytes, pause between them
        CloseEarly,  // the reply, then close at once without waiting
        Silent,      // nothing; hold the connection until the client leaves
        Endless,     // the reply repeated until the client leaves
    };

    struct Exchange {
        std::string request;  // exact bytes expected; empty accepts any request
        std::string reply;
        Delivery delivery = Delivery::Whole;
        size_t chunkSize = 1;
        std::chrono::milliseconds pause{0};  // between chunks; before the reply
    };

    static constexpr std::chrono::milliseconds kWaitCap{5000};

    // family AF_INET listens on 127.0.0.1, AF_INET6 on ::1. (A list rather
    // than a vector, so that a single {request, reply} pair reads naturally.)
    explicit ScriptedServer(std::initializer_list<Exchange> script, int family = AF_INET);
    // For scripts built at run time (the family is required here so that a
    // braced single exchange never picks this one).
    ScriptedServer(std::vector<Exchange> script, int family);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool listening() const { return listener_.isValid(); }
    uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    const char *host() const { return family_ == AF_INET6 ? "::1" : "127.0.0.1"; }
    // The listening address, for callers that take a socket address.
    socklen_t address(sockaddr_storage *storage) const;

    // Waits (capped) until every scripted exchange has finished.
    bool waitDone(std::chrono::milliseconds cap = kWaitCap);
    // Connections accepted, scripted or not.
    int connections() const { return accepted_.load(); }
    // The requests as received, one per connection, in order.
    std::vector<std::string> requests() const;
    // True when every scripted exchange took place and got its exact request
    // (or any request where none was given).
    bool allMatched() const;

private:
    void run();
    void serve(int connection, const Exchange &exchange);
    bool sendBounded(int connection, const char *data, size_t size);

    std::vector<Exchange> script_;
    int family_;
    brindle::UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace support
