/*
 * Builds a channel list by asking a master server for its entries, looking up each entry's host
 * through further master exchanges, and timing one UDP PING per distinct host. The caller polls
 * the descriptors from pollSet until deadline, then passes the ready entries and the time to
 * handle, which feeds the resolver, advances the exchanges, starts more look-ups up to the
 * concurrency limit and times out unanswered probes. Rows appear through complete, at most one per
 * entry, and takeRows hands out those added since its last call. Once finish runs, handle no
 * longer advances exchanges or look-ups.
 */
#include "master/channel_directory.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "master/master_wire_list.h"
#include "tunnel/control_codes.h"

namespace brindle {

namespace {

// Datagrams read per call, so a flood at the probe socket cannot hold the
// caller's loop.
constexpr int kDatagramsPerCall = 256;
constexpr size_t kHostTextSize = 256;

// The same host and port always give the same key: destinations and
// sources are both in the probe socket's family.
std::string endpointKey(const SocketAddress &address) {
    // Probes are keyed by this text, so entries naming the same host and port share one PING and
    // its result.
    return address.endpointText();
}

bool wouldBlock() {
    // EINTR is treated like an empty queue, so receivePongs returns instead of retrying.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

// Apart from the two sentinels, values below 1 show as "<1 ms"; 37 gives "37 ms".
std::string directoryPingText(int probe) {
    if (probe == kDirectoryNoAnswer)
        return "???";
    if (probe == kDirectoryProbeFailed)
        return "Error";
    if (probe >= 1)
        return std::to_string(probe) + " ms";
    return "<1 ms";
}

// One master exchange: the list query when isList, otherwise the look-up for entries_[entry]; done
// marks it for removal at the end of handle.
struct ChannelDirectory::Exchange {
    MasterExchange exchange;
    bool isList = false;
    size_t entry = 0;
    bool done = false;
};

// One PING per destination; result is set once answered or failed, and waiting holds every entry
// sharing that destination.
struct ChannelDirectory::Probe {
    TimePoint sent{};
    std::optional<int> result;
    std::vector<size_t> waiting;
};

ChannelDirectory::ChannelDirectory(DirectoryLimits limits) : limits_(limits) {
    // A concurrency of 0 would keep startLookups from ever starting a look-up.
    if (limits_.concurrency == 0)
        limits_.concurrency = 1;
}

ChannelDirectory::~ChannelDirectory() = default;

bool ChannelDirectory::start(const std::string &host, uint16_t port, TimePoint now) {
    masterPort_ = port;
    resolver_.start(masterServerQuery(host, std::to_string(port)));
    resolving_ = true;
    // The resolver may finish at once; then the list starts now and false means only that
    // resolution failed.
    if (!resolver_.finished())
        return true;
    startList(now);
    return error_ != DirectoryError::MasterUnresolved;
}

void ChannelDirectory::startList(TimePoint now) {
    resolving_ = false;
    if (!resolver_.resolved()) {
        finish(DirectoryError::MasterUnresolved);
        return;
    }
    // Only the first resolved address is used as the master.
    const net::ResolvedAddress &first = resolver_.addresses().front();
    std::memcpy(&master_, &first.address, sizeof master_);
    masterLength_ = first.length;

    auto list = std::make_unique<Exchange>();
    list->isList = true;
    MasterQuery query = listQuery(entries_, limits_.exchangeTimeout);
    query.wholeTimeout = limits_.exchangeTimeout;
    list->exchange.start(reinterpret_cast<const sockaddr *>(&master_), masterLength_,
                         std::move(query), now);
    exchanges_.push_back(std::move(list));
    // An exchange already finished at start is taken as no connection.
    if (exchanges_.front()->exchange.finished()) {
        finish(DirectoryError::NoConnection);
        exchanges_.clear();
    }
}

std::vector<pollfd> ChannelDirectory::pollSet() const {
    std::vector<net::Watch> watches;
    if (resolving_)
        resolver_.addWatches(watches);
    for (const auto &exchange : exchanges_) {
        if (!exchange->done)
            exchange->exchange.addWatches(watches);
    }
    std::vector<pollfd> set;
    for (const net::Watch &watch : watches)
        set.push_back({watch.fd,
                       static_cast<short>(((watch.events & net::kReadable) ? POLLIN : 0) |
                                          ((watch.events & net::kWritable) ? POLLOUT : 0)),
                       0});
    // The probe socket is watched only while entries still await a pong.
    if (udp_.isValid() && pending_ > 0)
        set.push_back({udp_.get(), POLLIN, 0});
    return set;
}

std::optional<TimePoint> ChannelDirectory::deadline() const {
    if (finished_)
        return std::nullopt;
    std::optional<TimePoint> soonest;
    for (const auto &exchange : exchanges_) {
        const net::SteadyTime due = exchange->exchange.deadline();
        if (due != net::kNever && (!soonest || due < *soonest))
            soonest = due;
    }
    if (probeDeadline_ && (!soonest || *probeDeadline_ < *soonest))
        soonest = probeDeadline_;
    return soonest;
}

void ChannelDirectory::handle(const std::vector<pollfd> &ready, TimePoint now) {
    for (const pollfd &entry : ready) {
        if (entry.revents == 0)
            continue;
        unsigned events = 0;
        // Hang-up and error conditions map to both readable and writable so the owner meets the
        // error on its next read or write.
        if (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
            events |= net::kReadable;
        if (entry.revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))
            events |= net::kWritable;
        if (udp_.isValid() && entry.fd == udp_.get()) {
            receivePongs(now);
            continue;
        }
        // While resolving, every ready descriptor other than the probe socket goes to the
        // resolver.
        if (resolving_) {
            resolver_.onReady(entry.fd, events, now);
            if (resolver_.finished())
                startList(now);
            continue;
        }
        for (auto &exchange : exchanges_) {
            if (exchange->done)
                continue;
            std::vector<net::Watch> watches;
            exchange->exchange.addWatches(watches);
            // An exchange is matched only by its first watch's descriptor, and the first match
            // takes the event.
            if (!watches.empty() && watches.front().fd == entry.fd) {
                exchange->exchange.onReady(entry.fd, events, now);
                break;
            }
        }
    }
    for (auto &exchange : exchanges_) {
        if (finished_ || exchange->done)
            continue;
        // onTime runs for every live exchange on each call, so timeouts fire without any
        // readiness.
        exchange->exchange.onTime(now);
        if (exchange->exchange.finished())
            serveExchange(*exchange, now);
    }
    // Erased backwards so the remaining indexes stay valid.
    for (size_t i = exchanges_.size(); i-- > 0;) {
        if (exchanges_[i]->done)
            exchanges_.erase(exchanges_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (finished_)
        return;
    startLookups(now);
    // After the shared probe deadline, every unanswered probe is given kDirectoryNoAnswer for all
    // its waiting entries.
    if (probeDeadline_ && now >= *probeDeadline_) {
        for (auto &entry : probes_) {
            if (!entry.second.result) {
                entry.second.result = kDirectoryNoAnswer;
                for (size_t waiting : entry.second.waiting)
                    complete(waiting, kDirectoryNoAnswer);
            }
        }
    }
    checkDone();
}

void ChannelDirectory::serveExchange(Exchange &exchange, TimePoint now) {
    exchange.done = true;
    if (exchange.isList) {
        finishList(exchange.exchange.result());
        return;
    }
    char host[kHostTextSize] = {};
    uint16_t port = 0;
    // A look-up out of time, or without a host, leaves its channel out.
    if (exchange.exchange.lookupResult(host, sizeof host, &port) != LookupResult::Found)
        return;
    // Host texts from the master server are addresses; a name is not looked
    // up, so nothing here waits on a resolver.
    const SocketAddress address = numericAddress(host, port);
    // A host text that is not a numeric address gives the entry a failed probe.
    if (!address.isSet())
        complete(exchange.entry, kDirectoryProbeFailed);
    else
        probe(exchange.entry, address, now);
}

void ChannelDirectory::finishList(MasterResult result) {
    if (result == MasterResult::Ok) {
        listDone_ = true;
        // rows_ gets one slot per entry here; complete ignores any index outside it.
        rows_.assign(entries_.size(), std::nullopt);
        return;
    }
    finish(result == MasterResult::ReplyTooLong ? DirectoryError::ListTooLong
                                                : DirectoryError::NoConnection);
}

void ChannelDirectory::startLookups(TimePoint now) {
    if (!listDone_)
        return;
    // Every exchange in flight counts toward the limit; an entry without a look-up query is
    // skipped and never gets a row.
    while (nextLookup_ < entries_.size() && exchanges_.size() < limits_.concurrency) {
        const size_t entry = nextLookup_++;
        std::optional<MasterQuery> query =
            lookupQuery(entries_[entry].name, limits_.exchangeTimeout);
        if (!query)
            continue;
        query->wholeTimeout = limits_.exchangeTimeout;
        auto exchange = std::make_unique<Exchange>();
        exchange->entry = entry;
        exchange->exchange.start(reinterpret_cast<const sockaddr *>(&master_), masterLength_,
                                 std::move(*query), now);
        // An exchange already finished at start is served at once rather than queued.
        if (exchange->exchange.finished())
            serveExchange(*exchange, now);
        else
            exchanges_.push_back(std::move(exchange));
    }
    // Every look-up answered: the probes have until a while after the last
    // PING, all together.
    if (nextLookup_ >= entries_.size() && exchanges_.empty() && pending_ > 0 && !probeDeadline_)
        probeDeadline_ = lastPing_ + limits_.probeWait;
}

void ChannelDirectory::probe(size_t entry, const SocketAddress &host, TimePoint now) {
    if (!udp_.isValid()) {
        // Created on the first probe; dual-stack with IPV6_V6ONLY off so IPv4 hosts are reached as
        // mapped addresses, else an IPv4-only socket.
        udp_ = UniqueFd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (udp_.isValid()) {
            const int off = 0;
            ::setsockopt(udp_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        } else {
            udp_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        }
    }
    if (!udp_.isValid()) {
        complete(entry, kDirectoryProbeFailed);
        return;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(udp_.get(), reinterpret_cast<sockaddr *>(&bound), &length);
    const bool v6Socket = bound.ss_family == AF_INET6;
    // An IPv4-only socket cannot reach an IPv6 host.
    if (!v6Socket && host.family() == AF_INET6) {
        complete(entry, kDirectoryProbeFailed);
        return;
    }
    // Mapping makes the key match the form in which a dual-stack socket reports the pong's source.
    const SocketAddress destination = v6Socket ? host.mappedToIpv6() : host;
    const std::string key = endpointKey(destination);
    auto found = probes_.find(key);
    // A repeated destination reuses the known result, or joins the waiting list without another
    // PING.
    if (found != probes_.end()) {
        if (found->second.result) {
            complete(entry, *found->second.result);
        } else {
            found->second.waiting.push_back(entry);
            ++pending_;
        }
        return;
    }
    Probe &fresh = probes_[key];
    fresh.sent = now;
    if (::sendto(udp_.get(), kProbeCode.data(), kProbeCode.size(), 0, destination.data(),
                 destination.length()) != static_cast<ssize_t>(kProbeCode.size())) {
        // Storing the failure makes later entries with this destination fail at once.
        fresh.result = kDirectoryProbeFailed;
        complete(entry, kDirectoryProbeFailed);
        return;
    }
    fresh.waiting.push_back(entry);
    ++pending_;
    // lastPing_ moves only on a successful send, so the probe deadline counts from the last PING
    // that left.
    lastPing_ = now;
}

void ChannelDirectory::receivePongs(TimePoint now) {
    for (int i = 0; i < kDatagramsPerCall; ++i) {
        uint8_t buffer[64];
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        const ssize_t got = ::recvfrom(udp_.get(), buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr *>(&source), &length);
        if (got < 0) {
            if (wouldBlock())
                return;
            // These errors still count toward the per-call limit, so a stream of them cannot hold
            // the loop.
            continue;  // an ICMP error for an earlier PING
        }
        if (got != static_cast<ssize_t>(kControlCodeLength) ||
            std::memcmp(buffer, kProbeReplyCode.data(), kControlCodeLength) != 0)
            continue;
        auto found = probes_.find(endpointKey(SocketAddress::fromStorage(source)));
        // Replies from unknown sources or already answered destinations are ignored.
        if (found == probes_.end() || found->second.result)
            continue;
        // Measured from the PING's send time and truncated, so a reply under 1 ms gives 0, shown
        // as "<1 ms".
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - found->second.sent)
                .count());
        found->second.result = ms;
        for (size_t waiting : found->second.waiting)
            complete(waiting, ms);
    }
}

void ChannelDirectory::complete(size_t entry, int ping) {
    // The first result for an entry wins; later ones are dropped.
    if (entry >= rows_.size() || rows_[entry])
        return;
    rows_[entry] = DirectoryRow{entries_[entry].name, entries_[entry].clients, ping};
    fresh_.push_back(entry);
}

void ChannelDirectory::finish(DirectoryError error) {
    finished_ = true;
    error_ = error;
    // Closed by handle, which may be in the middle of one of them.
    for (auto &exchange : exchanges_)
        exchange->done = true;
}

void ChannelDirectory::checkDone() {
    // Finished only when the list is in, every look-up has been started and no exchange remains.
    if (finished_ || !listDone_ || nextLookup_ < entries_.size() || !exchanges_.empty())
        return;
    size_t waiting = 0;
    for (const auto &entry : probes_) {
        if (!entry.second.result)
            waiting += entry.second.waiting.size();
    }
    // pending_ is recounted from unanswered probes, since complete never lowers it; after the
    // probe deadline every probe has a result, so this reaches 0.
    pending_ = waiting;
    if (pending_ == 0)
        finish(DirectoryError::None);
}

std::vector<DirectoryRow> ChannelDirectory::takeRows() {
    std::vector<DirectoryRow> taken;
    // Rows come out in completion order, not entry order.
    for (size_t entry : fresh_)
        taken.push_back(*rows_[entry]);
    fresh_.clear();
    return taken;
}

std::vector<DirectoryRow> ChannelDirectory::rows() const {
    std::vector<DirectoryRow> all;
    // All filled rows, in entry order, without clearing what takeRows has yet to hand out.
    for (const auto &row : rows_) {
        if (row)
            all.push_back(*row);
    }
    return all;
}

}  // namespace brindle
