#pragma once

// The Tunnel's state for a secured session, kept out of the Tunnel's own
// header so that open sessions carry nothing of it.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/net/socket_address.h"
#include "tunnel/join_cookie.h"
#include "tunnel/password_key.h"
#include "tunnel/proof_limiter.h"
#include "tunnel/secure_handshake.h"
#include "tunnel/secure_session.h"

namespace brindle {

// A client that saw nothing from its host for this long asks for a new
// join; one still without an answer this long ends its session. Hosts ping
// every second, so a live session is never this quiet.
constexpr std::chrono::seconds kSecuredSilenceBeforeRejoin{3};
constexpr std::chrono::seconds kSecuredSilenceBeforeEnd{9};
constexpr std::chrono::seconds kSecuredRetryInterval{1};

struct SecureState {
    enum class Role { Host, Client };
    enum class Join { AwaitingChallenge, AwaitingPassword, AwaitingResponse, Joined, Open };

    explicit SecureState(Role r) : role(r), opened(new uint8_t[secure::kMaxSealedSize]) {}

    Role role;
    SecureStatus status = SecureStatus::None;
    SecureCounters counters;
    std::function<void(SecureEvent, const SocketAddress &)> events;
    // Where opened datagrams go before they are handled as plain ones.
    std::unique_ptr<uint8_t[]> opened;

    // Host.
    secure::HostKey hostKey;
    secure::JoinCookies cookies;
    secure::AcceptedInitiations accepted;
    secure::ProofLimiter limiter;
    // The last response to each joined address, for an initiation that
    // comes again because that response went missing.
    struct Answered {
        SocketAddress source;
        secure::Mac initiationMac;
        uint8_t response[secure::kProofSize];
    };
    std::vector<Answered> answered;

    // Client.
    ClientSecurity security;
    Join join = Join::AwaitingChallenge;
    // Set by the first challenge: the host is secured, plain datagrams from
    // it are forgeries from now on.
    bool hostSecured = false;
    bool rejoining = false;
    secure::Nonce clientNonce{};
    std::optional<secure::Challenge> challenge;
    std::optional<secure::InitiatorState> initiator;
    // The key remembered for the target, when one is: then the host must be
    // secured, and plain answers are forgeries.
    std::optional<secure::RememberedKey> heldKey;
    // The key of the join in progress came from the file, not a password.
    bool keyFromFile = false;
    // The key last derived from the password, and its salt.
    std::optional<secure::Key> passwordKey;
    secure::Salt passwordSalt{};
    TimePoint lastAuthenticated{};
    TimePoint lastRetry{};
};

}  // namespace brindle
