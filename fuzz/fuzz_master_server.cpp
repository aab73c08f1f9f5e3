// The master server's side: request lines and announcement datagrams from a
// few fixed sources, with time steps, go through the parsers and the service
// that answers them. Whatever comes in, every reply must be one line that the
// client's own readers take as a proper answer, every "bnat" the server
// sends must be one a host accepts, and a request or announcement without
// the owning code never takes, renews, releases or redirects a channel.
//
// Input: a list of operations. Byte op: low 2 bits the kind (0 request
// bytes, 1 datagram, 2 time step), next 2 bits the source; then a length
// byte and the bytes, or for a time step the seconds.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "announcement.h"
#include "channel_name.h"
#include "event_log.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/support/hang_watchdog.h"
#include "master/master_wire.h"
#include "master/master_wire_list.h"
#include "master_service.h"
#include "request.h"
#include "tunnel/bnat_request.h"

namespace {

using namespace brindle::server;
using brindle::kMasterRequestMaxLine;

sockaddr_storage ipv4(const char *text, uint16_t port) {
    sockaddr_storage storage{};
    auto *address = reinterpret_cast<sockaddr_in *>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    inet_pton(AF_INET, text, &address->sin_addr);
    return storage;
}

sockaddr_storage ipv6(const char *text, uint16_t port) {
    sockaddr_storage storage{};
    auto *address = reinterpret_cast<sockaddr_in6 *>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &address->sin6_addr);
    return storage;
}

constexpr std::chrono::hours kCentury{24 * 365 * 100};

// Two sources share an IP; one is IPv6; one is IPv4-mapped IPv6.
const sockaddr_storage kSources[] = {
    ipv4("192.0.2.1", 5000),
    ipv4("192.0.2.1", 40000),
    ipv6("2001:db8::7", 5000),
    ipv6("::ffff:198.51.100.9", 62000),
};

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

void checkLineScan(const uint8_t *data, size_t size) {
    const LineScan scan = scanRequestLine(data, size);
    const void *end = nullptr;
    for (size_t i = 0; i < size && !end; ++i) {
        if (isLineEnd(static_cast<char>(data[i])))
            end = data + i;
    }
    if (scan.status == LineStatus::Complete) {
        FUZZ_CHECK(end == data + scan.length);
        FUZZ_CHECK(scan.length < kMasterRequestMaxLine);
    } else if (scan.status == LineStatus::TooLong) {
        FUZZ_CHECK(end == nullptr || end >= data + kMasterRequestMaxLine);
    } else {
        FUZZ_CHECK(end == nullptr && size < kMasterRequestMaxLine);
    }
}

void checkRequest(std::string_view line) {
    const Request request = parseRequest(line);
    if (!request.argumentsValid)
        return;
    if (request.kind == RequestKind::LeaseChannel || request.kind == RequestKind::VerifyChannel ||
        request.kind == RequestKind::LookupChannel)
        FUZZ_CHECK(isValidChannelName(request.channel));
}

// The reply must be exactly one line, and what the client makes of it must
// be an answer, not a failure to understand.
void checkAnswer(std::string_view line, const std::string &reply) {
    FUZZ_CHECK(reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0);
    for (size_t i = 0; i + 2 < reply.size(); ++i)
        FUZZ_CHECK(!isLineEnd(reply[i]));

    const Request request = parseRequest(line);
    if (!request.argumentsValid)
        return;
    switch (request.kind) {
        case RequestKind::LookupChannel: {
            // Read from one receive of at most 256 bytes.
            FUZZ_CHECK(reply.size() <= brindle::kLookupReplySize);
            char host[256];
            uint16_t port = 0;
            const brindle::LookupResult result =
                brindle::parseLookupReply(reply.data(), reply.size(), host, sizeof host, &port);
            FUZZ_CHECK(result == brindle::LookupResult::Found ||
                       result == brindle::LookupResult::NotFound);
            break;
        }
        case RequestKind::ListChannels: {
            std::vector<brindle::ChannelListEntry> entries;
            FUZZ_CHECK(brindle::readChannelList(reply.data(), reply.size(), entries) ==
                       brindle::ChannelListReader::Step::Complete);
            for (const auto &entry : entries)
                FUZZ_CHECK(isValidChannelName(entry.name));
            break;
        }
        case RequestKind::LeaseChannel:
        case RequestKind::VerifyChannel:
        case RequestKind::ReleaseChannel:
            // The client reads these into 511 bytes.
            FUZZ_CHECK(reply.size() <= 511);
            break;
        case RequestKind::GetIp:
            // The window reads the address into 255 bytes.
            FUZZ_CHECK(reply.size() <= 255);
            break;
        case RequestKind::Unknown:
            break;
    }
}

void checkDatagram(const uint8_t *data, size_t size) {
    if (const auto host = parseHostAnnouncement(data, size)) {
        FUZZ_CHECK(isValidChannelName(host->channel));
        FUZZ_CHECK(isValidCode(host->code));
    }
    if (const auto channel = parseJoinAnnouncement(data, size))
        FUZZ_CHECK(isValidChannelName(*channel));
}

