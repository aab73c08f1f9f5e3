/*
 * Parses the two UDP announcement texts. A host datagram is split at blanks and must have exactly
 * seven fields in a fixed order: fixed words at positions 0, 3 and 5, the hidden or listed word at
 * 4, and a decimal player count at 6. Only then are the channel and code checked against the
 * channel_name rules. A join datagram is the join word and one byte after it, and the whole rest
 * is taken as the channel.
 */
#include "announcement.h"

#include <string_view>
#include <vector>

#include "channel_name.h"
#include "text_fields.h"

namespace brindle::server {
namespace {

constexpr size_t kHostFields = 7;
// Ten digits reach past UINT32_MAX (4294967295), so parsePlayers still needs its range check.
constexpr size_t kMaxPlayerDigits = 10;

std::optional<uint32_t> parsePlayers(std::string_view text) {
    const std::optional<uint64_t> value = parseDecimal(text, kMaxPlayerDigits);
    // For example "9999999999" passes the digit cap but is above UINT32_MAX, so it is refused.
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::string_view asText(const uint8_t *data, size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

}  // namespace

std::optional<HostAnnouncement> parseHostAnnouncement(const uint8_t *data, size_t size) {
    // Oversized datagrams are refused before any splitting.
    if (data == nullptr || size > kAnnouncementMaxSize)
        return std::nullopt;
    const std::vector<std::string_view> fields = splitAtBlanks(asText(data, size));
    if (fields.size() != kHostFields || fields[0] != kAnnounceHost ||
        fields[3] != kAnnouncePublic || fields[5] != kAnnouncePlayers)
        return std::nullopt;
    if (fields[4] != kAnnounceHidden && fields[4] != kAnnounceListed)
        return std::nullopt;
    const std::optional<uint32_t> players = parsePlayers(fields[6]);
    if (!players || !isValidChannelName(fields[1]) || !isValidCode(fields[2]))
        return std::nullopt;
    // isPublic is true only for the listed word; the hidden word gives false.
    return HostAnnouncement{std::string(fields[1]), std::string(fields[2]),
                            fields[4] == kAnnounceListed, *players};
}

std::optional<std::string> parseJoinAnnouncement(const uint8_t *data, size_t size) {
    if (data == nullptr || size > kAnnouncementMaxSize)
        return std::nullopt;
    const std::string_view text = asText(data, size);
    if (!startsWithAnnouncementWord(text, kAnnounceJoin))
        return std::nullopt;
    // Skips the word and the one byte after it. Everything that follows, blanks included, must be
    // the channel name, and a name may hold no blank, so trailing text makes the join invalid.
    const std::string_view channel = text.substr(std::string_view(kAnnounceJoin).size() + 1);
    if (!isValidChannelName(channel))
        return std::nullopt;
    return std::string(channel);
}

}  // namespace brindle::server
