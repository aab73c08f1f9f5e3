#pragma once

// A machine for the doctor, built from namespaces of the test's own: the
// doctor's namespace (loopback up, where the doctor, the master server and
// any relay run) with LAN devices "lan1", "lan2", ..., each a veth to a
// console namespace whose end is "eth0". Names carry the test process's id
// and a counter; the destructor deletes every namespace (and with them every
// device and firewall rule), and leftovers of crashed runs are swept away
// when a site is built.

#include <memory>
#include <string>
#include <vector>

namespace brindle::test {

constexpr char kConsoleEnd[] = "eth0";

class DoctorSite {
public:
    // Null with error set when any step fails; nothing is left behind.
    static std::unique_ptr<DoctorSite> create(int lanCount, std::string &error);
    ~DoctorSite();
    DoctorSite(const DoctorSite &) = delete;
    DoctorSite &operator=(const DoctorSite &) = delete;

    const std::string &machine() const { return machine_; }
    // "lan1" ... in the machine's namespace.
    std::string lanDevice(int number) const { return "lan" + std::to_string(number); }
    // The namespace at the far end of lanN, where a console sends from eth0.
    const std::string &consoleNamespace(int number) const { return consoles_.at(number - 1); }

    // Drops every UDP datagram to port on the machine, as a router without
    // port forwarding does.
    bool dropUdpTo(uint16_t port, std::string &error);

private:
    DoctorSite() = default;
    bool addNamespace(const std::string &name, std::string &error);

    std::string machine_;
    std::vector<std::string> consoles_;
    std::vector<std::string> namespaces_;
};

}  // namespace brindle::test
