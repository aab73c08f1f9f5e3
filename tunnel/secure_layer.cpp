#include "tunnel/secure_layer.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "tunnel/control_codes.h"
#include "tunnel/peer_table.h"

namespace brindle {

using secure::MessageType;

SecureLayer::SecureLayer(Role role, std::unique_ptr<Session> session, const Clock *clock)
    : role_(role),
      session_(std::move(session)),
      clock_(clock),
      opened_(new uint8_t[secure::kMaxSealedSize]) {}

SecureLayer::SecureLayer(const secure::HostKey &hostKey, std::unique_ptr<Session> session,
                         const Clock *clock)
    : SecureLayer(Role::Host, std::move(session), clock) {
    hostKey_ = hostKey;
}

SecureLayer::SecureLayer(ClientSecurity security, std::unique_ptr<Session> session,
                         const Clock *clock)
    : SecureLayer(Role::Client, std::move(session), clock) {
    security_ = std::move(security);
    clientNonce_ = secure::randomNonce();
    if (!security_.rememberedKeysFile.empty() && !security_.target.empty())
        heldKey_ = secure::findKeyForTarget(security_.rememberedKeysFile, security_.target);
}

SecureLayer::~SecureLayer() = default;

void SecureLayer::refuseDowngrade() {
    if (heldKey_ && !hostSecured_ && !session_->connected())
        status_ = SecureStatus::HostNowOpen;
}

void SecureLayer::event(SecureEvent event, const SocketAddress &source) const {
    if (events_)
        events_(event, source);
}

bool SecureLayer::plainHelloWanted() const {
    // Once a challenge came the host is known to be secured, and a plain
    // hello would only be logged there. A client that remembers a key for
    // its host never asks for an open session, so no forged welcome can
    // give it one.
    return !hostSecured_ && !heldKey_;
}

bool SecureLayer::sealable(size_t length) {
    if (length <= secure::kMaxSealedPayload)
        return true;
    ++counters_.tooLarge;
    return false;
}

SecuredInput SecureLayer::input(const uint8_t *data, size_t size, const SocketAddress &source) {
    SecuredInput result;
    result.plain = role_ == Role::Host ? hostInput(data, size, source, result.outcome)
                                       : clientInput(data, size, source, result.outcome);
    if (result.plain) {
        result.data = data;
        result.size = size;
    }
    return result;
}

bool SecureLayer::openFromPeer(size_t index, const uint8_t *&data, size_t &size) {
    Peer &peer = session_->peers()[index];
    const std::optional<size_t> opened =
        peer.channel() ? peer.channel()->open(data, size, opened_.get()) : std::nullopt;
    if (!opened) {
        ++counters_.authenticationFailures;
        return false;
    }
    data = opened_.get();
    size = *opened;
    return true;
}

bool SecureLayer::hostInput(const uint8_t *&data, size_t &size, const SocketAddress &source,
                            DatagramOutcome &outcome) {
    PeerTable &peers = session_->peers();
    const std::optional<MessageType> type = secure::securedType(data, size);
    if (!type) {
        // Probes from the channel list and the master server's "bnat" are
        // no part of a session and stay plain.
        if (size == kControlCodeLength && startsWithCode(data, kProbeCode))
            return true;
        if (size > kControlCodeLength && startsWithCode(data, kBnatTag) && peers.find(source) < 0)
            return true;
        ++counters_.plainIgnored;
        if (size == kControlCodeLength && startsWithCode(data, kHelloCode))
            event(SecureEvent::PlainHelloIgnored, source);
        return false;
    }
    switch (*type) {
        case MessageType::Hello: {
            const TimePoint now = clock_->now();
            if (limiter_.blocked(source, now)) {
                ++counters_.throttled;
                return false;
            }
            const std::optional<secure::Hello> hello = secure::parseHello(data, size);
            sendChallenge(source, hello->clientNonce, now);
            outcome = DatagramOutcome::Handled;
            return false;
        }
        case MessageType::Initiation:
            outcome = hostInitiation(data, size, source);
            return false;
        case MessageType::Data: {
            const int index = peers.find(source);
            if (index < 0) {
                ++counters_.authenticationFailures;
                return false;
            }
            return openFromPeer(static_cast<size_t>(index), data, size);
        }
        default:
            return false;
    }
}

void SecureLayer::sendChallenge(const SocketAddress &source, const secure::Nonce &clientNonce,
                                TimePoint now) {
    const secure::Challenge challenge = cookies_.issue(source, clientNonce, hostKey_.salt, now);
    uint8_t message[secure::kChallengeSize];
    session_->send(message, secure::writeChallenge(challenge, message), source);
}

DatagramOutcome SecureLayer::hostInitiation(const uint8_t *data, size_t size,
                                            const SocketAddress &source) {
    const std::optional<secure::Proof> initiation =
        secure::parseProof(MessageType::Initiation, data, size);
    for (const Answered &answered : answered_) {
        // The response went missing and the client asks again: same bytes.
        if (answered.source == source &&
            sodium_memcmp(answered.initiationMac.data(), initiation->mac.data(),
                          secure::kMacSize) == 0) {
            session_->send(answered.response, secure::kProofSize, source);
            return DatagramOutcome::Handled;
        }
    }
    const TimePoint now = clock_->now();
    if (limiter_.blocked(source, now)) {
        ++counters_.throttled;
        return DatagramOutcome::Dropped;
    }
    // A replay of a join already made, its answer no longer kept.
    if (accepted_.seen(initiation->mac, now))
        return DatagramOutcome::Dropped;
    if (!cookies_.valid(source, initiation->clientNonce, initiation->hostNonce, now)) {
        // Stale, or never ours: a fresh cookie, no larger than what came,
        // lets a real client that waited too long answer again.
        sendChallenge(source, initiation->clientNonce, now);
        return DatagramOutcome::Handled;
    }
    const secure::Challenge challenge{initiation->clientNonce, initiation->hostNonce,
                                      hostKey_.salt};
    const std::optional<secure::ResponderResult> result =
        secure::acceptInitiation(hostKey_.key, challenge, *initiation);
    if (!result) {
        ++counters_.failedProofs;
        limiter_.failed(source, now);
        event(SecureEvent::ProofFailed, source);
        if (limiter_.blocked(source, now))
            event(SecureEvent::SourceThrottled, source);
        uint8_t refusal[secure::kRefusalSize];
        session_->send(refusal,
                       secure::writeRefusal(
                           secure::Refusal{challenge.clientNonce, challenge.hostNonce}, refusal),
                       source);
        return DatagramOutcome::Handled;
    }

    // A peer from this address that proves the password again has
    // restarted: its new session replaces the old one.
    const std::optional<size_t> index = session_->admitProven(source);
    if (!index)
        return DatagramOutcome::Dropped;
    PeerTable &peers = session_->peers();
    Peer &peer = peers[*index];
    peer.moveTo(source);
    // Its proof answered a challenge sent to this address: no forged source
    // gets this far, so it needs no place among the unproven.
    (void)peer.markProven();
    peer.secureWith(std::make_shared<secure::SecureChannel>(result->keys));

    accepted_.add(initiation->mac, now);
    Answered answered;
    answered.source = source;
    answered.initiationMac = initiation->mac;
    secure::writeProof(MessageType::Response, result->response, answered.response);
    // Only addresses that still are peers keep an answer; one each.
    answered_.erase(std::remove_if(answered_.begin(), answered_.end(),
                                   [&](const Answered &a) {
                                       return sameHost(a.source, source) ||
                                              peers.find(a.source) < 0;
                                   }),
                    answered_.end());
    answered_.push_back(answered);
    session_->send(answered.response, secure::kProofSize, source);
    event(SecureEvent::PeerJoined, source);
    return DatagramOutcome::Handled;
}

bool SecureLayer::clientInput(const uint8_t *&data, size_t &size, const SocketAddress &source,
                              DatagramOutcome &outcome) {
    PeerTable &peers = session_->peers();
    // A client hears nothing but its host.
    if (peers.empty() || !sameHost(peers.front().address(), source))
        return false;
    const std::optional<MessageType> type = secure::securedType(data, size);
    if (!type) {
        if (join_ == Join::Open)
            return true;
        const bool welcome = size == kControlCodeLength && startsWithCode(data, kWelcomeCode);
        if (heldKey_) {
            // The host was secured when its key was made: whoever answers
            // plainly now is not to be trusted with the session.
            ++counters_.plainIgnored;
            return false;
        }
        if (!hostSecured_ && welcome) {
            if (security_.password.empty() && !security_.requireSecured) {
                // No password given: an open host is what was asked for.
                join_ = Join::Open;
                return true;
            }
            // Given a password, never fall back to an open session; the
            // host, which took us on, is told we are gone (plainly: no
            // session was ever sealed with a host not known to be secured).
            status_ = SecureStatus::HostNotSecured;
            session_->send(kDoneCode.data(), kDoneCode.size(), peers.front().address());
            session_->end();
            outcome = DatagramOutcome::SessionEnded;
            return false;
        }
        // Before any challenge, a client without a password acts as an
        // open one would; after it, or with a password, plain is forged.
        if (!hostSecured_ && security_.password.empty() && !security_.requireSecured)
            return true;
        ++counters_.plainIgnored;
        return false;
    }
    if (*type == MessageType::Data) {
        if (!openFromPeer(0, data, size))
            return false;
        lastAuthenticated_ = clock_->now();
        return true;
    }
    outcome = clientHandshake(data, size);
    return false;
}

DatagramOutcome SecureLayer::clientHandshake(const uint8_t *data, size_t size) {
    const auto forThisJoin = [this](const secure::Nonce &clientNonce) {
        return sodium_memcmp(clientNonce.data(), clientNonce_.data(), secure::kNonceSize) == 0;
    };
    switch (*secure::securedType(data, size)) {
        case MessageType::Challenge: {
            const std::optional<secure::Challenge> challenge = secure::parseChallenge(data, size);
            if (!forThisJoin(challenge->clientNonce) || join_ == Join::Joined ||
                join_ == Join::Open)
                return DatagramOutcome::Dropped;
            hostSecured_ = true;
            // The same challenge again (our hello was repeated): the initiation
            // already sent answers it.
            if (challenge_ && challenge_->hostNonce == challenge->hostNonce)
                return DatagramOutcome::Handled;
            challenge_ = challenge;
            answerChallenge();
            return DatagramOutcome::Handled;
        }
        case MessageType::Response: {
            const std::optional<secure::Proof> response =
                secure::parseProof(MessageType::Response, data, size);
            if (join_ != Join::AwaitingResponse || !initiator_)
                return DatagramOutcome::Dropped;
            const std::optional<secure::SessionKeys> keys =
                secure::acceptResponse(*initiator_, *response);
            // Only someone who saw our nonces could send this; the host's own
            // answer may still come.
            if (!keys) {
                ++counters_.authenticationFailures;
                return DatagramOutcome::Dropped;
            }
            session_->peers().front().secureWith(std::make_shared<secure::SecureChannel>(*keys));
            rememberJoinedKey();
            join_ = Join::Joined;
            rejoining_ = false;
            initiator_.reset();
            challenge_.reset();
            lastAuthenticated_ = clock_->now();
            session_->markConnected();
            return DatagramOutcome::Handled;
        }
        case MessageType::Refusal: {
            const std::optional<secure::Refusal> refusal = secure::parseRefusal(data, size);
            if (!initiator_ || !forThisJoin(refusal->clientNonce) ||
                refusal->hostNonce != initiator_->challenge.hostNonce)
                return DatagramOutcome::Dropped;
            if (keyFromFile_) {
                // The host's password changed since its key was kept. The
                // kept key stays until a join with the new password works.
                status_ = SecureStatus::KeyRefused;
                join_ = Join::AwaitingPassword;
                initiator_.reset();
                return DatagramOutcome::Handled;
            }
            status_ = SecureStatus::WrongPassword;
            session_->end();
            return DatagramOutcome::SessionEnded;
        }
        default:
            return DatagramOutcome::Dropped;
    }
}

void SecureLayer::answerChallenge() {
    const secure::Salt &salt = challenge_->salt;
    std::optional<secure::Key> key;
    keyFromFile_ = false;
    if (passwordKey_ && passwordSalt_ == salt) {
        key = passwordKey_;
    } else if (!security_.password.empty()) {
        key = secure::derivePasswordKey(security_.password, salt);
        if (key) {
            passwordKey_ = key;
            passwordSalt_ = salt;
        }
    } else if (heldKey_ && heldKey_->salt == salt) {
        key = heldKey_->key;
        keyFromFile_ = true;
    } else if (!security_.rememberedKeysFile.empty()) {
        // Kept by an earlier version under its salt alone; the join binds
        // it to this target.
        key = secure::findUnboundKey(security_.rememberedKeysFile, salt);
        if (key) {
            passwordKey_ = key;
            passwordSalt_ = salt;
            keyFromFile_ = true;
        }
    }
    if (!key) {
        status_ = SecureStatus::PasswordNeeded;
        join_ = Join::AwaitingPassword;
        return;
    }
    initiator_ = secure::createInitiation(*key, *challenge_);
    sodium_memzero(key->data(), key->size());
    join_ = Join::AwaitingResponse;
    retryJoin();
}

void SecureLayer::providePassword(const std::string &password, bool remember) {
    if (role_ != Role::Client)
        return;
    secure::wipe(security_.password);
    security_.password = password;
    security_.remember = remember;
    passwordKey_.reset();
    if (status_ == SecureStatus::PasswordNeeded || status_ == SecureStatus::KeyRefused)
        status_ = SecureStatus::None;
    if (challenge_ && join_ == Join::AwaitingPassword)
        answerChallenge();
}

void SecureLayer::rememberJoinedKey() {
    if (!passwordKey_ || security_.rememberedKeysFile.empty() || security_.target.empty())
        return;
    // A typed password's key when asked to keep it; a key that was kept
    // under its salt alone, or for this target under an older password,
    // always, now that it proved itself.
    const bool replacesHeld =
        heldKey_ && (heldKey_->salt != passwordSalt_ || heldKey_->key != *passwordKey_);
    if (security_.remember || (keyFromFile_ && !heldKey_) || replacesHeld) {
        if (secure::rememberKey(security_.rememberedKeysFile, security_.target, passwordSalt_,
                                *passwordKey_))
            heldKey_ = secure::RememberedKey{passwordSalt_, *passwordKey_};
    }
}

void SecureLayer::sendHello() {
    const PeerTable &peers = session_->peers();
    if (peers.empty())
        return;
    uint8_t hello[secure::kHelloSize];
    secure::writeHello(secure::Hello{clientNonce_}, hello);
    session_->send(hello, sizeof hello, peers.front().address());
    lastRetry_ = clock_->now();
}

void SecureLayer::retryJoin() {
    // Without a socket there are no peers either.
    const PeerTable &peers = session_->peers();
    if (role_ != Role::Client || peers.empty())
        return;
    if (join_ == Join::AwaitingChallenge) {
        sendHello();
    } else if (join_ == Join::AwaitingResponse && initiator_) {
        uint8_t initiation[secure::kProofSize];
        secure::writeProof(MessageType::Initiation, initiator_->initiation, initiation);
        session_->send(initiation, sizeof initiation, peers.front().address());
        lastRetry_ = clock_->now();
    }
}

void SecureLayer::watchHost() {
    const PeerTable &peers = session_->peers();
    if (role_ != Role::Client || !session_->connected() || join_ == Join::Open || peers.empty() ||
        !peers.front().secured())
        return;
    const TimePoint now = clock_->now();
    const auto quiet = now - lastAuthenticated_;
    if (!rejoining_) {
        if (quiet < kSecuredSilenceBeforeRejoin)
            return;
        // The host restarted, or is gone: join again under the old
        // session until the new one stands.
        rejoining_ = true;
        join_ = Join::AwaitingChallenge;
        clientNonce_ = secure::randomNonce();
        challenge_.reset();
        initiator_.reset();
        sendHello();
        return;
    }
    if (quiet >= kSecuredSilenceBeforeEnd) {
        status_ = SecureStatus::HostLost;
        session_->end();
        return;
    }
    if (now - lastRetry_ >= kSecuredRetryInterval)
        retryJoin();
}

}  // namespace brindle
