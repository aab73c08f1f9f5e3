#include "master/channel_directory.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "master/master_wire_list.h"
#include "tunnel/control_codes.h"

namespace brindle {

namespace {

constexpr char kListRequest[] = "list-channels\r\n";
// Datagrams read per call, so a flood at the probe socket cannot hold the
// caller's loop.
constexpr int kDatagramsPerCall = 256;
constexpr size_t kListBytesPerCall = 64 * 1024;
constexpr size_t kHostTextSize = 256;

// The same host and port always give the same key, whatever the family of
// the socket that reached it.
std::string endpointKey(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        return std::string(reinterpret_cast<const char *>(&v6.sin6_addr), sizeof v6.sin6_addr) +
               std::string(reinterpret_cast<const char *>(&v6.sin6_port), 2);
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
    return std::string(reinterpret_cast<const char *>(&v4.sin_addr), sizeof v4.sin_addr) +
           std::string(reinterpret_cast<const char *>(&v4.sin_port), 2);
}

// An IPv4 address in the IPv4-mapped form an IPv6 socket sends to.
sockaddr_storage mapped(const sockaddr_storage &address) {
    if (address.ss_family != AF_INET)
        return address;
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
    sockaddr_storage result{};
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(result);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = 0xff;
    v6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    return result;
}

socklen_t lengthOf(const sockaddr_storage &address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Host texts from the master server are addresses; a name is not looked up,
// so nothing here waits on a resolver.
bool numericAddress(const char *host, uint16_t port, sockaddr_storage *address) {
    if (host == nullptr || *host == '\0')
        return false;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
        return false;
    std::memset(address, 0, sizeof *address);
    std::memcpy(address, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return true;
}

bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

std::string directoryPingText(int probe) {
    if (probe == kDirectoryNoAnswer)
        return "???";
    if (probe == kDirectoryProbeFailed)
        return "Error";
    if (probe >= 1)
        return std::to_string(probe) + " ms";
    return "<1 ms";
}

struct ChannelDirectory::Exchange {
    explicit Exchange(std::vector<ChannelListEntry> &entries) : reader(entries) {}
    ~Exchange() {
        if (fd >= 0)
            ::close(fd);
    }

    int fd = -1;
    bool isList = false;
    size_t entry = 0;
    std::string request;
    size_t sent = 0;
    Clock::time_point deadline{};
    bool done = false;
    ChannelListReader reader;
    char reply[kLookupReplySize] = {};
    size_t received = 0;
};

struct ChannelDirectory::Probe {
    Clock::time_point sent{};
    std::optional<int> result;
    std::vector<size_t> waiting;
};

ChannelDirectory::ChannelDirectory(DirectoryLimits limits) : limits_(limits) {
    if (limits_.concurrency == 0)
        limits_.concurrency = 1;
}

ChannelDirectory::~ChannelDirectory() {
    if (udp_ >= 0)
        ::close(udp_);
}

bool ChannelDirectory::start(const std::string &host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (host.empty() ||
        getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        finish(DirectoryError::MasterUnresolved);
        return false;
    }
    std::memcpy(&master_, found->ai_addr, found->ai_addrlen);
    masterLength_ = found->ai_addrlen;
    freeaddrinfo(found);

    auto list = std::make_unique<Exchange>(entries_);
    list->isList = true;
    list->request = kListRequest;
    exchanges_.push_back(std::move(list));
    openExchange(0);
    if (exchanges_.front()->done) {
        finish(DirectoryError::NoConnection);
        exchanges_.clear();
    }
    return true;
}

void ChannelDirectory::openExchange(size_t index) {
    Exchange &exchange = *exchanges_[index];
    exchange.deadline = Clock::now() + limits_.exchangeTimeout;
    exchange.fd = ::socket(master_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (exchange.fd < 0) {
        exchange.done = true;
        return;
    }
    if (master_.ss_family == AF_INET6) {
        const int off = 0;
        ::setsockopt(exchange.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::connect(exchange.fd, reinterpret_cast<const sockaddr *>(&master_), masterLength_) != 0 &&
        errno != EINPROGRESS)
        exchange.done = true;
}

std::vector<pollfd> ChannelDirectory::pollSet() const {
    std::vector<pollfd> set;
    for (const auto &exchange : exchanges_) {
        if (exchange->fd >= 0 && !exchange->done)
            set.push_back(
                {exchange->fd,
                 static_cast<short>(exchange->sent < exchange->request.size() ? POLLOUT : POLLIN),
                 0});
    }
    if (udp_ >= 0 && pending_ > 0)
        set.push_back({udp_, POLLIN, 0});
    return set;
}

std::optional<ChannelDirectory::Clock::time_point> ChannelDirectory::deadline() const {
    if (finished_)
        return std::nullopt;
    std::optional<Clock::time_point> soonest;
    for (const auto &exchange : exchanges_) {
        if (!soonest || exchange->deadline < *soonest)
            soonest = exchange->deadline;
    }
    if (probeDeadline_ && (!soonest || *probeDeadline_ < *soonest))
        soonest = probeDeadline_;
    return soonest;
}

void ChannelDirectory::handle(const std::vector<pollfd> &ready, Clock::time_point now) {
    for (const pollfd &entry : ready) {
        if (entry.revents == 0)
            continue;
        if (entry.fd == udp_) {
            receivePongs(now);
            continue;
        }
        for (auto &exchange : exchanges_) {
            if (exchange->fd == entry.fd && !exchange->done) {
                serveExchange(*exchange, entry.revents, now);
                break;
            }
        }
    }
    for (auto &exchange : exchanges_) {
        if (!finished_ && !exchange->done && now >= exchange->deadline) {
            if (exchange->isList)
                finishList(MasterResult::NoExchange);
            exchange->done = true;  // a look-up out of time leaves its channel out
        }
    }
    for (size_t i = exchanges_.size(); i-- > 0;) {
        if (exchanges_[i]->done)
            exchanges_.erase(exchanges_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (finished_)
        return;
    startLookups(now);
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

void ChannelDirectory::serveExchange(Exchange &exchange, short revents, Clock::time_point now) {
    if (exchange.sent < exchange.request.size()) {
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(exchange.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        const ssize_t put = error != 0
                                ? -1
                                : ::send(exchange.fd, exchange.request.data() + exchange.sent,
                                         exchange.request.size() - exchange.sent, MSG_NOSIGNAL);
        if (put < 0 && (error != 0 || !wouldBlock())) {
            if (exchange.isList)
                finishList(MasterResult::NoExchange);
            exchange.done = true;
            return;
        }
        if (put > 0)
            exchange.sent += static_cast<size_t>(put);
        return;
    }
    if (exchange.isList) {
        char buffer[4096];
        size_t taken = 0;
        while (taken < kListBytesPerCall) {
            const ssize_t got = ::recv(exchange.fd, buffer, sizeof buffer, 0);
            if (got < 0 && wouldBlock())
                return;
            if (got <= 0) {
                finishList(MasterResult::NoExchange);
                exchange.done = true;
                return;
            }
            taken += static_cast<size_t>(got);
            for (ssize_t i = 0; i < got; ++i) {
                switch (exchange.reader.feed(buffer[i])) {
                    case ChannelListReader::Step::More:
                        continue;
                    case ChannelListReader::Step::Complete:
                        exchange.done = true;
                        finishList(MasterResult::Ok);
                        return;
                    case ChannelListReader::Step::TooLong:
                        exchange.done = true;
                        finishList(MasterResult::ReplyTooLong);
                        return;
                }
            }
        }
        return;
    }
    const ssize_t got = ::recv(exchange.fd, exchange.reply + exchange.received,
                               sizeof exchange.reply - exchange.received, 0);
    if (got < 0 && wouldBlock())
        return;
    if (got > 0)
        exchange.received += static_cast<size_t>(got);
    const bool lineEnded = std::memchr(exchange.reply, '\n', exchange.received) != nullptr ||
                           std::memchr(exchange.reply, '\r', exchange.received) != nullptr;
    if (got <= 0 || lineEnded || exchange.received == sizeof exchange.reply) {
        exchange.done = true;
        char host[kHostTextSize] = {};
        uint16_t port = 0;
        if (parseLookupReply(exchange.reply, exchange.received, host, sizeof host, &port) !=
            LookupResult::Found)
            return;  // no host: the channel gets no row
        sockaddr_storage address{};
        if (!numericAddress(host, port, &address))
            complete(exchange.entry, kDirectoryProbeFailed);
        else
            probe(exchange.entry, address, now);
    }
}

void ChannelDirectory::finishList(MasterResult result) {
    if (result == MasterResult::Ok) {
        listDone_ = true;
        rows_.assign(entries_.size(), std::nullopt);
        return;
    }
    finish(result == MasterResult::ReplyTooLong ? DirectoryError::ListTooLong
                                                : DirectoryError::NoConnection);
}

void ChannelDirectory::startLookups(Clock::time_point now) {
    if (!listDone_)
        return;
    (void)now;
    while (nextLookup_ < entries_.size() && exchanges_.size() < limits_.concurrency) {
        const size_t entry = nextLookup_++;
        char request[kRequestBufferSize];
        const int length =
            std::snprintf(request, sizeof request, "lookup-channel %s\r\n", entries_[entry].name);
        if (length < 0 || static_cast<size_t>(length) >= sizeof request)
            continue;
        auto exchange = std::make_unique<Exchange>(entries_);
        exchange->entry = entry;
        exchange->request.assign(request, static_cast<size_t>(length));
        exchanges_.push_back(std::move(exchange));
        openExchange(exchanges_.size() - 1);
    }
    // Every look-up answered: the probes have until a while after the last
    // PING, all together.
    if (nextLookup_ >= entries_.size() && exchanges_.empty() && pending_ > 0 && !probeDeadline_)
        probeDeadline_ = lastPing_ + limits_.probeWait;
}

void ChannelDirectory::probe(size_t entry, const sockaddr_storage &host, Clock::time_point now) {
    if (udp_ < 0) {
        udp_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (udp_ >= 0) {
            const int off = 0;
            ::setsockopt(udp_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        } else {
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        }
    }
    if (udp_ < 0) {
        complete(entry, kDirectoryProbeFailed);
        return;
    }
    sockaddr_storage destination{};
    socklen_t length = sizeof destination;
    ::getsockname(udp_, reinterpret_cast<sockaddr *>(&destination), &length);
    const bool v6Socket = destination.ss_family == AF_INET6;
    if (!v6Socket && host.ss_family == AF_INET6) {
        complete(entry, kDirectoryProbeFailed);
        return;
    }
    destination = v6Socket ? mapped(host) : host;
    const std::string key = endpointKey(destination);
    auto found = probes_.find(key);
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
    if (::sendto(udp_, kProbeCode.data(), kProbeCode.size(), 0,
                 reinterpret_cast<const sockaddr *>(&destination),
                 lengthOf(destination)) != static_cast<ssize_t>(kProbeCode.size())) {
        fresh.result = kDirectoryProbeFailed;
        complete(entry, kDirectoryProbeFailed);
        return;
    }
    fresh.waiting.push_back(entry);
    ++pending_;
    lastPing_ = now;
}

void ChannelDirectory::receivePongs(Clock::time_point now) {
    for (int i = 0; i < kDatagramsPerCall; ++i) {
        uint8_t buffer[64];
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        const ssize_t got = ::recvfrom(udp_, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr *>(&source), &length);
        if (got < 0) {
            if (wouldBlock())
                return;
            continue;  // an ICMP error for an earlier PING
        }
        if (got != static_cast<ssize_t>(kControlCodeLength) ||
            std::memcmp(buffer, kProbeReplyCode.data(), kControlCodeLength) != 0)
            continue;
        auto found = probes_.find(endpointKey(source));
        if (found == probes_.end() || found->second.result)
            continue;
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - found->second.sent)
                .count());
        found->second.result = ms;
        for (size_t waiting : found->second.waiting)
            complete(waiting, ms);
    }
}

void ChannelDirectory::complete(size_t entry, int ping) {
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
    if (finished_ || !listDone_ || nextLookup_ < entries_.size() || !exchanges_.empty())
        return;
    size_t waiting = 0;
    for (const auto &entry : probes_) {
        if (!entry.second.result)
            waiting += entry.second.waiting.size();
    }
    pending_ = waiting;
    if (pending_ == 0)
        finish(DirectoryError::None);
}

std::vector<DirectoryRow> ChannelDirectory::takeRows() {
    std::vector<DirectoryRow> taken;
    for (size_t entry : fresh_)
        taken.push_back(*rows_[entry]);
    fresh_.clear();
    return taken;
}

std::vector<DirectoryRow> ChannelDirectory::rows() const {
    std::vector<DirectoryRow> all;
    for (const auto &row : rows_) {
        if (row)
            all.push_back(*row);
    }
    return all;
}

}  // namespace brindle
