#pragma once

// A secured session's layer between the Tunnel's socket and its dispatch:
// the join on both sides, the sealed traffic after it, and the client's
// watch over a host that goes quiet. Whatever passes it is handled exactly
// as an open session's datagram.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/net/socket_address.h"
#include "tunnel/datagram_outcome.h"
#include "tunnel/join_cookie.h"
#include "tunnel/password_key.h"
#include "tunnel/proof_limiter.h"
#include "tunnel/secure_handshake.h"
#include "tunnel/secure_session.h"

namespace brindle {

class PeerTable;

// A client that saw nothing from its host for this long asks for a new
// join; one still without an answer this long ends its session. Hosts ping
// every second, so a live session is never this quiet.
constexpr std::chrono::seconds kSecuredSilenceBeforeRejoin{3};
constexpr std::chrono::seconds kSecuredSilenceBeforeEnd{9};
constexpr std::chrono::seconds kSecuredRetryInterval{1};

// What the layer made of one incoming datagram.
struct SecuredInput {
    // True: data and size are the datagram to handle as a plain one (opened,
    // when it came sealed). False: outcome says what became of it.
    bool plain = false;
    const uint8_t *data = nullptr;
    size_t size = 0;
    DatagramOutcome outcome = DatagramOutcome::Dropped;
};

class SecureLayer {
public:
    // What the layer may do to the session it guards.
    class Session {
    public:
        virtual ~Session() = default;
        // One datagram as it is, at once.
        virtual void send(const uint8_t *data, size_t length, const SocketAddress &to) = 0;
        // The session's peers; empty whenever its socket is closed.
        virtual PeerTable &peers() = 0;
        // Host: the place of a source that proved the password, its own
        // when it is a peer already, else a new one when the client limit
        // leaves room. None when it does not.
        virtual std::optional<size_t> admitProven(const SocketAddress &source) = 0;
        // Client: the host's answer made it connected.
        virtual bool connected() const = 0;
        virtual void markConnected() = 0;
        // Tears the session down; nothing more is read in this pass.
        virtual void end() = 0;
    };

    // A secured host, answering only secured hellos and admitting only
    // clients that prove hostKey.
    SecureLayer(const secure::HostKey &hostKey, std::unique_ptr<Session> session,
                const Clock *clock);
    // A secured client, answering a host's challenge from security.
    SecureLayer(ClientSecurity security, std::unique_ptr<Session> session, const Clock *clock);
    ~SecureLayer();
    SecureLayer(const SecureLayer &) = delete;
    SecureLayer &operator=(const SecureLayer &) = delete;

    // Every datagram, before anything else looks at it.
    SecuredInput input(const uint8_t *data, size_t size, const SocketAddress &source);
    // Every receive: a client notices a host that went quiet (restarted,
    // gone), joins it again or ends.
    void watchHost();

    // Client: whether the plain hello goes out beside the secured one.
    bool plainHelloWanted() const;
    // Client: the secured hello of a new join.
    void sendHello();
    // Client, about once a second while it waits: the join's last step
    // again (hello or initiation).
    void retryJoin();

    // Whether a captured frame fits one sealed datagram; one that does not
    // is counted.
    bool sealable(size_t length);

    // Client, after PasswordNeeded: answers the waiting challenge.
    void providePassword(const std::string &password, bool remember);
    SecureStatus status() const { return status_; }
    // At the connect time-out: a client that remembers a key for its host
    // and has seen no secured answer ends with HostNowOpen, not silence.
    void refuseDowngrade();
    const SecureCounters &counters() const { return counters_; }
    void setEvents(std::function<void(SecureEvent, const SocketAddress &)> sink) {
        events_ = std::move(sink);
    }

private:
    enum class Role { Host, Client };
    enum class Join { AwaitingChallenge, AwaitingPassword, AwaitingResponse, Joined, Open };

    SecureLayer(Role role, std::unique_ptr<Session> session, const Clock *clock);

    // Each role's side of input: true with data and size replaced by what
    // is to be handled as a plain datagram, else false with the outcome.
    bool hostInput(const uint8_t *&data, size_t &size, const SocketAddress &source,
                   DatagramOutcome &outcome);
    bool clientInput(const uint8_t *&data, size_t &size, const SocketAddress &source,
                     DatagramOutcome &outcome);
    bool openFromPeer(size_t index, const uint8_t *&data, size_t &size);
    DatagramOutcome hostInitiation(const uint8_t *data, size_t size, const SocketAddress &source);
    void sendChallenge(const SocketAddress &source, const secure::Nonce &clientNonce,
                       TimePoint now);
    DatagramOutcome clientHandshake(const uint8_t *data, size_t size);
    void answerChallenge();
    void rememberJoinedKey();
    void event(SecureEvent event, const SocketAddress &source) const;

    Role role_;
    std::unique_ptr<Session> session_;
    const Clock *clock_;
    SecureStatus status_ = SecureStatus::None;
    SecureCounters counters_;
    std::function<void(SecureEvent, const SocketAddress &)> events_;
    // Where opened datagrams go before they are handled as plain ones.
    std::unique_ptr<uint8_t[]> opened_;

    // Host.
    secure::HostKey hostKey_;
    secure::JoinCookies cookies_;
    secure::AcceptedInitiations accepted_;
    secure::ProofLimiter limiter_;
    // The last response to each joined address, for an initiation that
    // comes again because that response went missing.
    struct Answered {
        SocketAddress source;
        secure::Mac initiationMac;
        uint8_t response[secure::kProofSize];
    };
    std::vector<Answered> answered_;

    // Client.
    ClientSecurity security_;
    Join join_ = Join::AwaitingChallenge;
    // Set by the first challenge: the host is secured, plain datagrams from
    // it are forgeries from now on.
    bool hostSecured_ = false;
    bool rejoining_ = false;
    secure::Nonce clientNonce_{};
    std::optional<secure::Challenge> challenge_;
    std::optional<secure::InitiatorState> initiator_;
    // The key remembered for the target, when one is: then the host must be
    // secured, and plain answers are forgeries.
    std::optional<secure::RememberedKey> heldKey_;
    // The key of the join in progress came from the file, not a password.
    bool keyFromFile_ = false;
    // The key last derived from the password, and its salt.
    std::optional<secure::Key> passwordKey_;
    secure::Salt passwordSalt_{};
    TimePoint lastAuthenticated_{};
    TimePoint lastRetry_{};
};

}  // namespace brindle
