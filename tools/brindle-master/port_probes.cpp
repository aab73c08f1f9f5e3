#include "port_probes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include "address_text.h"
#include "common/master_protocol.h"
#include "common/net/socket_address.h"
#include "connection.h"
#include "text_fields.h"

namespace brindle::server {
namespace {

constexpr char kPing[] = {'P', 'I', 'N', 'G'};
constexpr char kPong[] = {'P', 'O', 'N', 'G'};
constexpr size_t kPortDigits = 5;

// A socket of its own, connected to the caller's address and the probed
// port: the kernel picks a fresh local port, and only datagrams from that
// very address and port are delivered to it.
UniqueFd openProbeSocket(const SocketAddress &target) {
    UniqueFd socket(::socket(target.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.isValid())
        return {};
    if (target.family() == AF_INET6) {
        const int off = 0;
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::connect(socket.get(), target.data(), target.length()) != 0)
        return {};
    return socket;
}

}  // namespace

std::optional<uint16_t> parseProbePortRequest(std::string_view line) {
    const std::vector<std::string_view> fields = splitAtBlanks(line);
    if (fields.size() != 2 || fields[0] != kRequestProbePort)
        return std::nullopt;
    const std::optional<uint64_t> port = parseDecimal(fields[1], kPortDigits);
    if (!port || *port == 0 || *port > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(*port);
}

std::optional<bool> PortProbes::begin(Connection &connection, const Instant &now,
                                      std::chrono::milliseconds replyTimeout) {
    // A repeated line end may complete the same request again while its
    // probe runs: it is the same request, not a new one.
    for (const Probe &probe : probes_) {
        if (probe.connection == &connection)
            return true;
    }
    const std::optional<uint16_t> port = parseProbePortRequest(connection.requestLine());
    if (!port)
        return std::nullopt;
    // Only ever the address the request came from: the port is all the
    // caller chooses.
    SocketAddress target = SocketAddress::fromStorage(connection.peer());
    target.setPort(*port);
    const std::string who = target.unmapped().endpointText();
    const char *refusal = nullptr;
    if (probes_.size() >= kMaxPendingProbes)
        refusal = "too many waiting";
    else if (!limiter_.allow(connection.peer(), now.steady))
        refusal = "too many from its address";
    if (refusal != nullptr) {
        log_.writeThrottled(EventKind::RateLimited, "port probe of " + who + " refused: " + refusal,
                            now.steady);
        return connection.startReply("busy\r\n", now.steady, replyTimeout) !=
               Connection::Event::Closed;
    }
    UniqueFd socket = openProbeSocket(target);
    if (!socket.isValid() || ::send(socket.get(), kPing, sizeof kPing, MSG_DONTWAIT) < 0) {
        // Nothing left this machine, so nothing can come back.
        return connection.startReply("no-reply\r\n", now.steady, replyTimeout) !=
               Connection::Event::Closed;
    }
    probes_.push_back({&connection, std::move(socket), now.steady + kPortProbeWait});
    return true;
}

void PortProbes::watch(std::vector<pollfd> &pollSet) const {
    for (const Probe &probe : probes_)
        pollSet.push_back({probe.socket.get(), POLLIN, 0});
}

PortProbes::Outcome PortProbes::readReplies(const Probe &probe) {
    char datagram[16];
    for (size_t i = 0; i < kProbeReadBatch; ++i) {
        const ssize_t got = ::recv(probe.socket.get(), datagram, sizeof datagram, 0);
        if (got < 0) {
            if (errno == ECONNREFUSED)
                return Outcome::Refused;
            return Outcome::Waiting;
        }
        if (static_cast<size_t>(got) == sizeof kPong &&
            std::memcmp(datagram, kPong, sizeof kPong) == 0)
            return Outcome::Answered;
    }
    return Outcome::Waiting;
}

void PortProbes::serve(const pollfd *entries, size_t count, const Instant &now,
                       std::chrono::milliseconds replyTimeout) {
    for (size_t e = 0; e < count; ++e) {
        if (entries[e].revents == 0)
            continue;
        for (size_t i = 0; i < probes_.size(); ++i) {
            if (probes_[i].socket.get() != entries[e].fd)
                continue;
            switch (readReplies(probes_[i])) {
                case Outcome::Answered:
                    finish(i, "ok\r\n", now, replyTimeout);
                    break;
                case Outcome::Refused:
                    finish(i, "no-reply\r\n", now, replyTimeout);
                    break;
                case Outcome::Waiting:
                    break;
            }
            break;
        }
    }
    for (size_t i = probes_.size(); i-- > 0;) {
        if (now.steady >= probes_[i].deadline)
            finish(i, "no-reply\r\n", now, replyTimeout);
    }
}

void PortProbes::finish(size_t index, const char *reply, const Instant &now,
                        std::chrono::milliseconds replyTimeout) {
    // A reply that cannot go out leaves the connection to the server's own
    // clean-up: it errs at the next poll or runs out of time.
    probes_[index].connection->startReply(reply, now.steady, replyTimeout);
    probes_.erase(probes_.begin() + static_cast<std::ptrdiff_t>(index));
}

void PortProbes::forget(const Connection *connection) {
    probes_.erase(
        std::remove_if(probes_.begin(), probes_.end(),
                       [connection](const Probe &probe) { return probe.connection == connection; }),
        probes_.end());
}

SteadyTime PortProbes::nextDeadline() const {
    SteadyTime next = SteadyTime::max();
    for (const Probe &probe : probes_)
        next = std::min(next, probe.deadline);
    return next;
}

}  // namespace brindle::server
