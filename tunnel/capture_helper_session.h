#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/capture_rules.h"

namespace brindle {

class HelperProcess;
using PortRanges = brindle_port_ranges;

// What a helper is started for. A watch only looks for consoles between
// runs: no promiscuous mode, a small ring, no injection.
enum class HelperUse { Run, Watch };

// The capture helper of one run, seen from its parent: the small privileged
// program (brindle-capture) that opens the run's devices, drops every
// capability and then only relays system-link frames. The parent starts it
// with the devices on its command line and talks to it over an inherited
// SOCK_SEQPACKET socket; each reader of a device is a socket of its own,
// handed over by the helper. The parent may ask for more readers of an open
// device and may close devices, never open new ones.
//
// The helper is looked for in the installed library directories and, in
// builds that are not packaged and for programs not installed, first next to
// the running executable and in the build tree; never through PATH or the
// environment. It is run from the descriptor it was checked on. The parent holds no privilege,
// so choosing the program cannot raise it; the helper's own capabilities come
// from its file (or from a service manager) and it refuses anything but
// Ethernet devices and system-link frames.
class CaptureHelperSession {
public:
    // How long the helper may take to open its devices and report.
    static constexpr std::chrono::milliseconds kStartTimeout{10000};
    // How long a command may wait for its reply.
    static constexpr std::chrono::milliseconds kReplyTimeout{5000};

    // Starts a helper on these devices. Never null: a helper that could not
    // start gives its reason for every device.
    static std::shared_ptr<CaptureHelperSession> start(const std::vector<std::string> &devices,
                                                       HelperUse use = HelperUse::Run);
    // Starts a helper on every Ethernet device the machine has, chosen by
    // the helper itself.
    static std::shared_ptr<CaptureHelperSession> startOnEveryEthernetDevice();

    // Ends the helper: closing the socket makes it exit; it is reaped here.
    ~CaptureHelperSession();
    CaptureHelperSession(const CaptureHelperSession &) = delete;
    CaptureHelperSession &operator=(const CaptureHelperSession &) = delete;

    // Whether the helper has the device open.
    bool isOpen(const std::string &device) const;
    // Why the helper could not open the device (or could not start).
    std::string failureOf(const std::string &device) const;
    // The device's MTU as the helper found it, 0 when not open.
    int mtuOf(const std::string &device) const;
    // The devices the helper has open, in its order.
    std::vector<std::string> openDevices() const;

    // A new reader socket of an open device (owned by the caller), or -1
    // with the reason in errorText (256 bytes). Each reader handed out is
    // given back with releaseReader after its socket is closed; the device
    // closes with its last reader (the lock to the device where consoles
    // appeared lets go of the others this way).
    int openReader(const std::string &device, char *errorText);
    void releaseReader(const std::string &device);
    // The UDP ports frames it injects may use (the system-link port alone
    // until set); false when the helper did not take them.
    bool setInjectPorts(const PortRanges &ports);
    // Closes a device with all its readers; it cannot be opened again.
    bool closeDevice(const std::string &device);

    // The helper's process id, -1 when it never started.
    int pid() const;
    // Where the helper program was found, empty when it was not.
    const std::string &programPath() const { return programPath_; }

private:
    struct Device {
        std::string name;
        int mtu = 0;          // open when above zero
        std::string failure;  // set when not open
        int readers = 0;
    };

    CaptureHelperSession();
    void launch(const std::vector<std::string> &arguments);
    void failAll(const std::vector<std::string> &devices, const std::string &reason);
    bool readReport();
    // Sends a command and waits for its reply; the reply's descriptor, if
    // any, goes to *fd. False when the helper is gone.
    bool exchange(const std::string &command, std::string &reply, int *fd);
    const Device *find(const std::string &device) const;
    Device *find(const std::string &device);

    std::unique_ptr<HelperProcess> process_;
    std::string programPath_;
    std::string startFailure_;
    std::vector<Device> devices_;
};

// Where the capture helper may be, in the order looked at, for a program
// running from ownDirectory: the installed places alone for an installed
// program or a packaged build; before them, in other builds, ownDirectory
// and the build tree.
std::vector<std::string> captureHelperCandidates(const std::string &ownDirectory);
// Where the capture helper program lives, or empty when it is nowhere.
std::string findCaptureHelper();

}  // namespace brindle
