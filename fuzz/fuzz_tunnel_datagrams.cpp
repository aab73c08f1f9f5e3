// Datagrams from a few fixed loopback sources (a client's host, other
// clients, an IPv6 client, the master server's exact address and addresses
// that share its IP or the host's) reach a real host or client Tunnel through
// its real socket, interleaved with the run loop's periodic calls, clock
// steps and settings. No capture device: every frame a peer sends counts as
// injected on no interface.

#include <cstddef>
#include <cstdint>

#include "fuzz/support/hang_watchdog.h"
#include "fuzz/support/tunnel_rig.h"

namespace {
brindle::fuzz::TunnelRig *rig = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    rig = new brindle::fuzz::TunnelRig(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const brindle::fuzz::HangGuard guard;
    rig->run(data, size);
    return 0;
}
