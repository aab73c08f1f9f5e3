// The Tunnel's secured layer: the join on both sides, the sealed traffic
// after it, and the client's watch over a host that goes quiet. Whatever
// passes this layer is handled exactly as an open session's datagram.

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "tunnel/control_codes.h"
#include "tunnel/secure_state.h"
#include "tunnel/tunnel.h"

namespace brindle {

using secure::MessageType;

void Tunnel::secureHosting(const secure::HostKey &hostKey) {
    secure_ = std::make_unique<SecureState>(SecureState::Role::Host);
    secure_->hostKey = hostKey;
}

void Tunnel::secureJoining(ClientSecurity security) {
    secure_ = std::make_unique<SecureState>(SecureState::Role::Client);
    secure_->security = std::move(security);
    secure_->clientNonce = secure::randomNonce();
    const ClientSecurity &given = secure_->security;
    if (!given.rememberedKeysFile.empty() && !given.target.empty())
        secure_->heldKey = secure::findKeyForTarget(given.rememberedKeysFile, given.target);
}

void Tunnel::refuseDowngrade() {
    if (secure_ && secure_->heldKey && !secure_->hostSecured && !connected_)
        secure_->status = SecureStatus::HostNowOpen;
}

SecureStatus Tunnel::secureStatus() const {
    return secure_ ? secure_->status : SecureStatus::None;
}

const SecureCounters *Tunnel::secureCounters() const {
    return secure_ ? &secure_->counters : nullptr;
}

void Tunnel::setSecureEvents(std::function<void(SecureEvent, const SocketAddress &)> sink) {
    if (secure_)
        secure_->events = std::move(sink);
}

void Tunnel::secureEvent(SecureEvent event, const SocketAddress &source) const {
    if (secure_->events)
        secure_->events(event, source);
}

bool Tunnel::plainHelloWanted() const {
    // Once a challenge came the host is known to be secured, and a plain
    // hello would only be logged there. A client that remembers a key for
    // its host never asks for an open session, so no forged welcome can
    // give it one.
    return !secure_ || (!secure_->hostSecured && !secure_->heldKey);
}

bool Tunnel::securedInput(const uint8_t *&data, size_t &size, const SocketAddress &source,
                          DatagramOutcome &outcome) {
    outcome = DatagramOutcome::Dropped;
    if (secure_->role == SecureState::Role::Host)
        return hostSecuredInput(data, size, source, outcome);
    return clientSecuredInput(data, size, source, outcome);
}

bool Tunnel::openFromPeer(size_t index, const uint8_t *&data, size_t &size) {
    Peer &peer = peers_[index];
    const std::optional<size_t> opened =
        peer.channel() ? peer.channel()->open(data, size, secure_->opened.get()) : std::nullopt;
    if (!opened) {
        ++secure_->counters.authenticationFailures;
        return false;
    }
    data = secure_->opened.get();
    size = *opened;
    return true;
}

bool Tunnel::hostSecuredInput(const uint8_t *&data, size_t &size, const SocketAddress &source,
                              DatagramOutcome &outcome) {
    const std::optional<MessageType> type = secure::securedType(data, size);
    if (!type) {
        // Probes from the channel list and the master server's "bnat" are
        // no part of a session and stay plain.
        if (size == kControlCodeLength && startsWithCode(data, kProbeCode))
            return true;
        if (size > kControlCodeLength && startsWithCode(data, kBnatTag) && findPeer(source) < 0)
            return true;
        ++secure_->counters.plainIgnored;
        if (size == kControlCodeLength && startsWithCode(data, kHelloCode))
            secureEvent(SecureEvent::PlainHelloIgnored, source);
        return false;
    }
    switch (*type) {
        case MessageType::Hello: {
            const TimePoint now = clock_->now();
            if (secure_->limiter.blocked(source, now)) {
                ++secure_->counters.throttled;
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
            const int index = findPeer(source);
            if (index < 0) {
                ++secure_->counters.authenticationFailures;
                return false;
            }
            return openFromPeer(static_cast<size_t>(index), data, size);
        }
        default:
            return false;
    }
}

void Tunnel::sendChallenge(const SocketAddress &source, const secure::Nonce &clientNonce,
                           TimePoint now) {
    const secure::Challenge challenge =
        secure_->cookies.issue(source, clientNonce, secure_->hostKey.salt, now);
    uint8_t message[secure::kChallengeSize];
    sendTo(message, secure::writeChallenge(challenge, message), source);
}

DatagramOutcome Tunnel::hostInitiation(const uint8_t *data, size_t size,
                                       const SocketAddress &source) {
    const std::optional<secure::Proof> initiation =
        secure::parseProof(MessageType::Initiation, data, size);
    for (const SecureState::Answered &answered : secure_->answered) {
        // The response went missing and the client asks again: same bytes.
        if (answered.source == source &&
            sodium_memcmp(answered.initiationMac.data(), initiation->mac.data(),
                          secure::kMacSize) == 0) {
            sendTo(answered.response, secure::kProofSize, source);
            return DatagramOutcome::Handled;
        }
    }
    const TimePoint now = clock_->now();
    if (secure_->limiter.blocked(source, now)) {
        ++secure_->counters.throttled;
        return DatagramOutcome::Dropped;
    }
    // A replay of a join already made, its answer no longer kept.
    if (secure_->accepted.seen(initiation->mac, now))
        return DatagramOutcome::Dropped;
    if (!secure_->cookies.valid(source, initiation->clientNonce, initiation->hostNonce, now)) {
        // Stale, or never ours: a fresh cookie, no larger than what came,
        // lets a real client that waited too long answer again.
        sendChallenge(source, initiation->clientNonce, now);
        return DatagramOutcome::Handled;
    }
    const secure::Challenge challenge{initiation->clientNonce, initiation->hostNonce,
                                      secure_->hostKey.salt};
    const std::optional<secure::ResponderResult> result =
        secure::acceptInitiation(secure_->hostKey.key, challenge, *initiation);
    if (!result) {
        ++secure_->counters.failedProofs;
        secure_->limiter.failed(source, now);
        secureEvent(SecureEvent::ProofFailed, source);
        if (secure_->limiter.blocked(source, now))
            secureEvent(SecureEvent::SourceThrottled, source);
        uint8_t refusal[secure::kRefusalSize];
        sendTo(refusal,
               secure::writeRefusal(secure::Refusal{challenge.clientNonce, challenge.hostNonce},
                                    refusal),
               source);
        return DatagramOutcome::Handled;
    }

    // A peer from this address that proves the password again has
    // restarted: its new session replaces the old one.
    int index = findPeer(source);
    if (index < 0) {
        if (maxClients_ != 0 && peers_.size() - unproven_.size() >= maxClients_) {
            ++drops_.clientLimit;
            return DatagramOutcome::Dropped;
        }
        if (maxClients_ != 0 && peers_.size() >= maxClients_)
            evictUnproven(1);
        appendPeer(source);
        index = static_cast<int>(peers_.size() - 1);
    }
    Peer &peer = peers_[static_cast<size_t>(index)];
    peer.moveTo(source);
    // Its proof answered a challenge sent to this address: no forged source
    // gets this far, so it needs no place among the unproven.
    (void)peer.markProven();
    peer.secureWith(std::make_shared<secure::SecureChannel>(result->keys));

    secure_->accepted.add(initiation->mac, now);
    SecureState::Answered answered;
    answered.source = source;
    answered.initiationMac = initiation->mac;
    secure::writeProof(MessageType::Response, result->response, answered.response);
    // Only addresses that still are peers keep an answer; one each.
    auto &list = secure_->answered;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const SecureState::Answered &a) {
                                  return sameHost(a.source, source) || findPeer(a.source) < 0;
                              }),
               list.end());
    list.push_back(answered);
    sendTo(answered.response, secure::kProofSize, source);
    secureEvent(SecureEvent::PeerJoined, source);
    return DatagramOutcome::Handled;
}

