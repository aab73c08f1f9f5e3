#pragma once

// What the Tunnel's secured session shows to its front ends.

#include <cstdint>
#include <string>

namespace brindle {

// How a secured join or session stands on a client.
enum class SecureStatus {
    None,            // open, joining or joined; nothing went wrong
    PasswordNeeded,  // the host asks for a password and none is known for it
    WrongPassword,   // the host refused the client's proof, or failed its own
    HostNotSecured,  // a client given a password got a plain welcome
    HostLost,        // a joined host stopped answering and did not come back
    KeyRefused,      // the host refused the key remembered for it: its password changed
    HostNowOpen,     // a host with a remembered key gave no secured answer in time
};

// Things a secured host notices that an operator may want to read.
enum class SecureEvent {
    PlainHelloIgnored,  // an open client knocked
    ProofFailed,        // a join with a wrong password
    SourceThrottled,    // a source over its failed proofs is ignored a while
    PeerJoined,         // a client proved the password (again, after a restart)
};

// Dropped or refused secured traffic, counted since the Tunnel started.
struct SecureCounters {
    uint64_t authenticationFailures = 0;  // sealed datagrams that did not open
    uint64_t tooLarge = 0;                // frames too large to seal
    uint64_t plainIgnored = 0;            // plain datagrams a secured side dropped
    uint64_t failedProofs = 0;
    uint64_t throttled = 0;  // hellos ignored from a source over its failed proofs
};

// A client's means to answer a host that asks for a password.
struct ClientSecurity {
    // Empty when none was given; then only remembered keys can answer, and
    // a plain welcome is taken unless a key is remembered for the target or
    // requireSecured is set.
    std::string password;
    // What the client joins, as keys are kept under it (secure::keyTarget).
    std::string target;
    // Refuse a host that does not secure its session.
    bool requireSecured = false;
    // Where keys of earlier joins are kept; empty for none.
    std::string rememberedKeysFile;
    // Keep the key of this join in that file.
    bool remember = false;
};

}  // namespace brindle
