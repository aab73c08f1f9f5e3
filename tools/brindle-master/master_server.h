#pragma once

// The event loop: one thread, one poll() over the stop descriptor, the UDP
// socket, the listeners and the open connections. Each wake-up does a
// bounded amount of work per socket, so no client can starve the others.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

#include "connection.h"
#include "event_log.h"
#include "instant.h"
#include "lease_database.h"
#include "master_service.h"
#include "port_probes.h"
#include "server_options.h"
#include "server_sockets.h"

namespace brindle::server {

constexpr size_t kAcceptBatch = 64;
constexpr size_t kDatagramBatch = 64;
// Larger than any announcement, so an oversized datagram shows as such.
constexpr size_t kDatagramBufferSize = 512;
constexpr std::chrono::milliseconds kSweepInterval{1000};
// Listeners rest this long after accept ran out of descriptors or memory:
// the pending connection keeps the listener readable, and polling it again
// at once would spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Descriptors the server needs besides its connections: standard streams,
// signals, sockets, the lease database and its journal.
constexpr size_t kReservedDescriptors = 16;

class MasterServer {
public:
    // clock must outlive the server; the process's steady clock unless a
    // test drives its own.
    MasterServer(const ServerOptions &options, EventLog &log, const Clock &clock = steadyClock());

    // Imports a text state file of an older version, opens the lease
    // database, and opens the sockets. False when the server cannot run;
    // the reason is logged.
    [[nodiscard]] bool start();

    // Serves until stopFd turns readable, then writes the last uses. Returns
    // the exit status.
    int run(int stopFd);

    // The ports bound by start.
    uint16_t tcpPort() const { return sockets_.tcpPort; }
    uint16_t udpPort() const { return sockets_.udpPort; }

private:
    void acceptConnections(int listener, const Instant &now);
    // Why a connection from source must be turned away; null to take it.
    const char *admit(const std::string &source, const Instant &now);
    void limitConnectionsToDescriptors();
    void receiveDatagrams(const Instant &now);
    // False when the connection is done and must go.
    bool serveConnection(Connection &connection, short revents, const Instant &now);
    void closeConnection(size_t index);
    void closeOverdueConnections(const Instant &now);
    int pollTimeout(SteadyTime now) const;

    ServerOptions options_;
    EventLog &log_;
    const Clock &clock_;
    MasterService service_;
    PortProbes probes_{log_};
    std::unique_ptr<LeaseDatabase> database_;
    ServerSockets sockets_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::map<std::string, size_t> connectionsPerSource_;
    std::vector<pollfd> pollSet_;
    SteadyTime nextSweep_{};
    SteadyTime listenersRestUntil_{};
};

}  // namespace brindle::server
