// The relay between a LAN and the peers: frames written on a veth pair in a
// private namespace are captured by the Tunnel's real capture handle and
// sent on with captureAndForward; frame datagrams from peers are injected by
// receive and read back on the LAN. Exact checks: every frame that must go
// out arrives unchanged, and nothing travels back where it came from.

#include <cstddef>
#include <cstdint>

#include "fuzz/support/hang_watchdog.h"
#include "fuzz/support/tunnel_rig.h"

namespace {
brindle::fuzz::TunnelRig *rig = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    rig = new brindle::fuzz::TunnelRig(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const brindle::fuzz::HangGuard guard;
    rig->run(data, size);
    return 0;
}
