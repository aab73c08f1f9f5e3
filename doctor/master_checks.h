#pragma once

// The master server as this machine reaches it, one step after the other:
// its name, a request on its TCP port (which also tells the public
// address), a request on its UDP port number (channel look-ups go there
// over TCP), and finally "probe-port N" for the port under test.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "common/net/name_resolver.h"
#include "doctor/check_line.h"
#include "doctor/doctor_task.h"
#include "master/master_exchange.h"

namespace brindle::doctor {

// The longest reply line taken, as the window's own requests allow.
constexpr size_t kReplyCapacity = 255;
constexpr std::chrono::milliseconds kRequestTimeout{5000};
// The server waits up to 2 s for the PONG before it answers.
constexpr std::chrono::milliseconds kProbeRequestTimeout{6000};
// Two tries of two seconds: a dead name server must not hold the report for
// as long as the resolver itself would wait for it.
constexpr std::chrono::milliseconds kNameTimeout{4000};

struct MasterTarget {
    std::string host;
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
};

class MasterChecks : public DoctorTask {
public:
    // Nothing is probed when probePort is empty.
    void start(const MasterTarget &target, std::optional<uint16_t> probePort, SteadyTime now);

    void addWatches(std::vector<Watch> &watches) const override;
    SteadyTime deadline() const override;
    void onReady(int fd, unsigned events, SteadyTime now) override;
    void onTime(SteadyTime now) override;
    bool finished() const override { return step_ == Step::Done; }

    // The master server's addresses once its name resolved, as the window's
    // own look-up finds them (hosts file, name service switch, DNS).
    const std::vector<sockaddr_storage> &addresses() const { return addresses_; }
    bool resolved() const { return resolved_; }

    // "master server name", "master server TCP port N", "master server UDP
    // port N", in that order, as far as they got.
    std::vector<CheckLine> lines() const;
    // The address the master server sees this machine as; empty until it
    // said one.
    const std::string &seenAs() const { return seenAs_; }
    // The port probe's answer, for the port line.
    enum class Probe { NotAsked, Reachable, NoReply, Unknown };
    Probe probe() const { return probe_; }
    // Why the probe is unknown, for a person.
    const std::string &probeNote() const { return probeNote_; }

private:
    enum class Step { Idle, Resolving, TcpPort, UdpPort, ProbePort, Done };

    void advance(SteadyTime now);
    void ask(uint16_t port, const std::string &request, std::chrono::milliseconds timeout,
             SteadyTime now);

    MasterTarget target_;
    std::optional<uint16_t> probePort_;
    Step step_ = Step::Idle;
    net::NameResolver resolver_;
    SteadyTime nameDeadline_ = kNever;
    std::vector<sockaddr_storage> addresses_;
    MasterExchange exchange_;
    bool resolved_ = false;
    std::vector<CheckLine> lines_;
    bool tcpAnswered_ = false;
    std::string seenAs_;
    Probe probe_ = Probe::NotAsked;
    std::string probeNote_;
};

}  // namespace brindle::doctor
