#pragma once

namespace brindle {

// Outcome of the Tunnel's start operations, in fixed values.
enum class TunnelResult : int {
    Ok = 0,
    AlreadyRunning = 1,
    ResolveFailed = 2,
    SocketFailed = 3,
    BindFailed = 4,
    MasterUnreachable = 7,
    ChannelNotFound = 8,
};

}  // namespace brindle
