/*
 * Builds a namespace named after the process id, brings its loopback up, adds the system's first
 * name server address there unless it is a 127. one, and opens a UDP socket on that address's port
 * 53 inside it. The constructor stops at the first failing step with the reason in error_. enter()
 * moves the calling thread in, and the destructor closes the socket before deleting the namespace.
 */
#include "support/silent_resolver.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

#include "common/unique_fd.h"
#include "support/netns.h"

namespace brindle::test {

namespace {

// The first name server of the system's resolver configuration, as glibc
// reads it; 127.0.0.1 when none is named.
std::string systemNameServer() {
    std::ifstream file("/etc/resolv.conf");
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string key;
        std::string address;
        in_addr parsed{};
        // Lines with fewer than two words, other keys or non-IPv4 addresses are skipped, so an
        // IPv6-only configuration falls back to 127.0.0.1.
        if (words >> key >> address && key == "nameserver" &&
            inet_pton(AF_INET, address.c_str(), &parsed) == 1)
            return address;
    }
    return "127.0.0.1";
}

}  // namespace

SilentResolverNamespace::SilentResolverNamespace()
    : name_("brindle-test-" + std::to_string(getpid()) + "-dns") {
    sweepStaleNamespaces("brindle-test-");
    if (!runChecked({"ip", "netns", "add", name_}, error_))
        return;
    // Set before the later steps, so a namespace that fails halfway is still deleted.
    created_ = true;
    const std::string server = systemNameServer();
    if (!runChecked({"ip", "-n", name_, "link", "set", "lo", "up"}, error_))
        return;
    // On loopback, the name server's address is local to the namespace.
    if (server.rfind("127.", 0) != 0 &&
        !runChecked({"ip", "-n", name_, "addr", "add", server + "/32", "dev", "lo"}, error_))
        return;
    // The socket is made inside the namespace, so it binds the address added there.
    runInNamespace(name_, [&] { resolver_ = std::make_unique<UdpTestSocket>(server.c_str(), 53); });
    if (!ready())
        error_ = "no socket on the name server's address " + server;
}

SilentResolverNamespace::~SilentResolverNamespace() {
    // The socket goes first, before the namespace it was made in is deleted.
    resolver_.reset();
    if (created_)
        runCommand({"ip", "netns", "del", name_});
}

bool SilentResolverNamespace::enter() {
    if (!ready())
        return false;
    const UniqueFd namespaceFile(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!namespaceFile.isValid()) {
        error_ = "cannot open the namespace";
        return false;
    }
    const bool entered = ::setns(namespaceFile.get(), CLONE_NEWNET) == 0;
    if (!entered)
        error_ = "cannot enter the namespace";
    return entered;
}

}  // namespace brindle::test
