#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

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
class LinkQuality {
public:
    static constexpr size_t kSamples = 60;

    struct Sample {
        bool answered = false;
        int32_t rttMs = -1;  // -1 while unanswered
    };

    struct Figures {
        int32_t lastRttMs = -1;  // the newest answered sample; -1 with none
        double meanRttMs = 0;    // over the answered samples
        double jitterMs = 0;     // mean change between consecutive answers
        double lossShare = 0;    // unanswered share of the settled samples
        size_t settled = 0;      // answered, or followed by a newer ping
    };

    // A ping went out (host) or came in (client): a new, unanswered sample;
    // the oldest goes when the window is full.
    void recordProbe();
    // The newest sample's answer. Ignored without an open sample, and for a
    // sample already answered (a duplicate or a late answer to an old ping).
    void recordReply(int32_t rttMs);

    // Oldest first.
    size_t size() const { return count_; }
    Sample at(size_t index) const;
    Figures figures() const;

private:
    std::array<Sample, kSamples> samples_{};
    size_t next_ = 0;
    size_t count_ = 0;
};

}  // namespace brindle
