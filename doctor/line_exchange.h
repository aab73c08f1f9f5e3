#pragma once

// One request to the master server on its own TCP connection, without
// blocking: connect, send the line, read one reply line, close.

#include <chrono>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "common/unique_fd.h"
#include "doctor/doctor_task.h"
#include "master/master_wire_line.h"

namespace brindle::doctor {

// The longest reply line taken, as the window's own requests allow.
constexpr size_t kReplyCapacity = 255;

class LineExchange : public DoctorTask {
public:
    enum class Outcome {
        Pending,
        Replied,       // reply() holds the line
        NoConnection,  // could not connect; error() says why
        ClosedEarly,   // the server closed before a whole line
        TimedOut,
        ReplyTooLong,
    };

    LineExchange() = default;
    LineExchange(const LineExchange &) = delete;
    LineExchange &operator=(const LineExchange &) = delete;

    // address carries the port. The whole exchange gets timeout.
    void start(const sockaddr_storage &address, std::string request,
               std::chrono::milliseconds timeout, SteadyTime now);

    void addWatches(std::vector<Watch> &watches) const override;
    SteadyTime deadline() const override;
    void onReady(int fd, unsigned events, SteadyTime now) override;
    void onTime(SteadyTime now) override;
    bool finished() const override { return outcome_ != Outcome::Pending; }

    Outcome outcome() const { return outcome_; }
    const std::string &reply() const { return reply_; }
    const std::string &error() const { return error_; }
    // For a person: what went wrong, or the reply.
    std::string describe() const;

private:
    enum class Phase { Connecting, Sending, Reading };

    void end(Outcome outcome, std::string error = {});
    void sendMore();
    void readMore();

    UniqueFd socket_;
    Phase phase_ = Phase::Connecting;
    Outcome outcome_ = Outcome::Pending;
    std::string request_;
    size_t sent_ = 0;
    std::string reply_;
    char line_[kReplyCapacity] = {};
    ReplyLineReader reader_{line_, sizeof line_};
    std::string error_;
    std::chrono::milliseconds timeout_{0};
    SteadyTime deadline_ = kNever;
};

}  // namespace brindle::doctor
