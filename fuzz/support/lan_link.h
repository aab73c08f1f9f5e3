#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pcap/pcap.h>

namespace brindle::fuzz {

// A capture handle on one device that sees only frames arriving from the
// wire (never its own), in immediate mode and non-blocking. Writes frames as
// a console would.
class LanLink {
public:
    // Null, with the reason in error, when the device cannot be opened.
    static std::unique_ptr<LanLink> open(const std::string &device, std::string &error);

    bool send(const std::vector<uint8_t> &frame);
    // The next frame within wait; false when none came.
    bool next(std::vector<uint8_t> &frame, std::chrono::milliseconds wait);
    // Reads and forgets everything pending.
    void drain();

private:
    explicit LanLink(pcap_t *handle) : handle_(handle, &pcap_close) {}

    std::unique_ptr<pcap_t, decltype(&pcap_close)> handle_;
};

}  // namespace brindle::fuzz
