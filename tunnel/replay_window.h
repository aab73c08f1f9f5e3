#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brindle::secure {

// Which message counters have been seen: everything above the highest yet,
// and a sliding window of kWindowSize below it. Older counters and repeats
// are refused. A counter is tested before its message is authenticated and
// marked only after, so forgeries never move the window.
class ReplayWindow {
public:
    static constexpr uint64_t kWindowSize = 1024;

    bool mayAccept(uint64_t counter) const;
    // Call only after mayAccept held and the message proved authentic.
    void mark(uint64_t counter);

private:
    static constexpr size_t kWords = kWindowSize / 64;

    bool seen(uint64_t counter) const;

    std::array<uint64_t, kWords> bits_{};
    uint64_t highest_ = 0;
    bool any_ = false;
};

}  // namespace brindle::secure