// Who owns what, as seen from outside: the code of the lease that made each
// channel, learnt when a lease of a free name was answered "ok".
class OwnershipOracle {
public:
    explicit OwnershipOracle(MasterService &service) : service_(service) {}

    void answer(std::string_view line, const sockaddr_storage &source, const Instant &now,
                const std::string &reply) {
        const Request request = parseRequest(line);
        if (!request.argumentsValid || (request.kind != RequestKind::LeaseChannel &&
                                        request.kind != RequestKind::VerifyChannel &&
                                        request.kind != RequestKind::ReleaseChannel))
            return;
        const std::string key = foldChannelName(request.channel);
        const bool ok = reply == "ok\r\n";
        if (wasLive_) {
            const bool owning = owners_.count(key) > 0 && owners_[key] == request.code;
            FUZZ_CHECK(!ok || owning);
            const Lease *after = service_.leases().find(request.channel, now.wall);
            if (!owning && after != nullptr)
                FUZZ_CHECK(after->lastUsed == lastUsed_);
        } else if (ok) {
            FUZZ_CHECK(request.kind == RequestKind::LeaseChannel);
            owners_[key] = request.code;
        }
        if (ok && request.kind == RequestKind::ReleaseChannel)
            owners_.erase(key);
        (void)source;
    }

    // Notes what a request or announcement for channel finds before it runs.
    void before(std::string_view channel, const Instant &now) {
        const Lease *lease = service_.leases().find(channel, now.wall);
        wasLive_ = lease != nullptr;
        lastUsed_ = lease != nullptr ? lease->lastUsed : WallTime{};
        hostBefore_ = lookup(channel, now);
    }
    void beforeRequest(std::string_view line, const Instant &now) {
        const Request request = parseRequest(line);
        before(request.argumentsValid ? std::string_view(request.channel) : std::string_view(),
               now);
    }

    void announced(const HostAnnouncement &announcement, const Instant &now) {
        const std::string key = foldChannelName(announcement.channel);
        const bool owning = wasLive_ && owners_.count(key) > 0 && owners_[key] == announcement.code;
        if (owning)
            return;
        FUZZ_CHECK(lookup(announcement.channel, now) == hostBefore_);
        const Lease *after = service_.leases().find(announcement.channel, now.wall);
        if (after != nullptr)
            FUZZ_CHECK(after->lastUsed == lastUsed_);
    }

private:
    std::string lookup(std::string_view channel, const Instant &now) {
        if (channel.empty())
            return {};
        return service_.answer("lookup-channel " + std::string(channel), kSources[0], now);
    }

    MasterService &service_;
    std::map<std::string, std::string> owners_;
    bool wasLive_ = false;
    WallTime lastUsed_{};
    std::string hostBefore_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const brindle::fuzz::HangGuard guard;
    static std::FILE *sink = std::fopen("/dev/null", "w");
    EventLog log(sink);
    ServerOptions options;
    options.maxChannels = 8;  // small, so that a full table is reachable
    MasterService service(options, log);
    OwnershipOracle oracle(service);
    const Instant start{SteadyTime{} + std::chrono::hours(1),
                        WallTime{} + std::chrono::hours(24 * 365 * 50)};
    Instant now = start;

    size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        const sockaddr_storage &source = kSources[(op >> 2) % std::size(kSources)];
        const size_t length = at < size ? data[at++] : 0;
        const size_t take = std::min(length, size - at);
        const uint8_t *bytes = data + at;
        switch (op & 3) {
            case 0: {
                checkLineScan(bytes, take);
                const LineScan scan = scanRequestLine(bytes, take);
                if (scan.status == LineStatus::Complete) {
                    const std::string_view line(reinterpret_cast<const char *>(bytes), scan.length);
                    checkRequest(line);
                    oracle.beforeRequest(line, now);
                    const std::string reply = service.answer(line, source, now);
                    checkAnswer(line, reply);
                    oracle.answer(line, source, now, reply);
                }
                at += take;
                break;
            }
            case 1: {
                checkDatagram(bytes, take);
                const auto host = parseHostAnnouncement(bytes, take);
                if (host)
                    oracle.before(host->channel, now);
                const auto reply = service.receive(bytes, take, source, now);
                if (host)
                    oracle.announced(*host, now);
                if (reply) {
                    const auto bnat =
                        brindle::parseBnat(reinterpret_cast<const uint8_t *>(reply->bytes.data()),
                                           reply->bytes.size());
                    FUZZ_CHECK(bnat.has_value());
                    FUZZ_CHECK(reply->destination.ss_family == AF_INET ||
                               reply->destination.ss_family == AF_INET6);
                }
                at += take;
                break;
            }
            default:
                // The length byte is the step in seconds; a high op bit makes the
                // wall clock leap (expired leases). Clocks stop a century on, as
                // no real clock gets near the end of its range.
                if (now.wall - start.wall < kCentury) {
                    now.steady += std::chrono::seconds(length);
                    now.wall += std::chrono::seconds(length) * (op & 0x80 ? 100000 : 1);
                }
                service.sweep(now);
                break;
        }
    }
    return 0;
}
