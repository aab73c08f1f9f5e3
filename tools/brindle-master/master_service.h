#pragma once

// What the master server knows and how it answers, without any socket: the
// event loop hands in request lines and datagrams with their source and the
// time, and sends out what comes back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "channel_registry.h"
#include "event_log.h"
#include "instant.h"
#include "lease_journal.h"
#include "lease_store.h"
#include "rate_limiter.h"
#include "request.h"
#include "server_options.h"

namespace brindle::server {

// A host announces once a second; this leaves room for several hosts
// behind one address.
constexpr RateLimit kHostAnnouncementLimit{10.0, 20.0};
// A joining client repeats its join about once a second.
constexpr RateLimit kJoinLimit{5.0, 10.0};
// Fresh names per source, so one address cannot fill the channel table.
constexpr RateLimit kNewLeaseLimit{0.1, 20.0};
// Wrong ownership codes per source, and for each channel from all sources
// together. They bound only what a guesser costs the server: the right code
// is accepted from anyone, whatever was guessed before. Addresses that
// proved the code are not counted.
constexpr RateLimit kSourceGuessLimit{1.0 / 60, 10.0};
constexpr RateLimit kChannelGuessLimit{1.0 / 300, 5.0};
// NAT requests to one host, whoever the joiners claim to be.
constexpr RateLimit kNatRequestLimit{10.0, 20.0};
// NAT requests to one address across all channels: an owner of many
// channels can announce them all from a forged address, and joins must not
// turn the server into a flood aimed there.
constexpr RateLimit kNatPerAddressLimit{10.0, 20.0};
// Renewed leases reach the disk this often; a change of owner at once.
constexpr std::chrono::seconds kRenewalSaveInterval{60};

struct Datagram {
    std::string bytes;
    sockaddr_storage destination{};
};

class MasterService {
public:
    MasterService(const ServerOptions &options, EventLog &log);

    LeaseStore &leases() { return leases_; }
    // Where every change of owner is written before it is answered; none
    // keeps them in memory only.
    void setJournal(LeaseJournal *journal) { journal_ = journal; }

    // The reply to one request line (given without its line end), line end
    // included.
    std::string answer(std::string_view line, const sockaddr_storage &peer, const Instant &now);
    // Handles one datagram; gives the datagram to send in return, if any.
    std::optional<Datagram> receive(const uint8_t *data, size_t size,
                                    const sockaddr_storage &source, const Instant &now);
    // Drops expired leases and silent channels; called about once a second.
    void sweep(const Instant &now);

    // Writes the last uses gathered since the last call, at most once per
    // kRenewalSaveInterval unless forced.
    void flushRenewals(const Instant &now, bool force = false);

private:
    enum class CodeCheck { Match, Wrong, Refused };

    // The one place a presented code meets a lease's, compared in constant
    // time before anything else. Refused: a wrong code from a source or for a
    // channel that has used up its wrong guesses; answered like Wrong.
    CodeCheck checkCode(Lease &lease, std::string_view code, const sockaddr_storage &peer,
                        const Instant &now);
    bool isTrusted(const Lease &lease, const std::string &source, const Instant &now);

    std::string answerLease(const Request &request, const sockaddr_storage &peer,
                            const Instant &now);
    std::string answerVerify(const Request &request, const sockaddr_storage &peer,
                             const Instant &now);
    void renew(Lease &lease, const Instant &now);
    std::string grantLease(const Request &request, const sockaddr_storage &peer,
                           const Instant &now);
    std::string answerRelease(const Request &request, const sockaddr_storage &peer,
                              const Instant &now);
    std::string answerLookup(const Request &request, const Instant &now);
    void receiveHost(const uint8_t *data, size_t size, const sockaddr_storage &source,
                     const Instant &now);
    std::optional<Datagram> receiveJoin(const uint8_t *data, size_t size,
                                        const sockaddr_storage &source, const Instant &now);

    EventLog &log_;
    LeaseStore leases_;
    ChannelRegistry channels_;
    RateLimiter hostLimiter_{kHostAnnouncementLimit};
    RateLimiter joinLimiter_{kJoinLimit};
    RateLimiter newLeaseLimiter_{kNewLeaseLimit};
    RateLimiter guessLimiter_{kSourceGuessLimit};
    RateLimiter natPerAddress_{kNatPerAddressLimit};
    LeaseJournal *journal_ = nullptr;
    std::set<std::string> renewed_;  // names, as leased
    SteadyTime lastFlush_{};
};

}  // namespace brindle::server
