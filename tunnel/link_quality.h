#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/clock.h"

namespace brindle {

// How one peer's link has been doing over the last minute, from the ping
// that already goes out once a second: each ping opens a sample, its answer
// closes it with the round-trip time. Fixed storage: nothing allocates, and
// the cost of a sample never grows.
//
// A host samples its own "ping" and the client's "ackn". A client samples
// the host's "ping" and the host's "cool" that answers its "ackn": that is
// all a client can time, so its loss share counts the exchanges it started
// that were never confirmed (a ping lost on the way to it goes unseen).
//
// A host may hold its "cool" back to balance ping, so an answer is not
// judged lost merely because a newer ping came first: a sample counts as
// unanswered once a newer one has been answered (answers come back in the
// order of their pings), or once it is older than kAnswerAllowance plus the
// slowest answer of the window.
class LinkQuality {
public:
    static constexpr size_t kSamples = 60;
    // The most a host holds a "cool" back unless its maximum ping is set
    // higher; slower answers widen the allowance once they have been seen.
    static constexpr std::chrono::milliseconds kAnswerAllowance{500};

    struct Sample {
        bool answered = false;
        bool lost = false;   // overdue: its answer is no longer expected
        int32_t rttMs = -1;  // -1 while unanswered
        TimePoint probedAt{};
    };

    struct Figures {
        int32_t lastRttMs = -1;  // the newest answered sample; -1 with none
        double meanRttMs = 0;    // over the answered samples
        double jitterMs = 0;     // mean change between consecutive answers
        double lossShare = 0;    // unanswered share of the settled samples
        size_t settled = 0;      // answered, or lost
    };

    // A ping went out (host) or came in (client): a new, unanswered sample;
    // the oldest goes when the window is full. Samples overdue by now are
    // settled as lost first.
    void recordProbe(TimePoint now);
    // An answer: it closes the open sample whose age is nearest the last
    // round trip (the newest open one before any was answered), and every
    // older open sample is lost. Ignored without an open sample (a duplicate,
    // or an answer to a ping already judged lost).
    void recordReply(TimePoint now);

    // Oldest first.
    size_t size() const { return count_; }
    Sample at(size_t index) const;
    Figures figures() const;

private:
    Sample &slot(size_t index) { return samples_[(next_ + kSamples - count_ + index) % kSamples]; }
    void settleOverdue(TimePoint now);
    std::optional<size_t> matchReply(TimePoint now) const;

    std::array<Sample, kSamples> samples_{};
    size_t next_ = 0;
    size_t count_ = 0;
};

}  // namespace brindle
