// Secured-session messages from anyone: the wire parsers, the host's check
// of an initiation and the envelope's open. What must never happen: a
// secured message that passes the frame test, parsers that disagree with
// the type test, an initiation accepted without the password key, or a
// datagram opened that was not sealed under the session's key.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/support/hang_watchdog.h"
#include "tunnel/capture_interface.h"
#include "tunnel/datagram_kind.h"
#include "tunnel/secure_channel.h"
#include "tunnel/secure_handshake.h"
#include "tunnel/secure_wire.h"

namespace {

using namespace brindle::secure;

Key filled(uint8_t byte) {
    Key key;
    key.fill(byte);
    return key;
}

// The one datagram sealed under the session key: the only input that may
// open.
const std::vector<uint8_t> &genuine() {
    static const std::vector<uint8_t> sealed = [] {
        SecureChannel sender(SessionKeys{filled(1), filled(2)});
        const uint8_t payload[] = {'p', 'i', 'n', 'g'};
        const auto message = sender.seal(payload, sizeof payload);
        return std::vector<uint8_t>(message->data, message->data + message->size);
    }();
    return sealed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const brindle::fuzz::HangGuard guard;
    const std::optional<MessageType> type = securedType(data, size);
    if (type && size >= BRINDLE_RELAY_MIN_FRAME) {
        FUZZ_CHECK(!brindle_is_relayed_frame(data, size));
        FUZZ_CHECK(brindle::classifyDatagram(data, size) != brindle::DatagramKind::Frame);
    }
    FUZZ_CHECK(parseHello(data, size).has_value() == (type == MessageType::Hello));
    FUZZ_CHECK(parseChallenge(data, size).has_value() == (type == MessageType::Challenge));
    FUZZ_CHECK(parseRefusal(data, size).has_value() == (type == MessageType::Refusal));
    FUZZ_CHECK(dataCounter(data, size).has_value() == (type == MessageType::Data));
    const std::optional<Proof> initiation = parseProof(MessageType::Initiation, data, size);
    FUZZ_CHECK(initiation.has_value() == (type == MessageType::Initiation));

    if (initiation) {
        Challenge challenge;
        challenge.clientNonce = initiation->clientNonce;
        challenge.hostNonce = initiation->hostNonce;
        FUZZ_CHECK(!acceptInitiation(filled(7), challenge, *initiation));
    }

    SecureChannel receiver(SessionKeys{filled(2), filled(1)});
    std::vector<uint8_t> out(size);
    const std::optional<size_t> opened = receiver.open(data, size, out.data());
    if (opened) {
        FUZZ_CHECK(size == genuine().size() && std::memcmp(data, genuine().data(), size) == 0);
        FUZZ_CHECK(*opened == 4 && std::memcmp(out.data(), "ping", 4) == 0);
        // The same datagram again is a replay.
        FUZZ_CHECK(!receiver.open(data, size, out.data()));
    }
    return 0;
}
