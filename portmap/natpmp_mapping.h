#pragma once

// The host's UDP port forwarded by NAT-PMP (which PCP routers answer too),
// without ever waiting: the caller's loop watches descriptor() and calls
// service() when it is readable or due() has come. The router learns the
// address to forward to from the request's source, which is the address it
// sees.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "portmap/mapping_event.h"

namespace brindle::portmap {

using SteadyTime = std::chrono::steady_clock::time_point;

// The longest wait between two tries: the library doubles its own from a
// quarter of a second up to a minute.
constexpr std::chrono::milliseconds kNatPmpMaxBackoff{2000};
// Without any answer by then the router does not speak NAT-PMP.
constexpr std::chrono::milliseconds kNatPmpAnswerWait{3000};
// How often a held mapping asks for the router's epoch, which starts again
// from zero when the router restarts and forgets its mappings.
constexpr std::chrono::seconds kNatPmpEpochCheck{60};
// A renewal that got no answer is tried again this much later.
constexpr std::chrono::seconds kNatPmpRenewRetry{30};
// The most the end of a run waits for the router to confirm a removal.
constexpr std::chrono::milliseconds kRemovalWait{1000};

class NatPmpMapping {
public:
    // lease: the lifetime asked for; the router's grant rules.
    NatPmpMapping(uint16_t port, std::chrono::seconds lease);
    ~NatPmpMapping();
    NatPmpMapping(const NatPmpMapping &) = delete;
    NatPmpMapping &operator=(const NatPmpMapping &) = delete;

    // Asks the default gateway for its outside address, then for the
    // mapping. False when there is no gateway to ask.
    bool start(SteadyTime now);
    // -1 once nothing more is asked.
    int descriptor() const;
    // When service() must run next without the descriptor turning
    // readable; nothing while only an answer is awaited.
    std::optional<SteadyTime> due() const;
    void service(SteadyTime now);

    // Nothing answered, or the router does not take NAT-PMP: try the other
    // protocol.
    bool unavailable() const { return state_ == State::Unavailable || state_ == State::Refused; }
    // The router's reason when it answered and said no; empty otherwise.
    const std::string &refusal() const { return refusal_; }
    bool mapped() const { return mappedOnce_ && state_ != State::Unavailable; }
    // The result of the first mapping, and of any later one that changed
    // what the router grants; nothing when nothing changed.
    std::optional<MappingEvent> takeEvent();

    // Deletes the mapping at the router, waiting at most cap for its
    // answer, and stops asking. Does nothing when nothing was mapped.
    void remove(std::chrono::milliseconds cap);

private:
    enum class State { Idle, AskingAddress, Mapping, Held, CheckingEpoch, Unavailable, Refused };

    void askAddress(SteadyTime now);
    void askMapping(SteadyTime now);
    void capBackoff();
    // Whether the router restarted since the last answer.
    bool epochWentBack(uint32_t epoch, SteadyTime now) const;
    void noteEpoch(uint32_t epoch, SteadyTime now);

    struct Library;
    std::unique_ptr<Library> lib_;
    uint16_t port_;
    std::chrono::seconds lease_;
    State state_ = State::Idle;
    SteadyTime askedAt_{};
    SteadyTime nextWork_ = SteadyTime::max();
    SteadyTime renewAt_ = SteadyTime::max();
    bool answeredOnce_ = false;
    bool mappedOnce_ = false;
    std::optional<uint32_t> epoch_;
    SteadyTime epochAt_{};
    std::string outside_;
    // The source address of the requests: what the router forwards to.
    std::string local_;
    uint16_t externalPort_ = 0;
    std::chrono::seconds lifetime_{0};
    std::string refusal_;
    std::optional<MappingEvent> event_;
};

}  // namespace brindle::portmap
