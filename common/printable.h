#pragma once

// Text from outside (a peer, a master server) as it may be shown: control
// characters (C0, DEL and C1) would let it move a terminal's cursor, change
// its title or break a line, so they never reach one.

#include <cstdint>
#include <string>

namespace brindle {

inline bool isControlCharacter(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// Latin-1 bytes with every control character replaced by '?'.
inline std::string printableBytes(std::string text) {
    for (char &c : text) {
        if (isControlCharacter(static_cast<unsigned char>(c)))
            c = '?';
    }
    return text;
}

}  // namespace brindle
