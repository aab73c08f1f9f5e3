#include "channel_name.h"

namespace brindle::server {
namespace {

bool isPlainByte(unsigned char byte) {
    // Blank, C0 controls, DEL and the C1 controls of Latin-1.
    return byte > 0x20 && byte != 0x7F && (byte < 0x80 || byte >= 0xA0);
}

}  // namespace

bool isValidChannelName(std::string_view name) {
    if (name.empty() || name.size() > kChannelMaxLength)
        return false;
    for (char c : name) {
        if (!isPlainByte(static_cast<unsigned char>(c)) || c == ';')
            return false;
    }
    return true;
}

bool isValidCode(std::string_view code) {
    if (code.empty() || code.size() > kCodeMaxLength)
        return false;
    for (char c : code) {
        if (!isPlainByte(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string foldChannelName(std::string_view name) {
    std::string folded(name);
    for (char &c : folded) {
        const auto byte = static_cast<unsigned char>(c);
        // Latin-1 capitals sit 0x20 below their small letters, except the
        // multiplication sign 0xD7.
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7))
            c = static_cast<char>(byte + 0x20);
    }
    return folded;
}

}  // namespace brindle::server
