/*
 * Keeps one NAT-PMP UDP mapping through libnatpmp as a non-blocking state machine driven by the
 * owner's poll loop. start opens the library socket and asks for the public address. The owner
 * then waits on descriptor() and until due(), and calls service(now); each answer moves the state
 * from AskingAddress to Mapping to Held. While Held, the mapping is renewed at half its lifetime,
 * and the public address and epoch are checked now and then. After a router restart or an address
 * change the port is mapped again. takeEvent hands out an Opened event when a port is first
 * granted or changes. remove asks for deletion and waits a bounded time for confirmation.
 */
#include "portmap/natpmp_mapping.h"

#include <algorithm>

#include <arpa/inet.h>
#include <natpmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace brindle::portmap {

namespace {

// The router's own words for the result codes it may send.
std::string reasonFor(int result) {
    // Codes without their own text give an empty reason. service reads that as Unavailable rather
    // than Refused.
    switch (result) {
        case NATPMP_ERR_NOTAUTHORIZED:
            return "not authorized (NAT-PMP is switched off or mapping is refused)";
        case NATPMP_ERR_NETWORKFAILURE:
            return "network failure (the router has no outside address yet)";
        case NATPMP_ERR_OUTOFRESOURCES:
            return "out of resources (no mapping left)";
        case NATPMP_ERR_UNSUPPORTEDVERSION:
            return "unsupported version";
        case NATPMP_ERR_UNSUPPORTEDOPCODE:
            return "unsupported request";
        default:
            break;
    }
    return std::string();
}

// The library keeps an absolute retry time; this gives what is left of it, or zero when the
// library reports an error.
std::chrono::milliseconds untilRetry(natpmp_t &lib) {
    timeval timeout{};
    if (getnatpmprequesttimeout(&lib, &timeout) < 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
}

}  // namespace

// The open flag makes close idempotent, so an explicit close in service or remove and the later
// destructor never close the handle twice.
struct NatPmpMapping::Library {
    natpmp_t handle{};
    bool open = false;

