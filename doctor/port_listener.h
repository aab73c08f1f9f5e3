#pragma once

// Holds the UDP port under test while the master server probes it, and
// answers the probe's PING the way a running Brindle would. When the port
// is already taken, a PING over loopback tells a running Brindle (which
// answers) from any other program.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "common/unique_fd.h"
#include "doctor/doctor_task.h"

namespace brindle::doctor {

// How long a Brindle on the same machine gets to answer over loopback.
constexpr std::chrono::milliseconds kHolderWait{1000};
// Datagrams read per wake-up: strangers cannot keep the loop busy.
constexpr size_t kListenerReadBatch = 16;

class PortListener : public DoctorTask {
public:
    enum class State {
        Idle,
        Open,           // bound; answering PINGs
        AskingHolder,   // in use: waiting for a loopback PONG
        HeldByBrindle,  // in use by something that answers like Brindle
        HeldByOther,    // in use by something else
        Failed,         // could not be bound for another reason; error()
    };

    void start(uint16_t port, SteadyTime now);
    // PINGs from these hosts (any port) and from loopback are answered;
    // the doctor sends to nobody else.
    void allowSenders(const std::vector<sockaddr_storage> &hosts) { allowed_ = hosts; }
    // Releases the port once held. A question to whoever holds it goes on
    // until its answer or its time-out: on a busy machine the holder may
    // answer after everything else is done.
    void close() {
        if (state_ == State::Open)
            socket_.reset();
    }

    void addWatches(std::vector<Watch> &watches) const override;
    SteadyTime deadline() const override;
    void onReady(int fd, unsigned events, SteadyTime now) override;
    void onTime(SteadyTime now) override;
    // Open counts as settled: it stays open until closed.
    bool finished() const override { return state_ != State::AskingHolder; }

    State state() const { return state_; }
    uint16_t port() const { return port_; }
    const std::string &error() const { return error_; }
    int pingsAnswered() const { return answered_; }

private:
    bool allowed(const sockaddr_storage &source) const;
    void answerPings();
    void readHolderReply();

    State state_ = State::Idle;
    uint16_t port_ = 0;
    UniqueFd socket_;
    std::vector<sockaddr_storage> allowed_;
    std::string error_;
    SteadyTime holderDeadline_ = kNever;
    int answered_ = 0;
};

}  // namespace brindle::doctor
