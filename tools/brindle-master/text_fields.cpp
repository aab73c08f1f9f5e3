/*
 * Splits text at single blanks and reads plain decimal numbers, for the request and state-file
 * parsers.
 */
#include "text_fields.h"

namespace brindle::server {

std::vector<std::string_view> splitAtBlanks(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t blank = text.find(' ', start);
        if (blank == std::string_view::npos) {
            // A trailing blank or empty text still yields a final empty field, so "a " splits into
            // "a" and "".
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, blank - start));
        start = blank + 1;
    }
}

std::optional<uint64_t> parseDecimal(std::string_view text, size_t maxDigits) {
    // Nineteen digits stay below 10^19, under the uint64_t limit of about 1.8 × 10^19, so the loop
    // below cannot overflow.
    constexpr size_t kMostDigits = 19;
    if (text.empty() || text.size() > maxDigits || text.size() > kMostDigits)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace brindle::server
