#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindle::test {

// A veth pair: one end in the namespace the test runs in, the other in a
// fresh network namespace of its own, both up, IPv6 off (so the kernel sends
// nothing unasked) and checksum and segmentation offloads off (so frames on
// the wire are the bytes that were written). Names carry the process id and
// a counter, so parallel tests never collide. The destructor removes both
// ends and the namespace; leftovers of crashed test processes are swept away
// the next time a pair is created.
class VethNamespace {
public:
    // Null with `error` set when any step fails; nothing is left behind.
    static std::unique_ptr<VethNamespace> create(std::string &error);
    ~VethNamespace();

    VethNamespace(const VethNamespace &) = delete;
    VethNamespace &operator=(const VethNamespace &) = delete;

    // The end in the test's own namespace.
    const std::string &hostDevice() const { return hostDevice_; }
    // The namespace and the device that lives inside it.
    const std::string &namespaceName() const { return namespaceName_; }
    const std::string &namespaceDevice() const { return namespaceDevice_; }

private:
    VethNamespace() = default;

    std::string namespaceName_;
    std::string hostDevice_;
    std::string namespaceDevice_;
    bool namespaceCreated_ = false;
    bool linkCreated_ = false;
};

// Runs `work` on a thread that has entered the named network namespace and
// waits for it. Sockets and capture handles opened there stay in that
// namespace for their whole life, whichever thread uses them later. False
// when the namespace cannot be entered (then `work` does not run).
bool runInNamespace(const std::string &namespaceName, const std::function<void()> &work);

// Runs a program with arguments (searched in PATH), output captured, at most
// ten seconds. Gives the exit status, or -1 when it could not run or ran out
// of time.
int runCommand(const std::vector<std::string> &argv, std::string *output = nullptr);
// runCommand for a set-up step: true on exit status 0, else false with error
// naming the command and what it printed.
bool runChecked(const std::vector<std::string> &argv, std::string &error);

// Adds a network namespace with IPv6 off and loopback up, and appends its
// name to `created` as soon as it exists, so that whoever owns that list
// removes it even when a later step fails.
bool addQuietNamespace(const std::string &name, std::vector<std::string> &created,
                       std::string &error);

// Deletes the namespaces named prefix + process id + anything, whose process
// no longer runs: what a crashed or killed test left behind.
void sweepStaleNamespaces(const std::string &prefix);

// IPv6 off for every device of the namespace, present and future, so that the
// kernel sends nothing of its own there.
bool disableIpv6In(const std::string &namespaceName);

}  // namespace brindle::test
