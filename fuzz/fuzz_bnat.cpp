// The master server's "bnat" request text, parsed on its own. The result is
// held against the rules read plainly: tag, a host text of up to 63 bytes
// ended by a space within 64 bytes, then a decimal port of 1 to 65535.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/support/hang_watchdog.h"
#include "tunnel/bnat_request.h"

namespace {

bool isDigit(uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

// The port after the space, with or without leading blanks; 0 when none.
uint32_t portAfter(const uint8_t *text, size_t size, bool skipBlanks) {
    size_t at = 0;
    while (skipBlanks && at < size && std::strchr(" \t\n\v\f\r", text[at]) && text[at] != 0)
        ++at;
    uint32_t port = 0;
    for (; at < size && isDigit(text[at]); ++at) {
        port = port * 10 + (text[at] - '0');
        if (port > 65535)
            return 0;
    }
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const brindle::fuzz::HangGuard guard;
    const auto parsed = brindle::parseBnat(data, size);

    const bool tagged = size >= 4 && std::memcmp(data, "bnat", 4) == 0;
    const uint8_t *text = data + (tagged ? 4 : 0);
    const size_t textSize = tagged ? size - 4 : 0;
    size_t space = 0;
    while (space < textSize && space < 64 && text[space] != ' ' && text[space] != 0)
        ++space;
    const bool hostFound = tagged && space < textSize && space < 64 && text[space] == ' ';

    if (!hostFound) {
        FUZZ_CHECK(!parsed);
        return 0;
    }
    const uint8_t *portText = text + space + 1;
    const size_t portSize = textSize - space - 1;
    const uint32_t plainPort = portAfter(portText, portSize, false);
    if (plainPort != 0)
        FUZZ_CHECK(parsed && parsed->port == plainPort);
    if (parsed) {
        FUZZ_CHECK(parsed->port == portAfter(portText, portSize, true));
        FUZZ_CHECK(parsed->port >= 1);
        FUZZ_CHECK(parsed->host.size() == space && parsed->host.size() < 64);
        FUZZ_CHECK(std::memcmp(parsed->host.data(), text, space) == 0);
        FUZZ_CHECK(parsed->host.find('\0') == std::string::npos);
    }
    return 0;
}
