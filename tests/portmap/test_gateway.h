#pragma once

// A small UPnP Internet gateway of the tests' own, for what miniupnpd cannot
// be: a router that takes only permanent mappings (error 725 for any lease),
// and one that is slow or silent where a test needs it to be. It answers
// discovery on its LAN address, serves its description and the
// WANIPConnection actions a client uses, and keeps its mapping table in
// memory. Sockets live in the namespace it is started for; one thread
// serves them until the gateway is destroyed, and each HTTP connection gets
// a thread of its own, so a late answer holds up no other client.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace brindle::test {

struct GatewayBehaviour {
    // Off: searches are counted but never answered, as by a router whose
    // UPnP is switched off.
    bool answerDiscovery = true;
    // How long the answer to the first AddPortMapping that is taken keeps
    // its client waiting; the mapping is in the table from the request on.
    std::chrono::milliseconds firstAddAnswerDelay{0};
};

class TestGateway {
public:
    struct Mapping {
        std::string external;
        std::string client;
        std::string internal;
        std::string description;
    };

    // Null with error set when a socket cannot be opened.
    static std::unique_ptr<TestGateway> start(const std::string &ns, const std::string &lanAddress,
                                              const std::string &outsideAddress, std::string &error,
                                              const GatewayBehaviour &behaviour = {});
    ~TestGateway();
    TestGateway(const TestGateway &) = delete;
    TestGateway &operator=(const TestGateway &) = delete;

    void addMapping(const Mapping &mapping);
    std::vector<Mapping> mappings() const;
    // Every action asked for, in order, with its lease where it has one.
    std::vector<std::string> actions() const;
    // Discovery requests received, answered or not.
    size_t searches() const;

private:
    TestGateway() = default;
    void serve();
    void answerDiscovery();
    void answerHttp(UniqueFd connection);
    std::string control(const std::string &action, const std::string &body);

    GatewayBehaviour behaviour_;
    std::string lan_;
    std::string outside_;
    uint16_t httpPort_ = 0;
    UniqueFd ssdp_;
    UniqueFd http_;
    UniqueFd stop_;
    std::thread thread_;
    // The serving thread's alone; joined after it.
    std::vector<std::thread> connections_;
    mutable std::mutex mutex_;
    std::vector<Mapping> table_;
    std::vector<std::string> actions_;
    size_t searches_ = 0;
    bool delayedAnAdd_ = false;
};

}  // namespace brindle::test
