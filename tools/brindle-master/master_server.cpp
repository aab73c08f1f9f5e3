/*
 * Runs the server as one poll loop. start imports any old text state, opens and loads the lease
 * database, hands it to the service as its journal, caps connections to the descriptor limit and
 * binds the sockets; run uses what start set up. Each pass rebuilds the poll set in a fixed layout
 * (stop descriptor, UDP socket, listeners, probe descriptors, connections), and the offsets
 * recorded while building it map poll results back to their owners. Connections are admitted per
 * source against connectionsPerSource_, which closeConnection keeps in step, and the poll timeout
 * is the nearest of the sweep, listener-rest, probe and connection deadlines.
 */
#include "master_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "address_text.h"

namespace brindle::server {
namespace {

// sendto needs the length of the address's own family; any family other than IPv6 is given the
// IPv4 length.
socklen_t addressLength(const sockaddr_storage &address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

MasterServer::MasterServer(const ServerOptions &options, EventLog &log, const Clock &clock)
    : options_(options), log_(log), clock_(clock), service_(options, log) {}

bool MasterServer::start() {
    const Instant now = Instant::now(clock_);
    const std::string &path = options_.stateFile;
    std::string error;
    size_t imported = 0;
    const LeaseLimits limits{options_.leaseExpiry, options_.unconfirmedExpiry, options_.maxChannels,
                             options_.maxLeasesPerSource};
    // The import must come before open, since it puts a database in place of a text file at the
    // same path.
    if (!importTextStateFile(path, limits, now.wall, &imported, &error)) {
        log_.write("cannot start: importing " + path + ": " + error);
        return false;
    }
    if (imported > 0)
        log_.write("imported " + std::to_string(imported) + " leases from the text state file " +
                   path + ", kept as " + path + ".v1");
    database_ = LeaseDatabase::open(path, &error);
    LoadReport report;
    // A null database and a failed load both leave their reason in error, so one message serves
    // either case.
    if (!database_ || !database_->load(service_.leases(), now.wall, &report, &error)) {
        log_.write("cannot start: " + error);
        return false;
    }
    log_.write("restored " + std::to_string(report.restored) + " leases from " + path +
               (report.skipped > 0 ? " (" + std::to_string(report.skipped) +
                                         " skipped: damaged, expired, repeated or over the cap)"
                                   : ""));
    // The journal is handed over only after load succeeded; before this the service writes nothing
    // to disk.
    service_.setJournal(database_.get());

    // Runs before any connection exists, so admit always sees the reduced maxConnections.
    limitConnectionsToDescriptors();
    std::optional<ServerSockets> sockets = openServerSockets(options_, &error);
    if (!sockets) {
        log_.write("cannot start: " + error);
        return false;
    }
    sockets_ = std::move(*sockets);
    std::string requests = "tcp-port=" + std::to_string(sockets_.tcpPort) +
                           " udp-port=" + std::to_string(sockets_.udpPort);
    if (sockets_.tcpPort != sockets_.udpPort)
        requests += " (requests also on tcp " + std::to_string(sockets_.udpPort) + ")";
    log_.write("ready on " + sockets_.boundAddress + " " + requests);
    nextSweep_ = now.steady + kSweepInterval;
    return true;
}

// Example: rlim_cur 1024 leaves 1024 - 16 = 1008 connections; a limit of 17 or less leaves 1. When
// the limit cannot be read or is unlimited, the configured maximum stands.
void MasterServer::limitConnectionsToDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    const size_t available = limit.rlim_cur > kReservedDescriptors + 1
                                 ? static_cast<size_t>(limit.rlim_cur) - kReservedDescriptors
                                 : 1;
    if (options_.maxConnections <= available)
        return;
    // Accepting past the descriptor limit fails; reaching our own cap first
    // keeps the connection rules (and the slots kept back) in charge.
    log_.write("only " + std::to_string(limit.rlim_cur) + " descriptors: at most " +
               std::to_string(available) + " connections instead of " +
               std::to_string(options_.maxConnections));
    options_.maxConnections = available;
}

int MasterServer::run(int stopFd) {
    for (;;) {
        const SteadyTime before = clock_.now();
        // Rebuilt on every pass because connections come and go between passes.
        pollSet_.clear();
        pollSet_.push_back({stopFd, POLLIN, 0});
        pollSet_.push_back({sockets_.udp.get(), POLLIN, 0});
        const bool listening = before >= listenersRestUntil_;
        for (const UniqueFd &listener : sockets_.listeners)
            pollSet_.push_back({listening ? listener.get() : -1, POLLIN, 0});
        const size_t firstProbe = pollSet_.size();
        probes_.watch(pollSet_);
        const size_t firstConnection = pollSet_.size();
        for (const auto &connection : connections_)
            pollSet_.push_back({connection->fd(), connection->pollEvents(), 0});

        const int ready = ::poll(pollSet_.data(), pollSet_.size(), pollTimeout(before));
        // On EINTR ready is negative, so only the timed work below runs this pass.
        if (ready < 0 && errno != EINTR) {
            log_.write(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        const Instant now = Instant::now(clock_);
        // The stop descriptor is slot 0 and is checked before anything is served, so a stop ends
        // the loop without handling the other ready sockets.
        if (ready > 0 && (pollSet_[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            log_.write("stopping");
            break;
        }
        if (ready > 0) {
            if (pollSet_[1].revents != 0)
                receiveDatagrams(now);
            // Connections first, from the back, so the poll set still matches
            // them; accepting may then close some to make room.
            for (size_t i = pollSet_.size(); i-- > firstConnection;) {
                // Connections were appended in the order of connections_, so slot i maps straight
                // to index i - firstConnection.
                const size_t index = i - firstConnection;
                if (pollSet_[i].revents != 0 &&
                    !serveConnection(*connections_[index], pollSet_[i].revents, now))
                    closeConnection(index);
            }
            // Only listener slots have revents here; a resting listener's slot has revents 0, so
            // its fd of -1 never reaches acceptConnections.
            for (size_t i = 2; i < firstProbe; ++i) {
                if (pollSet_[i].revents != 0)
                    acceptConnections(pollSet_[i].fd, now);
            }
        }
        // Probes are served on every pass, including after a timeout, so their deadlines fire
        // without any socket turning ready.
        probes_.serve(pollSet_.data() + firstProbe, firstConnection - firstProbe, now,
                      options_.connectionTimeout);
        // Also runs on every pass, so a connection that never sends anything is closed once its
        // deadline passes.
        closeOverdueConnections(now);
        if (now.steady >= nextSweep_) {
            service_.sweep(now);
            nextSweep_ = now.steady + kSweepInterval;
        }
    }
    // Forced, so last uses renewed since the previous flush are written however recently that was.
    service_.flushRenewals(Instant::now(clock_), true);
    log_.write("stopped");
    return kExitOk;
}

// Example: a sweep due in 400 ms and a connection deadline 2.3 ms away give a wait of 3 ms after
// rounding up; the wait never exceeds kSweepInterval. The rest deadline counts only while it lies
// ahead, since its initial value is in the past and would otherwise make every timeout 0.
int MasterServer::pollTimeout(SteadyTime now) const {
    SteadyTime wake = std::min(nextSweep_, probes_.nextDeadline());
    if (listenersRestUntil_ > now)
        wake = std::min(wake, listenersRestUntil_);
    for (const auto &connection : connections_)
        wake = std::min(wake, connection->deadline());
    if (wake <= now)
        return 0;
    // Round up, so the loop does not wake just before a deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    return static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(wait.count(), kSweepInterval.count()));
}

void MasterServer::acceptConnections(int listener, const Instant &now) {
    // At most kAcceptBatch accepts per ready listener, so one busy listener cannot take a whole
    // pass.
    for (size_t i = 0; i < kAcceptBatch; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd socket(::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.isValid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Only descriptor or memory exhaustion rests the listeners; any other failure,
                // such as an empty queue, just ends this batch.
                listenersRestUntil_ = now.steady + kAcceptBackoff;
                log_.writeThrottled(
                    EventKind::RefusedConnection,
                    std::string("accept failed, listening again shortly: ") + std::strerror(errno),
                    now.steady);
            }
            return;  // drained, or a connection that died in the queue
        }
        const std::string source = sourceKey(peer);
        if (const char *refusal = admit(source, now)) {
            // Closed at once, so the client fails fast instead of waiting.
            log_.writeThrottled(EventKind::RefusedConnection,
                                "connection from " + formatEndpoint(peer) + " refused: " + refusal,
                                now.steady);
            continue;
        }
        // Counted only once admitted, matching the decrement in closeConnection.
        ++connectionsPerSource_[source];
        connections_.push_back(std::make_unique<Connection>(
            std::move(socket), peer, now.steady + options_.connectionTimeout));
    }
}

// Example with maxConnections 100: keptBack is 25 and shared is 75. Below 75 open connections
// anyone gets in; from 75 to 99 only a source with none open; at 100 the eviction below decides.
// With maxConnections 0, min keeps shared at 0 instead of wrapping around.
const char *MasterServer::admit(const std::string &source, const Instant &now) {
    const auto counted = connectionsPerSource_.find(source);
    const size_t fromSource = counted == connectionsPerSource_.end() ? 0 : counted->second;
    if (fromSource >= options_.maxConnectionsPerSource)
        return "too many from its address";
    // The last quarter of the places is kept for sources holding none, so
    // one more address always gets in while others crowd the rest.
    const size_t keptBack = std::max<size_t>(1, options_.maxConnections / 4);
    const size_t shared = options_.maxConnections - std::min(keptBack, options_.maxConnections);
    if (connections_.size() < shared ||
        (fromSource == 0 && connections_.size() < options_.maxConnections))
        return nullptr;
    if (fromSource > 0 && connections_.size() < options_.maxConnections)
        return "places left are kept for other addresses";

    // Full: the source holding the most places gives up its oldest one that
    // is still waiting for a request, if it holds more than the newcomer.
    const std::string *heaviest = nullptr;
    size_t most = 0;
    for (const auto &entry : connectionsPerSource_) {
        if (entry.second > most) {
            most = entry.second;
            heaviest = &entry.first;
        }
    }
    // The heaviest source must hold strictly more than the newcomer: if both hold 2, the newcomer
    // is refused.
    if (heaviest == nullptr || most <= fromSource)
        return "too many open";
    const std::string victimSource = *heaviest;
    size_t victim = connections_.size();
    // Only connections still reading their request can be chosen; among those of the heaviest
    // source, the one with the earliest deadline goes.
    for (size_t i = 0; i < connections_.size(); ++i) {
        const Connection &connection = *connections_[i];
        if (connection.phase() != Connection::Phase::Reading ||
            sourceKey(connection.peer()) != victimSource)
            continue;
        if (victim == connections_.size() ||
            connection.deadline() < connections_[victim]->deadline())
            victim = i;
    }
    if (victim == connections_.size())
        return "too many open";
    log_.writeThrottled(EventKind::RefusedConnection,
                        "connection from " + formatEndpoint(connections_[victim]->peer()) +
                            " closed to make room: its address holds the most",
                        now.steady);
    // Returning null after the close admits the newcomer into the freed place. The index shift
    // from erasing does no harm here because run has already finished with the connection slots of
    // this pass.
    closeConnection(victim);
    return nullptr;
}

bool MasterServer::serveConnection(Connection &connection, short revents, const Instant &now) {
    // An over-long request still gets an "error" reply rather than a bare close; a complete
    // request goes to the probes first, and only if they do not take it to the service.
    switch (connection.onReady(revents, now.steady)) {
        case Connection::Event::None:
            return true;
        case Connection::Event::Closed:
            return false;
        case Connection::Event::RequestTooLong:
            log_.writeThrottled(EventKind::BadRequest,
                                "request from " + formatEndpoint(connection.peer()) +
                                    " longer than " + std::to_string(kMasterRequestMaxLine) +
                                    " bytes",
                                now.steady);
            return connection.startReply("error\r\n", now.steady, options_.connectionTimeout) !=
                   Connection::Event::Closed;
        case Connection::Event::RequestComplete:
            break;
    }
    if (const std::optional<bool> keep = probes_.begin(connection, now, options_.connectionTimeout))
        return *keep;
    std::string reply = service_.answer(connection.requestLine(), connection.peer(), now);
    return connection.startReply(std::move(reply), now.steady, options_.connectionTimeout) !=
           Connection::Event::Closed;
}

void MasterServer::closeConnection(size_t index) {
    // The probes drop their reference before erase destroys the connection.
    probes_.forget(connections_[index].get());
    const std::string source = sourceKey(connections_[index]->peer());
    auto count = connectionsPerSource_.find(source);
    // A source whose count reaches zero leaves the map, so admit's scan for the heaviest source
    // sees only sources with open connections.
    if (count != connectionsPerSource_.end() && --count->second == 0)
        connectionsPerSource_.erase(count);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

void MasterServer::closeOverdueConnections(const Instant &now) {
    // Walks backward so erasing an entry does not skip the one after it.
    for (size_t i = connections_.size(); i-- > 0;) {
        const Connection &connection = *connections_[i];
        if (now.steady < connection.deadline())
            continue;
        // Only connections still waiting for a request are logged; one overdue while replying is
        // closed silently.
        if (connection.phase() == Connection::Phase::Reading)
            log_.writeThrottled(EventKind::BadRequest,
                                "connection from " + formatEndpoint(connection.peer()) +
                                    " closed: no request in time",
                                now.steady);
        closeConnection(i);
    }
}

void MasterServer::receiveDatagrams(const Instant &now) {
    uint8_t buffer[kDatagramBufferSize];
    // At most kDatagramBatch datagrams per pass, so a flood of UDP cannot hold the loop away from
    // TCP.
    for (size_t i = 0; i < kDatagramBatch; ++i) {
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        const ssize_t got = ::recvfrom(sockets_.udp.get(), buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr *>(&source), &length);
        // Only an empty queue ends the batch; any other error moves on to the next datagram.
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            continue;  // an ICMP error from an earlier send; the next one may be fine
        }
        const std::optional<Datagram> reply =
            service_.receive(buffer, static_cast<size_t>(got), source, now);
        if (reply) {
            ::sendto(sockets_.udp.get(), reply->bytes.data(), reply->bytes.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr *>(&reply->destination),
                     addressLength(reply->destination));
        }
    }
}

}  // namespace brindle::server