bool Tunnel::clientSecuredInput(const uint8_t *&data, size_t &size, const SocketAddress &source,
                                DatagramOutcome &outcome) {
    // A client hears nothing but its host.
    if (peers_.empty() || !sameHost(peers_.front().address(), source))
        return false;
    SecureState &state = *secure_;
    const std::optional<MessageType> type = secure::securedType(data, size);
    if (!type) {
        if (state.join == SecureState::Join::Open)
            return true;
        const bool welcome = size == kControlCodeLength && startsWithCode(data, kWelcomeCode);
        if (state.heldKey) {
            // The host was secured when its key was made: whoever answers
            // plainly now is not to be trusted with the session.
            ++state.counters.plainIgnored;
            return false;
        }
        if (!state.hostSecured && welcome) {
            if (state.security.password.empty() && !state.security.requireSecured) {
                // No password given: an open host is what was asked for.
                state.join = SecureState::Join::Open;
                return true;
            }
            // Given a password, never fall back to an open session; the
            // host, which took us on, is told we are gone.
            state.status = SecureStatus::HostNotSecured;
            peers_.front().sendNow(kDoneCode.data(), kDoneCode.size(), socket_);
            teardown();
            outcome = DatagramOutcome::SessionEnded;
            return false;
        }
        // Before any challenge, a client without a password acts as an
        // open one would; after it, or with a password, plain is forged.
        if (!state.hostSecured && state.security.password.empty() && !state.security.requireSecured)
            return true;
        ++state.counters.plainIgnored;
        return false;
    }
    if (*type == MessageType::Data) {
        if (!openFromPeer(0, data, size))
            return false;
        state.lastAuthenticated = clock_->now();
        return true;
    }
    outcome = clientHandshake(data, size);
    return false;
}

