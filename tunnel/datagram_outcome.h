#pragma once

namespace brindle {

// What handling one datagram did.
enum class DatagramOutcome {
    Dropped,       // fitted no rule, or the sender may not send it
    Handled,       // a control or text datagram was acted on
    Injected,      // a frame from a peer went to the local network
    SessionEnded,  // the host ended this client's session; stop reading
};

}  // namespace brindle
