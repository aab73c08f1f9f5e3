#include "support/lossy_forwarder.h"

#include <algorithm>

namespace brindle::test {

namespace {

// A burst is bounded so a runaway sender cannot keep pump() busy forever.
constexpr int kMaxReadsPerPump = 256;

}  // namespace

LossyForwarder::LossyForwarder(uint16_t hostPort, Plan toClient, Plan toHost,
                               const char *backAddress)
    : hostPort_(hostPort),
      toClient_(std::move(toClient)),
      toHost_(std::move(toHost)),
      front_("127.0.0.1"),
      back_(backAddress) {}

void LossyForwarder::take(const UdpTestSocket &from, bool toHost,
                          std::chrono::steady_clock::time_point now) {
    for (int i = 0; i < kMaxReadsPerPump; ++i) {
        auto datagram = from.receive(std::chrono::milliseconds(0));
        if (!datagram)
            return;
        if (toHost)
            clientPort_ = datagram->sourcePort();
        const auto delay = (toHost ? toHost_ : toClient_)(datagram->bytes);
        if (!delay) {
            ++dropped_;
            continue;
        }
        held_.push_back(Held{now + *delay, toHost, std::move(datagram->bytes)});
    }
}

void LossyForwarder::pump(std::chrono::steady_clock::time_point now) {
    take(front_, true, now);
    take(back_, false, now);
    // Each direction keeps its order, as a path with a changing delay does
    // not; a later datagram never overtakes an earlier one that is still held.
    for (bool toHost : {true, false}) {
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->toHost != toHost) {
                ++it;
                continue;
            }
            if (it->due > now)
                break;
            if (toHost)
                back_.sendTo(it->bytes, "127.0.0.1", hostPort_);
            else if (clientPort_)
                front_.sendTo(it->bytes, "127.0.0.1", *clientPort_);
            it = held_.erase(it);
        }
    }
}

}  // namespace brindle::test