DatagramOutcome Tunnel::clientHandshake(const uint8_t *data, size_t size) {
    SecureState &state = *secure_;
    const auto forThisJoin = [&state](const secure::Nonce &clientNonce) {
        return sodium_memcmp(clientNonce.data(), state.clientNonce.data(), secure::kNonceSize) == 0;
    };
    switch (*secure::securedType(data, size)) {
        case MessageType::Challenge: {
            const std::optional<secure::Challenge> challenge = secure::parseChallenge(data, size);
            if (!forThisJoin(challenge->clientNonce) || state.join == SecureState::Join::Joined ||
                state.join == SecureState::Join::Open)
                return DatagramOutcome::Dropped;
            state.hostSecured = true;
            // The same challenge again (our hello was repeated): the initiation
            // already sent answers it.
            if (state.challenge && state.challenge->hostNonce == challenge->hostNonce)
                return DatagramOutcome::Handled;
            state.challenge = challenge;
            answerChallenge();
            return DatagramOutcome::Handled;
        }
        case MessageType::Response: {
            const std::optional<secure::Proof> response =
                secure::parseProof(MessageType::Response, data, size);
            if (state.join != SecureState::Join::AwaitingResponse || !state.initiator)
                return DatagramOutcome::Dropped;
            const std::optional<secure::SessionKeys> keys =
                secure::acceptResponse(*state.initiator, *response);
            // Only someone who saw our nonces could send this; the host's own
            // answer may still come.
            if (!keys) {
                ++state.counters.authenticationFailures;
                return DatagramOutcome::Dropped;
            }
            peers_.front().secureWith(std::make_shared<secure::SecureChannel>(*keys));
            rememberJoinedKey();
            state.join = SecureState::Join::Joined;
            state.rejoining = false;
            state.initiator.reset();
            state.challenge.reset();
            state.lastAuthenticated = clock_->now();
            connected_ = true;
            return DatagramOutcome::Handled;
        }
        case MessageType::Refusal: {
            const std::optional<secure::Refusal> refusal = secure::parseRefusal(data, size);
            if (!state.initiator || !forThisJoin(refusal->clientNonce) ||
                refusal->hostNonce != state.initiator->challenge.hostNonce)
                return DatagramOutcome::Dropped;
            if (state.keyFromFile) {
                // The host's password changed since its key was kept. The
                // kept key stays until a join with the new password works.
                state.status = SecureStatus::KeyRefused;
                state.join = SecureState::Join::AwaitingPassword;
                state.initiator.reset();
                return DatagramOutcome::Handled;
            }
            state.status = SecureStatus::WrongPassword;
            teardown();
            return DatagramOutcome::SessionEnded;
        }
        default:
            return DatagramOutcome::Dropped;
    }
}

