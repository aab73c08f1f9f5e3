#pragma once

// Resolves the master server's name without blocking: the resolver's
// sockets and time-outs are handed to whatever loop runs the checks.

#include <string>
#include <vector>

#include <ares.h>
#include <sys/socket.h>

#include "doctor/doctor_task.h"

namespace brindle::doctor {

class NameLookup : public DoctorTask {
public:
    NameLookup();
    ~NameLookup() override;
    NameLookup(const NameLookup &) = delete;
    NameLookup &operator=(const NameLookup &) = delete;

    // Any address family, in the resolver's order of preference. A numeric
    // address or a name from the hosts file is done before this returns.
    void start(const std::string &host);

    void addWatches(std::vector<Watch> &watches) const override;
    SteadyTime deadline() const override { return deadline_; }
    void onReady(int fd, unsigned events, SteadyTime now) override;
    void onTime(SteadyTime now) override;
    bool finished() const override { return finished_; }

    // The addresses found (port 0); empty when the name did not resolve.
    const std::vector<sockaddr_storage> &addresses() const { return addresses_; }
    // Why not, when it did not.
    const std::string &error() const { return error_; }

private:
    static void socketState(void *self, ares_socket_t fd, int readable, int writable);
    static void answered(void *self, int status, int timeouts, ares_addrinfo *result);
    void updateDeadline();

    ares_channel channel_ = nullptr;
    std::vector<Watch> sockets_;
    std::vector<sockaddr_storage> addresses_;
    std::string error_;
    SteadyTime deadline_ = kNever;
    bool finished_ = false;
};

}  // namespace brindle::doctor