    ~Library() { close(); }
    void close() {
        if (open)
            closenatpmp(&handle);
        open = false;
    }
};

NatPmpMapping::NatPmpMapping(uint16_t port, std::chrono::seconds lease)
    : lib_(std::make_unique<Library>()), port_(port), lease_(lease) {}

NatPmpMapping::~NatPmpMapping() = default;

// Passing 0, 0 lets the library find the gateway itself. The socket's local address is recorded as
// the LAN address later shown in events.
bool NatPmpMapping::start(SteadyTime now) {
    if (initnatpmp(&lib_->handle, 0, 0) < 0) {
        state_ = State::Unavailable;
        return false;
    }
    lib_->open = true;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(lib_->handle.s, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
        local_ = text;
    askAddress(now);
    return state_ != State::Unavailable;
}

int NatPmpMapping::descriptor() const {
    // Held expects no answer, so no descriptor is offered; the owner wakes for Held only at due().
    if (!lib_->open || state_ == State::Held)
        return -1;
    return lib_->handle.s;
}

std::optional<SteadyTime> NatPmpMapping::due() const {
    switch (state_) {
        case State::AskingAddress:
        case State::Mapping:
        case State::CheckingEpoch:
            // Wakes for the library's next resend or for the end of the answer wait, whichever
            // comes first.
            return std::min(SteadyTime(std::chrono::steady_clock::now() + untilRetry(lib_->handle)),
                            askedAt_ + kNatPmpAnswerWait);
        case State::Held:
            return nextWork_;
        case State::Idle:
        case State::Unavailable:
        case State::Refused:
            break;
    }
    return std::nullopt;
}

void NatPmpMapping::askAddress(SteadyTime now) {
    askedAt_ = now;
    if (sendpublicaddressrequest(&lib_->handle) < 0) {
        // A send failure with a mapping already held keeps it Held and tries again after
        // kNatPmpRenewRetry. Without one, the mapping is Unavailable.
        state_ = mappedOnce_ ? State::Held : State::Unavailable;
        nextWork_ = now + kNatPmpRenewRetry;
        return;
    }
    // Asking from Held is a periodic check, so CheckingEpoch tells service to remap only on a
    // restart or a changed address.
    state_ = state_ == State::Held ? State::CheckingEpoch : State::AskingAddress;
}

void NatPmpMapping::askMapping(SteadyTime now) {
    askedAt_ = now;
    const auto lifetime = static_cast<uint32_t>(lease_.count());
    if (sendnewportmappingrequest(&lib_->handle, NATPMP_PROTOCOL_UDP, port_, port_, lifetime) < 0) {
        state_ = mappedOnce_ ? State::Held : State::Unavailable;
        nextWork_ = now + kNatPmpRenewRetry;
        return;
    }
    state_ = State::Mapping;
}

// libnatpmp doubles its resend interval after each try, and retry_time is a gettimeofday timeval.
// It is clamped to now plus kNatPmpMaxBackoff. A cap of 2500 ms, for example, adds 2 s and 500000
// µs, and the microsecond carry keeps tv_usec below 1000000.
void NatPmpMapping::capBackoff() {
    timeval now{};
    gettimeofday(&now, nullptr);
    timeval cap = now;
    cap.tv_sec += kNatPmpMaxBackoff.count() / 1000;
    cap.tv_usec += (kNatPmpMaxBackoff.count() % 1000) * 1000;
    if (cap.tv_usec >= 1000000) {
        cap.tv_sec += 1;
        cap.tv_usec -= 1000000;
    }
    if (timercmp(&lib_->handle.retry_time, &cap, >))
        lib_->handle.retry_time = cap;
}

void NatPmpMapping::service(SteadyTime now) {
    if (state_ == State::Held) {
        if (now < nextWork_)
            return;
        // A due renewal takes precedence; otherwise the wakeup is an epoch and address check.
        if (now >= renewAt_)
            askMapping(now);
        else
            askAddress(now);
        return;
    }
    if (state_ != State::AskingAddress && state_ != State::Mapping &&
        state_ != State::CheckingEpoch)
        return;
    natpmpresp_t response{};
    // Returns NATPMP_TRYAGAIN while no answer has arrived, and resends the request when its retry
    // time has passed.
    const int result = readnatpmpresponseorretry(&lib_->handle, &response);
    if (result == NATPMP_TRYAGAIN) {
        capBackoff();
        if (now - askedAt_ < kNatPmpAnswerWait)
            return;
        // A router that answered before and is quiet now keeps its mapping
        // until the lease runs out; a new one is asked for later.
        if (mappedOnce_) {
            state_ = State::Held;
            nextWork_ = now + kNatPmpRenewRetry;
        } else {
            state_ = State::Unavailable;
            lib_->close();
        }
        return;
    }
    if (result < 0) {
        const std::string reason = reasonFor(result);
        // Once a mapping exists, any error only postpones the next attempt, because the router
        // keeps the mapping until its lease ends.
        if (mappedOnce_) {
            state_ = State::Held;
            nextWork_ = now + kNatPmpRenewRetry;
            return;
        }
        refusal_ = reason;
        state_ = reason.empty() ? State::Unavailable : State::Refused;
        lib_->close();
        return;
    }
    answeredOnce_ = true;
    if (response.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
        // Computed before noteEpoch replaces the stored epoch it compares against.
        const bool restarted = epochWentBack(response.epoch, now);
        noteEpoch(response.epoch, now);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &response.pnu.publicaddress.addr, text, sizeof text);
        const bool changed = mappedOnce_ && outside_ != text;
        outside_ = text;
        // The first address answer leads to the first mapping request. A check with no restart and
        // no new address just returns to Held.
        if (state_ == State::AskingAddress || restarted || changed) {
            askMapping(now);
            return;
        }
        state_ = State::Held;
        nextWork_ = std::min(renewAt_, now + kNatPmpEpochCheck);
        return;
    }
    noteEpoch(response.epoch, now);
    const uint16_t granted = response.pnu.newportmapping.mappedpublicport;
    const std::chrono::seconds lifetime{response.pnu.newportmapping.lifetime};
    // A zero lifetime in a mapping answer is treated as a refusal, but a mapping already held is
    // kept.
    if (lifetime.count() == 0) {
        refusal_ = "the router granted no lifetime";
        state_ = mappedOnce_ ? State::Held : State::Refused;
        nextWork_ = now + kNatPmpRenewRetry;
        return;
    }
    // Only a first grant, or a different external port, produces an event; plain renewals stay
    // silent.
    const bool changed = !mappedOnce_ || granted != externalPort_;
    mappedOnce_ = true;
    externalPort_ = granted;
    lifetime_ = lifetime;
    state_ = State::Held;
    // With a 7200 s lifetime, renewal is due after 3600 s, and nextWork_ is the earlier of that
    // and the next epoch check.
    renewAt_ = now + lifetime / 2;
    nextWork_ = std::min(renewAt_, now + kNatPmpEpochCheck);
    if (changed) {
        MappingEvent event;
        event.state = MappingState::Opened;
        event.protocol = Protocol::NatPmp;
        event.outsideAddress = outside_;
        event.externalPort = granted;
        event.internalPort = port_;
        event.lanAddress = local_;
        event.lifetime = lifetime;
        event_ = event;
    }
}

bool NatPmpMapping::epochWentBack(uint32_t epoch, SteadyTime now) const {
    if (!epoch_)
        return false;
    // A router's epoch advances with its clock; one that fell behind by
    // more than the slack the protocol allows has restarted.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - epochAt_).count();
    // Expects the router's epoch to have advanced by at least 7/8 of local elapsed time, less 2 s.
    // With a stored epoch of 1000 and 80 s elapsed, expected is 1000 + 70 - 2 = 1068, so an answer
    // of 1060 means a restart.
    const int64_t expected = static_cast<int64_t>(*epoch_) + elapsed * 7 / 8 - 2;
    return static_cast<int64_t>(epoch) < expected;
}

void NatPmpMapping::noteEpoch(uint32_t epoch, SteadyTime now) {
    epoch_ = epoch;
    epochAt_ = now;
}

// Hands an event out at most once; a second call before the next change gives nothing.
std::optional<MappingEvent> NatPmpMapping::takeEvent() {
    std::optional<MappingEvent> event = std::move(event_);
    event_.reset();
    return event;
}

void NatPmpMapping::remove(std::chrono::milliseconds cap) {
    if (!lib_->open) {
        state_ = State::Idle;
        return;
    }
    const auto askRemoval = [this] {
        // A request with public port 0 and lifetime 0 asks the router to delete the mapping for
        // this internal port.
        return sendnewportmappingrequest(&lib_->handle, NATPMP_PROTOCOL_UDP, port_, 0, 0) >= 0;
    };
    if (mappedOnce_ && askRemoval()) {
        const SteadyTime end = std::chrono::steady_clock::now() + cap;
        for (;;) {
            const SteadyTime now = std::chrono::steady_clock::now();
            if (now >= end)
                break;
            // Each poll lasts until the library's next resend or the overall end, whichever is
            // sooner. The value is rounded up, and at least 1 ms, so a sub-millisecond remainder
            // never turns into a zero-timeout poll.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                std::min(end - now, std::chrono::steady_clock::duration(untilRetry(lib_->handle))));
            pollfd entry{lib_->handle.s, POLLIN, 0};
            (void)::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
            natpmpresp_t response{};
            const int result = readnatpmpresponseorretry(&lib_->handle, &response);
            if (result == NATPMP_TRYAGAIN) {
                capBackoff();
                continue;
            }
            if (result < 0)
                break;
            // A UDP mapping answer with lifetime zero confirms the removal.
            if (response.type == NATPMP_RESPTYPE_UDPPORTMAPPING &&
                response.pnu.newportmapping.lifetime == 0)
                break;
            // A late answer to an earlier request took the removal's place.
            if (!askRemoval())
                break;
        }
    }
    // The socket closes and the state resets whether or not the router confirmed.
    lib_->close();
    mappedOnce_ = false;
    state_ = State::Idle;
}

}  // namespace brindle::portmap
