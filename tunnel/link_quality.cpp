/*
 * Keeps a ring of 60 probe samples. at and slot map a logical index, oldest first, onto the array
 * through next_ and count_. A probe first settles overdue samples, then opens a new one. A reply
 * closes the open sample whose age best fits the last round trip and marks older open samples
 * lost. figures summarises only settled samples, so open ones never count as loss.
 */
#include "tunnel/link_quality.h"

#include <algorithm>
#include <cstdlib>

#include "tunnel/latency.h"

namespace brindle {

namespace {

bool open(const LinkQuality::Sample &sample) {
    return !sample.answered && !sample.lost;
}

}  // namespace

void LinkQuality::recordProbe(TimePoint now) {
    settleOverdue(now);
    samples_[next_] = Sample{};
    samples_[next_].probedAt = now;
    // next_ wraps at 60, and once count_ reaches 60 every probe overwrites the oldest sample.
    next_ = (next_ + 1) % kSamples;
    if (count_ < kSamples)
        ++count_;
}

void LinkQuality::recordReply(TimePoint now) {
    // Matched before anything is judged overdue, so that an answer held
    // back past the allowance still closes its own sample.
    const std::optional<size_t> match = matchReply(now);
    if (!match)
        return;
    Sample &sample = slot(*match);
    sample.answered = true;
    sample.rttMs = latencyMs(sample.probedAt, now);
    // Lower indexes are older, and answers return in ping order, so these open samples will not be
    // answered now.
    for (size_t i = 0; i < *match; ++i) {
        if (open(slot(i)))
            slot(i).lost = true;
    }
}

std::optional<size_t> LinkQuality::matchReply(TimePoint now) const {
    int32_t lastRttMs = -1;
    // Scans from newest to oldest and stops at the first answered sample.
    for (size_t i = count_; i-- > 0 && lastRttMs < 0;) {
        if (at(i).answered)
            lastRttMs = at(i).rttMs;
    }
    std::optional<size_t> best;
    int64_t bestDistance = 0;
    for (size_t i = 0; i < count_; ++i) {
        const Sample sample = at(i);
        const int32_t age = latencyMs(sample.probedAt, now);
        // Settled samples, and samples probed after now (negative age), are skipped.
        if (!open(sample) || age < 0)
            continue;
        if (lastRttMs < 0) {
            best = i;  // nothing to compare with: the newest open sample
            continue;
        }
        // The age nearest the last round trip wins, and <= lets ties go to the newer sample. With
        // a last RTT of 120, ages 1130 and 130 give distances 1010 and 10, so the newer sample
        // closes.
        const int64_t distance = std::llabs(static_cast<int64_t>(age) - lastRttMs);
        if (!best || distance <= bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

void LinkQuality::settleOverdue(TimePoint now) {
    int32_t slowest = 0;
    for (size_t i = 0; i < count_; ++i) {
        if (at(i).answered)
            slowest = std::max(slowest, at(i).rttMs);
    }
    // With a slowest answer of 120 ms, open samples older than 620 ms become lost.
    const int64_t allowance = kAnswerAllowance.count() + slowest;
    for (size_t i = 0; i < count_; ++i) {
        Sample &sample = slot(i);
        if (open(sample) && latencyMs(sample.probedAt, now) > allowance)
            sample.lost = true;
    }
}

LinkQuality::Sample LinkQuality::at(size_t index) const {
    if (index >= count_)
        return Sample{};
    // Stepping back count_ from next_ reaches the oldest: with count 60 and next 5, index 0 is
    // array slot 5.
    return samples_[(next_ + kSamples - count_ + index) % kSamples];
}

LinkQuality::Figures LinkQuality::figures() const {
    Figures figures;
    size_t answered = 0;
    size_t lost = 0;
    double total = 0;
    double changes = 0;
    size_t changeCount = 0;
    int32_t previous = -1;
    for (size_t i = 0; i < count_; ++i) {
        const Sample sample = at(i);
        if (sample.lost) {
            ++lost;
            ++figures.settled;
            continue;
        }
        // An open sample may still be answered: not counted yet.
        if (!sample.answered)
            continue;
        ++figures.settled;
        ++answered;
        total += sample.rttMs;
        if (previous >= 0) {
            // Consecutive answered samples are compared even when lost ones lie between them.
            changes += std::abs(sample.rttMs - previous);
            ++changeCount;
        }
        previous = sample.rttMs;
        figures.lastRttMs = sample.rttMs;
    }
    if (answered > 0)
        figures.meanRttMs = total / static_cast<double>(answered);
    if (changeCount > 0)
        figures.jitterMs = changes / static_cast<double>(changeCount);
    // Example: answers of 40, 50 and 45 plus one lost sample give settled 4, mean 45, jitter (10 +
    // 5) / 2 = 7.5 and loss share 0.25.
    if (figures.settled > 0)
        figures.lossShare = static_cast<double>(lost) / static_cast<double>(figures.settled);
    return figures;
}

}  // namespace brindle
