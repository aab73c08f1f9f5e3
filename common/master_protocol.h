#pragma once

// The master server's protocol as both ends speak it: the words of the TCP
// line protocol and the limits of what it and the announcements carry. The
// client (master/), the engine's announcements (tunnel/) and the server
// (tools/brindle-master/) all take them from here.

#include <cstddef>
#include <string_view>

namespace brindle {

// Request words; each request is one line: the word, its fields separated
// by one blank, and kMasterLineEnd.
constexpr char kRequestLeaseChannel[] = "lease-channel";
constexpr char kRequestVerifyChannel[] = "verify-channel";
constexpr char kRequestReleaseChannel[] = "release-channel";
constexpr char kRequestLookupChannel[] = "lookup-channel";
constexpr char kRequestGetIp[] = "get-ip";
constexpr char kRequestListChannels[] = "list-channels";
// Asks whether a UDP port of the asker is reachable from the Internet.
constexpr char kRequestProbePort[] = "probe-port";
constexpr char kMasterLineEnd[] = "\r\n";

// Whole answer lines.
constexpr char kAnswerOk[] = "ok";
// The only refusal a leasing client understands.
constexpr char kAnswerTaken[] = "taken";
constexpr char kAnswerNotFound[] = "not-found";

// Channel names the master server leases: "#" and up to 15 characters.
constexpr size_t kChannelMaxLength = 16;
// Channel ownership codes.
constexpr size_t kCodeMaxLength = 42;
// The longest request line, its line end included: clients build theirs in
// this many bytes, and the server refuses a longer one rather than buffer it.
constexpr size_t kMasterRequestMaxLine = 256;
// The longest announcement datagram the server reads.
constexpr size_t kAnnouncementMaxSize = 255;

// The UDP announcements, each one datagram of text: words and fields
// separated by one blank, with nothing before the first or after the last
// (no line end, no terminator).
//   kAnnounceHost <channel> <code> kAnnouncePublic <kAnnounceListed or
//       kAnnounceHidden> kAnnouncePlayers <clients plus the host, decimal>
//   kAnnounceJoin <what is joined: a channel name, or a host as typed>
constexpr char kAnnounceHost[] = "host";
constexpr char kAnnouncePublic[] = "-public";
constexpr char kAnnounceListed[] = "1";
constexpr char kAnnounceHidden[] = "0";
constexpr char kAnnouncePlayers[] = "-players";
constexpr char kAnnounceJoin[] = "join";
constexpr char kAnnounceBlank = ' ';

// Whether text opens with word and a blank: what tells the announcements
// apart.
constexpr bool startsWithAnnouncementWord(std::string_view text, std::string_view word) {
    return text.size() > word.size() && text.substr(0, word.size()) == word &&
           text[word.size()] == kAnnounceBlank;
}

}  // namespace brindle
