#pragma once

// One line per event worth knowing, with a UTC time stamp. Events that
// clients can cause at will go through a throttle: at most a few lines per
// kind in each interval, the rest counted and reported with the next line,
// so a flood cannot fill the disk with log.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "instant.h"

namespace brindle::server {

constexpr std::chrono::seconds kLogThrottleInterval{10};
constexpr size_t kLogLinesPerInterval = 20;

enum class EventKind : size_t {
    Ownership,  // leases granted, renewed, refused, expired
    Channel,    // hosts appearing, moving, going silent
    Join,
    RefusedConnection,
    BadRequest,
    BadDatagram,
    WrongCode,
    RateLimited,
    SaveFailed,
    Count,
};

// Client text made safe for a log line: bytes outside printable ASCII are
// written as \xHH, and at most maxLength bytes are shown.
std::string printable(std::string_view text, size_t maxLength = 48);

class EventLog {
public:
    explicit EventLog(std::FILE *out) : out_(out) {}

    void write(const std::string &line);
    void writeThrottled(EventKind kind, const std::string &line, SteadyTime now);

private:
    struct Throttle {
        SteadyTime windowStart{};
        bool started = false;
        size_t written = 0;
        size_t suppressed = 0;
    };

    std::FILE *out_;
    std::array<Throttle, static_cast<size_t>(EventKind::Count)> throttles_{};
};

}  // namespace brindle::server
