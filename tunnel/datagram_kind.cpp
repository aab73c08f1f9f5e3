/*
 * Sorts a raw datagram into a DatagramKind by its bytes alone. It tests for a relayed frame first,
 * then for exact four-byte control codes, then for text tags at the start of longer datagrams.
 */
#include "tunnel/datagram_kind.h"

#include "tunnel/capture_rules.h"
#include "tunnel/control_codes.h"

namespace brindle {

DatagramKind classifyDatagram(const uint8_t *data, size_t size) {
    // A null buffer counts as a runt, whatever size is claimed.
    if (data == nullptr)
        return DatagramKind::Runt;
    // The frame test runs before any length or code check, so a frame whose first bytes happen to
    // spell a code or tag is still a frame.
    if (brindle_is_relayed_frame(data, size))
        return DatagramKind::Frame;
    if (size < kControlCodeLength)
        return DatagramKind::Runt;
    // Codes are matched only when the datagram is exactly four bytes; a longer datagram starting
    // with "ping" falls through to the tag checks and then to Other.
    if (size == kControlCodeLength) {
        struct Entry {
            const ControlCode &code;
            DatagramKind kind;
        };
        static const Entry kCodes[] = {
            {kProbeCode, DatagramKind::Probe},     {kHelloCode, DatagramKind::Hello},
            {kDoneCode, DatagramKind::Done},       {kAcknowledgeCode, DatagramKind::Acknowledge},
            {kWelcomeCode, DatagramKind::Welcome}, {kPingCode, DatagramKind::Ping},
            {kCoolCode, DatagramKind::Cool},       {kMaxPingCode, DatagramKind::MaxPing},
        };
        for (const Entry &entry : kCodes) {
            if (startsWithCode(data, entry.code))
                return entry.kind;
        }
        return DatagramKind::UnknownCode;
    }
    if (startsWithCode(data, kBnatTag))
        return DatagramKind::Bnat;
    if (startsWithCode(data, kNickTag))
        return DatagramKind::Nick;
    return DatagramKind::Other;
}

}  // namespace brindle
