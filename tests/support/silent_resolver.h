#pragma once

// A network namespace with loopback up, where the name server's address is
// local and a socket takes every query without ever answering: a name server
// that swallows queries, as a lossy link or a firewall makes it. Names the
// hosts file does not know wait there until the resolver gives up.

#include <memory>
#include <string>

#include "support/udp_test_socket.h"

namespace brindle::test {

// A name that only the name server could answer.
constexpr char kUnansweredName[] = "master.brindle-never-answers.test";

class SilentResolverNamespace {
public:
    SilentResolverNamespace();
    ~SilentResolverNamespace();
    SilentResolverNamespace(const SilentResolverNamespace &) = delete;
    SilentResolverNamespace &operator=(const SilentResolverNamespace &) = delete;

    bool ready() const { return resolver_ && resolver_->isOpen(); }
    const std::string &name() const { return name_; }
    // What failed when not ready.
    const std::string &error() const { return error_; }
    const UdpTestSocket &resolver() const { return *resolver_; }

    // Moves the calling thread into the namespace for good; every thread it
    // starts and every program it runs afterwards are in there too. Call it
    // before any other thread starts.
    bool enter();

private:
    std::string name_;
    std::string error_;
    bool created_ = false;
    std::unique_ptr<UdpTestSocket> resolver_;
};

}  // namespace brindle::test
