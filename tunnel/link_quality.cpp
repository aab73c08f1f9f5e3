#include "tunnel/link_quality.h"

#include <cstdlib>

namespace brindle {

void LinkQuality::recordProbe() {
    samples_[next_] = Sample{};
    next_ = (next_ + 1) % kSamples;
    if (count_ < kSamples)
        ++count_;
}

void LinkQuality::recordReply(int32_t rttMs) {
    if (count_ == 0 || rttMs < 0)
        return;
    Sample &newest = samples_[(next_ + kSamples - 1) % kSamples];
    if (newest.answered)
        return;
    newest.answered = true;
    newest.rttMs = rttMs;
}

LinkQuality::Sample LinkQuality::at(size_t index) const {
    if (index >= count_)
        return Sample{};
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
        if (!sample.answered) {
            // The newest ping may still be answered: not counted yet.
            if (i + 1 < count_) {
                ++lost;
                ++figures.settled;
            }
            continue;
        }
        ++figures.settled;
        ++answered;
        total += sample.rttMs;
        if (previous >= 0) {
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
    if (figures.settled > 0)
        figures.lossShare = static_cast<double>(lost) / static_cast<double>(figures.settled);
    return figures;
}

}  // namespace brindle
