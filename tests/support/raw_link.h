#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace brindle::test {

// A raw packet socket on one device, playing a console: it writes whole
// Ethernet frames and reads the frames that arrive on the device. Opened
// from inside a namespace, it keeps working there from any thread.
class RawLink {
public:
    // Opens on `device` inside `namespaceName` (empty: the caller's own
    // namespace). Null with `error` set on failure.
    static std::unique_ptr<RawLink> open(const std::string &namespaceName,
                                         const std::string &device, std::string &error);

    RawLink(const RawLink &) = delete;
    RawLink &operator=(const RawLink &) = delete;

    bool send(const std::vector<uint8_t> &frame);
    // The next frame that arrives from the wire within `timeout`; frames
    // this namespace sends itself are skipped.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout);
    // Every frame that arrives until none has come for `quiet`, at most
    // `limit` of them.
    std::vector<std::vector<uint8_t>> receiveUntilQuiet(std::chrono::milliseconds quiet,
                                                        size_t limit = 1000);

private:
    RawLink() = default;

    UniqueFd fd_;
    int ifindex_ = 0;
};

}  // namespace brindle::test
