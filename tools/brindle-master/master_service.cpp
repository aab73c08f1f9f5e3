/*
 * Answers TCP request lines and UDP datagrams against two tables: leases_, which says which code
 * owns a name, and channels_, which says where a name is hosted now. Grants, evictions and
 * releases go to journal_ first and change memory only once it accepts; confirming a lease changes
 * memory first and undoes it if the write fails, while sweep removes expired leases first and only
 * logs a failed write. Renewals are collected in renewed_ and written in batches by flushRenewals.
 * checkCode is the one place codes are checked, and it maintains each lease's trustedSource and
 * the guess budgets. With no journal set, nothing is written.
 */
#include "master_service.h"

#include "address_text.h"
#include "announcement.h"
#include "channel_name.h"
#include "request.h"

namespace brindle::server {
namespace {

constexpr char kError[] = "error";

}  // namespace

// These limits match the ones MasterServer::start builds for the import from the same options.
MasterService::MasterService(const ServerOptions &options, EventLog &log)
    : log_(log),
      leases_(LeaseLimits{options.leaseExpiry, options.unconfirmedExpiry, options.maxChannels,
                          options.maxLeasesPerSource}),
      channels_(options.announceExpiry) {}

// Lease, verify, release and lookup give their own answers even for bad arguments; only GET-IP,
// the channel list and unknown requests fall through to "error". The list is returned as
// formatList gives it, with no line end added here.
std::string MasterService::answer(std::string_view line, const sockaddr_storage &peer,
                                  const Instant &now) {
    const Request request = parseRequest(line);
    switch (request.kind) {
        case RequestKind::LeaseChannel:
            return answerLease(request, peer, now) + kMasterLineEnd;
        case RequestKind::VerifyChannel:
            return answerVerify(request, peer, now) + kMasterLineEnd;
        case RequestKind::ReleaseChannel:
            return answerRelease(request, peer, now) + kMasterLineEnd;
        case RequestKind::LookupChannel:
            return answerLookup(request, now) + kMasterLineEnd;
        case RequestKind::GetIp:
            if (request.argumentsValid)
                return formatAddressText(peer) + kMasterLineEnd;
            break;
        case RequestKind::ListChannels:
            if (request.argumentsValid)
                return channels_.formatList(now.steady);
            break;
        case RequestKind::Unknown:
            break;
    }
    log_.writeThrottled(EventKind::BadRequest,
                        "bad request from " + formatEndpoint(peer) + ": " + printable(line),
                        now.steady);
    return std::string(kError) + kMasterLineEnd;
}

// A source is trusted if it last proved the code or if it currently hosts the channel; wrong codes
// from it spend no guess budget.
bool MasterService::isTrusted(const Lease &lease, const std::string &source, const Instant &now) {
    if (!lease.trustedSource.empty() && lease.trustedSource == source)
        return true;
    const LiveChannel *channel = channels_.find(lease.name, now.steady);
    return channel != nullptr && sourceKey(channel->host) == source;
}

MasterService::CodeCheck MasterService::checkCode(Lease &lease, std::string_view code,
                                                  const sockaddr_storage &peer,
                                                  const Instant &now) {
    const std::string source = sourceKey(peer);
    // The comparison comes first and is never skipped: codes are 160 random
    // bits, so no budget of wrong guesses protects them, while a budget that
    // refused the right code would let one wrong guess every few minutes
    // keep an owner whose address changed out of its channel.
    if (LeaseStore::codeMatches(lease, code)) {
        // A match replaces any earlier trusted source with this one.
        lease.trustedSource = source;
        return CodeCheck::Match;
    }
    if (isTrusted(lease, source, now))
        return CodeCheck::Wrong;
    // Both budgets are spent on every wrong code, so a source that hammers
    // one channel cannot save its share of the others.
    const bool sourceLeft = guessLimiter_.allow(peer, now.steady);
    const bool channelLeft =
        lease.failures.take(now.steady, kChannelGuessLimit.perSecond, kChannelGuessLimit.burst);
    // Example: the source still has budget but the channel's bucket is empty, so the result is
    // Refused.
    return sourceLeft && channelLeft ? CodeCheck::Wrong : CodeCheck::Refused;
}

// A live lease is settled by checkCode, and only a match renews it. When no live lease exists
// (none at all, or a dead one), the request goes on to grantLease.
std::string MasterService::answerLease(const Request &request, const sockaddr_storage &peer,
                                       const Instant &now) {
    const std::string who = formatEndpoint(peer);
    if (!request.argumentsValid || !isValidCode(request.code)) {
        // Any answer but "taken" would tell the client it holds the name.
        log_.writeThrottled(EventKind::BadRequest,
                            "lease refused to " + who + ": bad channel name or code", now.steady);
        return kAnswerTaken;
    }
    const std::string name = printable(request.channel);
    if (Lease *held = leases_.findLive(request.channel, now.wall)) {
        switch (checkCode(*held, request.code, peer, now)) {
            case CodeCheck::Match:
                renew(*held, now);
                log_.writeThrottled(EventKind::Ownership, "channel " + name + " renewed by " + who,
                                    now.steady);
                return kAnswerOk;
            case CodeCheck::Wrong:
                log_.writeThrottled(
                    EventKind::WrongCode,
                    "lease of " + name + " refused to " + who + ": held by another code",
                    now.steady);
                return kAnswerTaken;
            case CodeCheck::Refused:
                log_.writeThrottled(
                    EventKind::RateLimited,
                    "lease of " + name + " refused to " + who + ": too many wrong codes",
                    now.steady);
                return kAnswerTaken;
        }
    }
    return grantLease(request, peer, now);
}

std::string MasterService::grantLease(const Request &request, const sockaddr_storage &peer,
                                      const Instant &now) {
    const std::string who = formatEndpoint(peer);
    const std::string name = printable(request.channel);
    const std::string source = sourceKey(peer);
    // Spent before the capacity checks, so grants refused for being full still count against the
    // source.
    if (!newLeaseLimiter_.allow(peer, now.steady)) {
        log_.writeThrottled(EventKind::RateLimited,
                            "lease of " + name + " refused to " + who + ": too many new channels",
                            now.steady);
        return kAnswerTaken;
    }
    // answerLease reaches this only after findLive found nothing, which is what checkGrant
    // assumes.
    switch (leases_.checkGrant(request.channel, source)) {
        case GrantCheck::Ok:
            break;
        case GrantCheck::SourceFull:
            log_.writeThrottled(EventKind::RateLimited,
                                "lease of " + name + " refused to " + who +
                                    ": its address holds the most leases allowed",
                                now.steady);
            return kAnswerTaken;
        case GrantCheck::Full: {
            const Lease *evicted = leases_.evictionCandidate(leases_.leasesOf(source));
            // The evicted lease leaves the disk first; if that write fails, the newcomer is
            // refused and memory is unchanged.
            if (evicted == nullptr || (journal_ != nullptr && !journal_->remove({evicted->name}))) {
                log_.writeThrottled(EventKind::RateLimited,
                                    "lease of " + name + " refused to " + who + ": " +
                                        std::to_string(leases_.capacity()) +
                                        " channels leased, the most allowed",
                                    now.steady);
                return kAnswerTaken;
            }
            // Copied because release destroys the lease that evicted points to.
            const std::string gone = evicted->name;
            log_.writeThrottled(EventKind::Ownership,
                                "unhosted lease of " + printable(gone) + " dropped for " + name +
                                    ": its address holds the most",
                                now.steady);
            renewed_.erase(gone);
            channels_.remove(gone);
            leases_.release(gone);
            break;
        }
    }
    Lease lease = makeLease(request.channel, request.code, source, now.wall);
    // The granting source is trusted at once, so its own wrong codes for this name spend no
    // budget.
    lease.trustedSource = source;
    // On disk before the client hears "ok", or the client hears "taken".
    if (journal_ != nullptr && !journal_->put(lease)) {
        log_.writeThrottled(EventKind::SaveFailed,
                            "lease of " + name + " refused to " + who + ": not saved", now.steady);
        return kAnswerTaken;
    }
    // grant replaces a dead lease of the same name if one is still in the map.
    leases_.grant(std::move(lease));
    // Whoever hosted under an old, expired lease is no longer its owner.
    channels_.remove(request.channel);
    log_.writeThrottled(EventKind::Ownership, "channel " + name + " leased to " + who, now.steady);
    return kAnswerOk;
}

std::string MasterService::answerVerify(const Request &request, const sockaddr_storage &peer,
                                        const Instant &now) {
    if (!request.argumentsValid)
        return kAnswerNotFound;
    // Verify only reports and renews; a match renews in memory, and the new last use reaches disk
    // with the next batch of renewals.
    Lease *held = leases_.findLive(request.channel, now.wall);
    if (held == nullptr)
        return kAnswerNotFound;
    switch (checkCode(*held, request.code, peer, now)) {
        case CodeCheck::Match:
            renew(*held, now);
            return kAnswerOk;
        case CodeCheck::Wrong:
            log_.writeThrottled(EventKind::WrongCode,
                                "verify of " + printable(request.channel) + " by " +
                                    formatEndpoint(peer) + ": held by another code",
                                now.steady);
            return kAnswerTaken;
        case CodeCheck::Refused:
            log_.writeThrottled(EventKind::RateLimited,
                                "verify of " + printable(request.channel) + " by " +
                                    formatEndpoint(peer) + " refused: too many wrong codes",
                                now.steady);
            return kAnswerTaken;
    }
    // Reached only for a value outside the enum; it falls back to "taken".
    return kAnswerTaken;
}

std::string MasterService::answerRelease(const Request &request, const sockaddr_storage &peer,
                                         const Instant &now) {
    if (!request.argumentsValid)
        return kAnswerNotFound;
    Lease *held = leases_.findLive(request.channel, now.wall);
    if (held == nullptr)
        return kAnswerNotFound;
    // Anything but a match, including Refused, answers "taken" and leaves the lease alone.
    if (checkCode(*held, request.code, peer, now) != CodeCheck::Match)
        return kAnswerTaken;
    // Copied before release destroys held; it is the name as first leased, so the journal and the
    // other tables get the same spelling.
    const std::string name = held->name;
    // If the disk write fails, the lease stays and the client hears "taken".
    if (journal_ != nullptr && !journal_->remove({name}))
        return kAnswerTaken;
    renewed_.erase(name);
    leases_.release(name);
    channels_.remove(name);
    log_.writeThrottled(EventKind::Ownership,
                        "channel " + printable(name) + " released by " + formatEndpoint(peer),
                        now.steady);
    return kAnswerOk;
}

// Looks only at hosted channels: a name that is leased but not hosted answers "not found". A found
// channel answers its host's address, a space and its port.
std::string MasterService::answerLookup(const Request &request, const Instant &now) {
    if (!request.argumentsValid)
        return kAnswerNotFound;
    const LiveChannel *channel = channels_.find(request.channel, now.steady);
    if (channel == nullptr)
        return kAnswerNotFound;
    return formatAddressText(channel->host) + ' ' + std::to_string(portOf(channel->host));
}

std::optional<Datagram> MasterService::receive(const uint8_t *data, size_t size,
                                               const sockaddr_storage &source, const Instant &now) {
    // Only a forged datagram comes from port 0, and no host or joiner can be
    // reached there.
    if (portOf(source) == 0) {
        log_.writeThrottled(EventKind::BadDatagram,
                            "datagram from port 0 of " + formatAddressText(source) + " dropped",
                            now.steady);
        return std::nullopt;
    }
    // The word at the start decides: a host announcement gets no reply, and a join may produce a
    // datagram addressed to the channel's host.
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (startsWithAnnouncementWord(text, kAnnounceHost)) {
        receiveHost(data, size, source, now);
        return std::nullopt;
    }
    if (startsWithAnnouncementWord(text, kAnnounceJoin))
        return receiveJoin(data, size, source, now);
    log_.writeThrottled(
        EventKind::BadDatagram,
        "unknown datagram of " + std::to_string(size) + " bytes from " + formatEndpoint(source),
        now.steady);
    return std::nullopt;
}

void MasterService::receiveHost(const uint8_t *data, size_t size, const sockaddr_storage &source,
                                const Instant &now) {
    const std::string who = formatEndpoint(source);
    // The limiter runs before parsing, so malformed announcements still use up the source's
    // budget.
    if (!hostLimiter_.allow(source, now.steady)) {
        log_.writeThrottled(EventKind::RateLimited,
                            "host announcements from " + who + " dropped: too many", now.steady);
        return;
    }
    const std::optional<HostAnnouncement> announcement = parseHostAnnouncement(data, size);
    if (!announcement) {
        log_.writeThrottled(EventKind::BadDatagram, "malformed host announcement from " + who,
                            now.steady);
        return;
    }
    const std::string name = printable(announcement->channel);
    Lease *held = leases_.findLive(announcement->channel, now.wall);
    // With no live lease the result is Wrong without calling checkCode, so no guess budget is
    // spent and the source is not recorded as trusted.
    const CodeCheck check =
        held == nullptr ? CodeCheck::Wrong : checkCode(*held, announcement->code, source, now);
    if (check == CodeCheck::Refused) {
        log_.writeThrottled(
            EventKind::RateLimited,
            "host announcement for " + name + " from " + who + " ignored: too many wrong codes",
            now.steady);
        return;
    }
    if (check != CodeCheck::Match) {
        log_.writeThrottled(EventKind::WrongCode,
                            "host announcement for " + name + " from " + who +
                                " ignored: the code does not own the channel",
                            now.steady);
        return;
    }
    // Only a matching code gets this far, so only the owner can renew, confirm or register the
    // channel.
    renew(*held, now);
    if (!held->confirmed) {
        // From now on a long-lived lease; written at once, or a restart
        // after the unconfirmed expiry would drop it.
        held->confirmed = true;
        if (journal_ != nullptr && !journal_->put(*held)) {
            // The channel is still announced below; only the lease stays short-lived until a later
            // announcement is saved.
            held->confirmed = false;
            log_.writeThrottled(EventKind::SaveFailed,
                                "lease of " + name + " not confirmed: not saved", now.steady);
        }
    }
    switch (channels_.announce(*announcement, source, now.steady)) {
        case AnnounceOutcome::Registered:
            log_.writeThrottled(EventKind::Channel,
                                "channel " + name + " hosted at " + who +
                                    (announcement->isPublic ? " (public)" : " (hidden)"),
                                now.steady);
            break;
        case AnnounceOutcome::Moved:
            log_.writeThrottled(EventKind::Channel, "channel " + name + " moved to " + who,
                                now.steady);
            break;
        case AnnounceOutcome::Refreshed:
            break;
    }
}

std::optional<Datagram> MasterService::receiveJoin(const uint8_t *data, size_t size,
                                                   const sockaddr_storage &source,
                                                   const Instant &now) {
    const std::string who = formatEndpoint(source);
    if (!joinLimiter_.allow(source, now.steady)) {
        log_.writeThrottled(EventKind::RateLimited, "joins from " + who + " dropped: too many",
                            now.steady);
        return std::nullopt;
    }
    // A join by host address needs nothing from the master server.
    const std::optional<std::string> channelName = parseJoinAnnouncement(data, size);
    if (!channelName)
        return std::nullopt;
    LiveChannel *channel = channels_.find(*channelName, now.steady);
    if (channel == nullptr) {
        log_.writeThrottled(EventKind::Join,
                            "join of unknown channel " + printable(*channelName) + " from " + who,
                            now.steady);
        return std::nullopt;
    }
    // The channel's bucket is taken first, and the && stops early, so the host's per-address
    // budget is not spent when the channel's bucket is empty.
    if (!channel->natRequests.take(now.steady, kNatRequestLimit.perSecond,
                                   kNatRequestLimit.burst) ||
        !natPerAddress_.allow(channel->host, now.steady)) {
        log_.writeThrottled(EventKind::RateLimited,
                            "join of " + printable(channel->name) + " from " + who +
                                " dropped: too many for its host",
                            now.steady);
        return std::nullopt;
    }
    log_.writeThrottled(EventKind::Join,
                        "join of " + printable(channel->name) + " from " + who +
                            ": asking its host " + formatEndpoint(channel->host) +
                            " to open its NAT",
                        now.steady);
    // The reply goes to the host, not the joiner, and carries the joiner's address so the host can
    // open its NAT toward it.
    return Datagram{formatBnat(source), channel->host};
}

void MasterService::renew(Lease &lease, const Instant &now) {
    LeaseStore::renew(lease, now.wall);
    // Keyed by the name as leased; flushRenewals looks each name up again, so one whose lease has
    // since died is left out.
    renewed_.insert(lease.name);
}

// Expired leases are dropped from memory before the journal is told, so a failed write only leaves
// them on disk. Their hosted entries and pending renewals go with them, then silent channels are
// dropped, and last uses are flushed if the interval has passed.
void MasterService::sweep(const Instant &now) {
    std::vector<std::string> expired = leases_.removeExpired(now.wall);
    if (journal_ != nullptr && !journal_->remove(expired))
        log_.writeThrottled(EventKind::SaveFailed, "expired leases not removed from disk",
                            now.steady);
    for (const std::string &name : expired) {
        renewed_.erase(name);
        channels_.remove(name);
        log_.writeThrottled(EventKind::Ownership, "lease of " + printable(name) + " expired",
                            now.steady);
    }
    for (const std::string &name : channels_.removeSilent(now.steady)) {
        log_.writeThrottled(EventKind::Channel, "channel " + printable(name) + " gone silent",
                            now.steady);
    }
    flushRenewals(now);
}

void MasterService::flushRenewals(const Instant &now, bool force) {
    // Unforced calls write at most once per kRenewalSaveInterval, and nothing is written when no
    // lease was renewed.
    if (renewed_.empty() || (!force && now.steady - lastFlush_ < kRenewalSaveInterval))
        return;
    std::vector<std::pair<std::string, WallTime>> uses;
    for (const std::string &name : renewed_) {
        if (const Lease *lease = leases_.find(name, now.wall))
            uses.emplace_back(lease->name, lease->lastUsed);
    }
    // Every name in renewed_ may have died, leaving uses empty; touch is still called and renewed_
    // cleared.
    if (journal_ != nullptr && !journal_->touch(uses)) {
        log_.writeThrottled(EventKind::SaveFailed, "last uses not saved, will retry", now.steady);
        // renewed_ is kept for the next attempt, and lastFlush_ moves forward so the retry waits a
        // full interval instead of running on every sweep.
        lastFlush_ = now.steady;
        return;
    }
    renewed_.clear();
    lastFlush_ = now.steady;
}

}  // namespace brindle::server
