// brindle-relay: the tunnel without a window, for a box next to the consoles.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "relay_commands.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/capture_privilege.h"

int main(int argc, char **argv) {
    // A service manager may hand the capture capabilities to an unprivileged
    // relay; it holds them only to pass them on. The capture helper starts
    // first, before any Qt object, socket or settings, and then every
    // capability of this process goes for the rest of its life.
    std::shared_ptr<brindle::CaptureHelperSession> captureHelper;
    if (geteuid() != 0) {
        if (brindle::holdsCaptureCapabilities())
            captureHelper = brindle::CaptureHelperSession::startOnEveryEthernetDevice();
        std::string error;
        if (!brindle::dropAllCapabilities(error)) {
            std::fprintf(stderr, "brindle-relay: %s\n", error.c_str());
            return 1;
        }
    }

    QCoreApplication application(argc, argv);
    // Status lines are read by people and scripts as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return brindle::relay::runRelay(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr,
                                    std::move(captureHelper));
}
