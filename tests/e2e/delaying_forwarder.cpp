#include "delaying_forwarder.h"

#include <deque>
#include <vector>

#include <poll.h>

#include "support/netns.h"
#include "tunnel/control_codes.h"

namespace brindle::test {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The longest the thread sleeps before it looks at its stop flag again.
constexpr std::chrono::milliseconds kPollSlice{5};
constexpr size_t kDatagramSize = 65535;

struct Pending {
    SteadyTime due;
    std::vector<uint8_t> bytes;
    bool toHost;
};

bool isCode(const std::vector<uint8_t> &bytes, const ControlCode &code) {
    return bytes.size() == kControlCodeLength && startsWithCode(bytes.data(), code);
}

}  // namespace

std::unique_ptr<DelayingForwarder> DelayingForwarder::open(const std::string &namespaceName,
                                                           const std::string &listenAddress,
                                                           uint16_t listenPort,
                                                           const std::string &host,
                                                           uint16_t hostPort, std::string &error) {
    std::unique_ptr<DelayingForwarder> forwarder(new DelayingForwarder);
    SocketAddress listen;
    if (!resolveAddress(listenAddress.c_str(), listenPort, AddressFamilyWanted::IPv4, listen) ||
        !resolveAddress(host.c_str(), hostPort, AddressFamilyWanted::IPv4, forwarder->host_)) {
        error = "cannot read the forwarder's addresses";
        return nullptr;
    }
    bool opened = false;
    const bool entered = runInNamespace(namespaceName, [&] {
        forwarder->front_ = UdpSocket::create(AF_INET);
        forwarder->back_ = UdpSocket::create(AF_INET);
        opened = forwarder->front_.isValid() && forwarder->back_.isValid() &&
                 forwarder->front_.bind(listen);
    });
    if (!entered || !opened) {
        error = "cannot open the forwarder's sockets in " + namespaceName;
        return nullptr;
    }
    forwarder->thread_ = std::thread([f = forwarder.get()] { f->run(); });
    return forwarder;
}

DelayingForwarder::~DelayingForwarder() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void DelayingForwarder::setDelay(std::chrono::milliseconds oneWay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = oneWay;
}

void DelayingForwarder::setDelayFromNextPing(std::chrono::milliseconds oneWay) {
    std::lock_guard<std::mutex> lock(mutex_);
    armedDelay_ = oneWay;
}

void DelayingForwarder::run() {
    std::deque<Pending> pending;
    std::vector<uint8_t> buffer(kDatagramSize);
    SocketAddress client;
    bool slowPath = false;
    while (!stop_.load()) {
        const SteadyTime now = std::chrono::steady_clock::now();
        while (!pending.empty() && pending.front().due <= now) {
            const Pending &next = pending.front();
            if (next.toHost)
                back_.sendTo(next.bytes.data(), next.bytes.size(), host_);
            else if (client.isSet())
                front_.sendTo(next.bytes.data(), next.bytes.size(), client);
            pending.pop_front();
        }
        std::chrono::milliseconds wait = kPollSlice;
        if (!pending.empty()) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      pending.front().due - now));
        }
        pollfd sockets[2] = {{front_.descriptor(), POLLIN, 0}, {back_.descriptor(), POLLIN, 0}};
        poll(sockets, 2, static_cast<int>(std::max<int64_t>(wait.count(), 0)));

        for (int side = 0; side < 2; ++side) {
            if ((sockets[side].revents & POLLIN) == 0)
                continue;
            const bool toHost = side == 0;
            SocketAddress source;
            const ssize_t size =
                (toHost ? front_ : back_).receiveFrom(buffer.data(), buffer.size(), source);
            if (size < 0)
                continue;
            if (toHost)
                client = source;
            std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + size);
            std::chrono::milliseconds delay;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!toHost && armedDelay_.count() >= 0 && isCode(bytes, kPingCode)) {
                    delay_ = armedDelay_;
                    armedDelay_ = std::chrono::milliseconds(-1);
                    slowPath = true;
                }
                delay = delay_;
            }
            if (toHost && slowPath && isCode(bytes, kAcknowledgeCode))
                ++slowAcknowledgements_;
            if (!toHost && isCode(bytes, kMaxPingCode))
                kickSeen_ = true;
            // A constant delay per direction keeps each direction in order.
            pending.push_back({std::chrono::steady_clock::now() + delay, std::move(bytes), toHost});
        }
    }
}

}  // namespace brindle::test
