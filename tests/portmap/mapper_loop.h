#pragma once

// Drives a port mapper as the run loop does, on the calling thread: waits on
// its descriptors (at most 100 ms at a time), services it and collects what
// it reports, until done() holds or cap has passed.

#include <chrono>
#include <functional>
#include <vector>

#include <poll.h>

#include "portmap/port_mapper.h"

namespace brindle::test {

inline void driveMapper(portmap::PortMapper &mapper, std::vector<portmap::MappingEvent> &events,
                        const std::function<bool()> &done, std::chrono::milliseconds cap) {
    const auto end = std::chrono::steady_clock::now() + cap;
    while (!done() && std::chrono::steady_clock::now() < end) {
        std::vector<int> descriptors;
        mapper.addDescriptors(descriptors);
        std::vector<pollfd> entries;
        for (int descriptor : descriptors)
            entries.push_back({descriptor, POLLIN, 0});
        (void)::poll(entries.data(), entries.size(), 100);
        mapper.service(std::chrono::steady_clock::now());
        for (portmap::MappingEvent &event : mapper.takeEvents())
            events.push_back(std::move(event));
    }
}

}  // namespace brindle::test
