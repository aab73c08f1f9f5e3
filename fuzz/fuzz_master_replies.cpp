// Feeds the client's master server readers through a real loopback TCP
// connection: the generic one-line reply, the channel lookup reply and the
// channel list. Input: byte 0 picks the reader, byte 1 the buffer size the
// caller offers, the rest is what the server sends before it closes.
// Each result is compared with a plain reading of the protocol's rules.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/support/hang_watchdog.h"
#include "fuzz/support/reply_server.h"
#include "master/master_wire.h"

namespace {

using brindle::ChannelListEntry;
using brindle::fuzz::ReplyServer;

// Long enough that only a real hang runs out, shorter than the targets' hang
// watchdog (20 s) so that a hang shows as a wrong result.
constexpr std::chrono::milliseconds kTimeout{5000};
constexpr size_t kLineCapacities[] = {511, 255, 16, 1, 0};
constexpr size_t kHostCapacities[] = {256, 8};
constexpr char kRequest[] = "verify-channel #lan 0123456789abcdef\r\n";
constexpr char kChannel[] = "#lan";

bool isLineEnd(uint8_t byte) {
    return byte == '\r' || byte == '\n';
}

ReplyServer &server() {
    static ReplyServer instance;
    FUZZ_CHECK(instance.isListening());
    return instance;
}

// One reply line: the bytes before the first CR or LF; too long once
// capacity bytes are stored without a line end; no exchange when the stream
// ends first.
void checkLine(const std::string &reply, size_t capacity) {
    std::unique_ptr<char[]> buffer(new char[capacity]);  // exact size, so ASan sees overruns
    size_t length = 12345;
    const brindle::MasterResult result =
        brindle::masterExchange("127.0.0.1", server().portText().c_str(), kRequest,
                                sizeof kRequest - 1, buffer.get(), capacity, &length, kTimeout);
    FUZZ_CHECK(server().waitServed());
    FUZZ_CHECK(server().lastRequest() == kRequest);

    brindle::MasterResult expected = brindle::MasterResult::NoExchange;
    size_t stored = 0;
    for (const char c : reply) {
        if (isLineEnd(static_cast<uint8_t>(c))) {
            expected = brindle::MasterResult::Ok;
            break;
        }
        if (stored == capacity || ++stored == capacity) {
            expected = brindle::MasterResult::ReplyTooLong;
            break;
        }
    }
    FUZZ_CHECK(result == expected);
    if (result == brindle::MasterResult::Ok) {
        FUZZ_CHECK(length == stored);
        FUZZ_CHECK(std::memcmp(buffer.get(), reply.data(), length) == 0);
    }
}

// The lookup reply comes from one receive of at most 256 bytes.
void checkLookup(const std::string &reply, size_t hostCapacity) {
    std::unique_ptr<char[]> host(new char[hostCapacity]);
    std::memset(host.get(), 'x', hostCapacity);
    uint16_t port = 0;
    const sockaddr_in &master = server().address();
    const brindle::LookupResult result =
        brindle::lookupChannel(kChannel, reinterpret_cast<const sockaddr *>(&master), sizeof master,
                               host.get(), hostCapacity, &port, kTimeout);
    FUZZ_CHECK(server().waitServed());
    FUZZ_CHECK(server().lastRequest() == std::string("lookup-channel ") + kChannel + "\r\n");

    const std::string seen = reply.substr(0, brindle::kLookupReplySize);
    if (seen.size() < 2) {
        FUZZ_CHECK(result == brindle::LookupResult::Unreachable);
        return;
    }
    if (seen.compare(0, 9, "not-found") == 0) {
        FUZZ_CHECK(result == brindle::LookupResult::NotFound);
        return;
    }
    const size_t blank = seen.find(' ');
    const size_t zero = seen.find('\0');
    bool usable = blank != std::string::npos && (zero == std::string::npos || zero > blank);
    unsigned long value = 0;
    if (usable) {
        size_t at = blank + 1;
        while (at < seen.size() && std::strchr(" \t\n\v\f\r", seen[at]) && seen[at] != '\0')
            ++at;
        bool digits = false;
        for (; at < seen.size() && seen[at] >= '0' && seen[at] <= '9' && value <= 65535; ++at) {
            value = value * 10 + static_cast<unsigned long>(seen[at] - '0');
            digits = true;
        }
        usable = digits && value >= 1 && value <= 65535;
    }
    if (!usable) {
        FUZZ_CHECK(result == brindle::LookupResult::Unreachable);
        return;
    }
    // A host text that does not fit the caller's buffer may be refused, but
    // never cut or written past the buffer.
    if (blank >= hostCapacity) {
        FUZZ_CHECK(result == brindle::LookupResult::Unreachable);
        return;
    }
    FUZZ_CHECK(result == brindle::LookupResult::Found);
    FUZZ_CHECK(port == value);
    FUZZ_CHECK(std::memcmp(host.get(), seen.data(), blank) == 0 && host.get()[blank] == '\0');
}

// Records "<name> <count>;" until the line end; an unterminated last record
// is dropped; a record of 255 characters is too long.
void checkList(const std::string &reply) {
    std::vector<ChannelListEntry> entries;
    const brindle::MasterResult result =
        brindle::listChannelsAt("127.0.0.1", server().portText().c_str(), entries, kTimeout);
    FUZZ_CHECK(server().waitServed());
    FUZZ_CHECK(server().lastRequest() == "list-channels\r\n");

    std::vector<ChannelListEntry> expectedEntries;
    brindle::MasterResult expected = brindle::MasterResult::NoExchange;
    std::string record;
    for (const char c : reply) {
        if (isLineEnd(static_cast<uint8_t>(c))) {
            expected = brindle::MasterResult::Ok;
            break;
        }
        if (c != ';') {
            if (record.size() == brindle::kChannelRecordCapacity) {
                expected = brindle::MasterResult::ReplyTooLong;
                break;
            }
            record += c;
            continue;
        }
        const size_t blank = record.find(' ');
        if (blank != std::string::npos) {
            ChannelListEntry entry;
            std::memcpy(entry.name, record.data(), std::min<size_t>(blank, 31));
            long long count = 0;
            for (size_t i = blank + 1; i < record.size() && record[i] >= '0' && record[i] <= '9';
                 ++i)
                count = std::min<long long>(count * 10 + (record[i] - '0'), INT32_MAX);
            entry.clients = static_cast<int32_t>(count);
            expectedEntries.push_back(entry);
        }
        record.clear();
    }
    FUZZ_CHECK(result == expected);
    // Without a line end the list ends with the stream, or earlier when a
    // loaded machine lets a byte wait past the time-out: the entries read
    // until then are the first ones of the list.
    if (result == brindle::MasterResult::NoExchange)
        FUZZ_CHECK(entries.size() <= expectedEntries.size());
    else
        FUZZ_CHECK(entries.size() == expectedEntries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(std::memchr(entries[i].name, '\0', sizeof entries[i].name) != nullptr);
        FUZZ_CHECK(std::memcmp(entries[i].name, expectedEntries[i].name, sizeof entries[i].name) ==
                   0);
        FUZZ_CHECK(entries[i].clients == expectedEntries[i].clients);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const brindle::fuzz::HangGuard guard;
    if (size < 2)
        return 0;
    const uint8_t reader = data[0] % 3;
    const uint8_t sizeChoice = data[1];
    server().setReply(data + 2, size - 2);
    const std::string reply(reinterpret_cast<const char *>(data + 2), size - 2);
    switch (reader) {
        case 0:
            checkLine(reply, kLineCapacities[sizeChoice % std::size(kLineCapacities)]);
            break;
        case 1:
            checkLookup(reply, kHostCapacities[sizeChoice % std::size(kHostCapacities)]);
            break;
        default:
            checkList(reply);
            break;
    }
    return 0;
}