void Tunnel::answerChallenge() {
    SecureState &state = *secure_;
    const secure::Salt &salt = state.challenge->salt;
    std::optional<secure::Key> key;
    state.keyFromFile = false;
    if (state.passwordKey && state.passwordSalt == salt) {
        key = state.passwordKey;
    } else if (!state.security.password.empty()) {
        key = secure::derivePasswordKey(state.security.password, salt);
        if (key) {
            state.passwordKey = key;
            state.passwordSalt = salt;
        }
    } else if (state.heldKey && state.heldKey->salt == salt) {
        key = state.heldKey->key;
        state.keyFromFile = true;
    } else if (!state.security.rememberedKeysFile.empty()) {
        // Kept by an earlier version under its salt alone; the join binds
        // it to this target.
        key = secure::findUnboundKey(state.security.rememberedKeysFile, salt);
        if (key) {
            state.passwordKey = key;
            state.passwordSalt = salt;
            state.keyFromFile = true;
        }
    }
    if (!key) {
        state.status = SecureStatus::PasswordNeeded;
        state.join = SecureState::Join::AwaitingPassword;
        return;
    }
    state.initiator = secure::createInitiation(*key, *state.challenge);
    sodium_memzero(key->data(), key->size());
    state.join = SecureState::Join::AwaitingResponse;
    secureRetry();
}

void Tunnel::providePassword(const std::string &password, bool remember) {
    if (!secure_ || secure_->role != SecureState::Role::Client)
        return;
    secure::wipe(secure_->security.password);
    secure_->security.password = password;
    secure_->security.remember = remember;
    secure_->passwordKey.reset();
    if (secure_->status == SecureStatus::PasswordNeeded ||
        secure_->status == SecureStatus::KeyRefused)
        secure_->status = SecureStatus::None;
    if (secure_->challenge && secure_->join == SecureState::Join::AwaitingPassword)
        answerChallenge();
}

void Tunnel::rememberJoinedKey() {
    SecureState &state = *secure_;
    const ClientSecurity &given = state.security;
    if (!state.passwordKey || given.rememberedKeysFile.empty() || given.target.empty())
        return;
    // A typed password's key when asked to keep it; a key that was kept
    // under its salt alone, or for this target under an older password,
    // always, now that it proved itself.
    const bool replacesHeld = state.heldKey && (state.heldKey->salt != state.passwordSalt ||
                                                state.heldKey->key != *state.passwordKey);
    if (given.remember || (state.keyFromFile && !state.heldKey) || replacesHeld) {
        if (secure::rememberKey(given.rememberedKeysFile, given.target, state.passwordSalt,
                                *state.passwordKey))
            state.heldKey = secure::RememberedKey{state.passwordSalt, *state.passwordKey};
    }
}

void Tunnel::sendSecuredHello() {
    if (peers_.empty())
        return;
    uint8_t hello[secure::kHelloSize];
    secure::writeHello(secure::Hello{secure_->clientNonce}, hello);
    sendTo(hello, sizeof hello, peers_.front().address());
    secure_->lastRetry = clock_->now();
}

void Tunnel::secureRetry() {
    SecureState &state = *secure_;
    if (state.role != SecureState::Role::Client || !socketOpen_ || peers_.empty())
        return;
    if (state.join == SecureState::Join::AwaitingChallenge) {
        sendSecuredHello();
    } else if (state.join == SecureState::Join::AwaitingResponse && state.initiator) {
        uint8_t initiation[secure::kProofSize];
        secure::writeProof(MessageType::Initiation, state.initiator->initiation, initiation);
        sendTo(initiation, sizeof initiation, peers_.front().address());
        state.lastRetry = clock_->now();
    }
}

void Tunnel::watchSecuredHost() {
    SecureState &state = *secure_;
    if (state.role != SecureState::Role::Client || !connected_ ||
        state.join == SecureState::Join::Open || peers_.empty() || !peers_.front().secured())
        return;
    const TimePoint now = clock_->now();
    const auto quiet = now - state.lastAuthenticated;
    if (!state.rejoining) {
        if (quiet < kSecuredSilenceBeforeRejoin)
            return;
        // The host restarted, or is gone: join again under the old
        // session until the new one stands.
        state.rejoining = true;
        state.join = SecureState::Join::AwaitingChallenge;
        state.clientNonce = secure::randomNonce();
        state.challenge.reset();
        state.initiator.reset();
        sendSecuredHello();
        return;
    }
    if (quiet >= kSecuredSilenceBeforeEnd) {
        state.status = SecureStatus::HostLost;
        teardown();
        return;
    }
    if (now - state.lastRetry >= kSecuredRetryInterval)
        secureRetry();
}

}  // namespace brindle
