/*
 * Derives, stores and finds password keys. Argon2id turns a password and salt into a key. The host
 * file holds one salt-and-key line, and the client file holds up to kMaxRememberedKeys lines, each
 * binding a key to a normalised target, newest first. Every write goes through replaceFile's
 * write, fsync and rename. Lines and keys read are zeroed with wipe or sodium_memzero after use.
 */
#include "tunnel/password_key.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "common/unique_fd.h"

namespace brindle::secure {

namespace {

// Salt hex, one space and key hex, without the newline.
constexpr size_t kLineSize = 2 * (kSaltSize + kKeySize) + 1;

std::string hexLine(const Salt &salt, const Key &key) {
    // One buffer serves both hex conversions and is zeroed once the key's hex has been copied out.
    char text[2 * kKeySize + 1];
    std::string line;
    sodium_bin2hex(text, sizeof text, salt.data(), salt.size());
    line += text;
    line += ' ';
    sodium_bin2hex(text, sizeof text, key.data(), key.size());
    line += text;
    sodium_memzero(text, sizeof text);
    line += '\n';
    return line;
}

std::string boundLine(const Salt &salt, const Key &key, const std::string &target) {
    std::string line = hexLine(salt, key);
    // The newline is dropped so that the target follows on the same line.
    line.pop_back();
    return line + ' ' + target + '\n';
}

// A line of either file: salt and key, and for a remembered key the target
// it belongs to; keys remembered by earlier versions carry none.
bool parseLine(const std::string &line, Salt &salt, Key &key, std::string *target = nullptr) {
    // A shorter line, or one with no space after the salt hex, is not a key line.
    if (line.size() < kLineSize || line[2 * kSaltSize] != ' ')
        return false;
    if (line.size() > kLineSize) {
        // A longer line is accepted only when the caller asks for a target and the line adds one
        // space and a valid target. So readHostKey, which passes none, rejects a remembered-key
        // line.
        if (target == nullptr || line[kLineSize] != ' ' || !isKeyTarget(line.substr(kLineSize + 1)))
            return false;
        *target = line.substr(kLineSize + 1);
    } else if (target != nullptr) {
        // A line without a target clears a target left from an earlier line.
        target->clear();
    }
    size_t saltSize = 0;
    size_t keySize = 0;
    const char *end = nullptr;
    // Exactly the salt's hex characters must decode to exactly kSaltSize bytes, and the key after
    // the space must do the same.
    if (sodium_hex2bin(salt.data(), salt.size(), line.data(), 2 * kSaltSize, nullptr, &saltSize,
                       &end) != 0 ||
        saltSize != kSaltSize)
        return false;
    if (sodium_hex2bin(key.data(), key.size(), line.data() + 2 * kSaltSize + 1, 2 * kKeySize,
                       nullptr, &keySize, &end) != 0 ||
        keySize != kKeySize)
        return false;
    return true;
}

std::vector<std::string> readLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    // At most kMaxRememberedKeys + 1 lines are read, and a missing file gives none.
    for (std::string line; lines.size() <= kMaxRememberedKeys && std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Writes text to a fresh file beside path, mode 0600 from its creation, and
// renames it over path.
bool replaceFile(const std::string &path, const std::string &text) {
    // A leftover ".new" file is unlinked first so that O_EXCL can create it afresh.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.isValid())
        return false;
    const int fd = file.get();
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // Interrupted writes are retried. Any other error, or a write of zero bytes, stops the
        // loop, and the size check below then fails.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    const bool synced = written == text.size() && ::fsync(fd) == 0;
    file.reset();
    // The descriptor is closed before the rename. On any failure the temporary is removed and path
    // keeps its old contents.
    if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<Key> derivePasswordKey(const std::string &password, const Salt &salt) {
    // sodium_init returns 0, or 1 when already initialised; only a negative result is failure.
    if (sodium_init() < 0)
        return std::nullopt;
    Key key;
    // Argon2id at libsodium's interactive limits. Any failure, such as running out of memory,
    // gives nothing.
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(),
                      crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return key;
}

std::optional<HostKey> makeHostKey(const std::string &password,
                                   const std::optional<HostKey> &existing) {
    HostKey made;
    // Keeping the existing salt means the same password gives the same key again.
    if (existing)
        made.salt = existing->salt;
    else
        randomBytes(made.salt.data(), made.salt.size());
    const std::optional<Key> key = derivePasswordKey(password, made.salt);
    if (!key)
        return std::nullopt;
    made.key = *key;
    return made;
}

std::optional<HostKey> readHostKey(const std::string &path) {
    const std::vector<std::string> lines = readLines(path);
    HostKey hostKey;
    // Only the first line is used, and it must carry no target.
    if (lines.empty() || !parseLine(lines.front(), hostKey.salt, hostKey.key))
        return std::nullopt;
    return hostKey;
}

bool writeHostKey(const std::string &path, const HostKey &hostKey) {
    std::string line = hexLine(hostKey.salt, hostKey.key);
    const bool written = replaceFile(path, line);
    // The line holding the key hex is zeroed whether or not the write succeeded.
    wipe(line);
    return written;
}

bool isKeyTarget(const std::string &target) {
    if (target.empty() || target.size() > kMaxKeyTargetLength)
        return false;
    for (char c : target) {
        // Printable ASCII other than space is allowed; uppercase is refused, so each target has
        // one spelling.
        if (c <= ' ' || c > '~' || (c >= 'A' && c <= 'Z'))
            return false;
    }
    return true;
}

std::string keyTarget(const std::string &hostText, uint16_t port) {
    std::string host = hostText;
    for (char &c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A name starting with '#' or '$' is kept whole and lowercased, with no port appended.
    if (!host.empty() && (host.front() == '#' || host.front() == '$'))
        return isKeyTarget(host) ? host : std::string();
    // Brackets are removed so that an IPv6 literal can be parsed.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        return std::string();
    // One spelling per numeric IPv6 address, so "::1" and "0::1" are one.
    in6_addr v6{};
    // Examples: "[0::1]" with port 3074 becomes "[::1]:3074", "Host.Lan" becomes "host.lan:3074",
    // and an IPv4 address keeps its text.
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &v6, text, sizeof text);
        host = std::string("[") + text + "]";
    }
    const std::string target = host + ':' + std::to_string(port);
    return isKeyTarget(target) ? target : std::string();
}

std::optional<RememberedKey> findKeyForTarget(const std::string &path, const std::string &target) {
    std::vector<std::string> lines = readLines(path);
    std::optional<RememberedKey> found;
    for (std::string &line : lines) {
        RememberedKey entry;
        std::string lineTarget;
        // Only the first match counts, yet every line is still parsed and wiped, so no key text
        // stays in memory.
        if (!found && parseLine(line, entry.salt, entry.key, &lineTarget) && lineTarget == target)
            found = entry;
        sodium_memzero(entry.key.data(), entry.key.size());
        wipe(line);
    }
    return found;
}

std::optional<Key> findUnboundKey(const std::string &path, const Salt &salt) {
    std::vector<std::string> lines = readLines(path);
    std::optional<Key> found;
    for (std::string &line : lines) {
        Salt lineSalt;
        Key key;
        std::string lineTarget;
        // An unbound key is one kept without a target whose salt equals the given salt.
        if (!found && parseLine(line, lineSalt, key, &lineTarget) && lineTarget.empty() &&
            sodium_memcmp(lineSalt.data(), salt.data(), salt.size()) == 0)
            found = key;
        sodium_memzero(key.data(), key.size());
        wipe(line);
    }
    return found;
}

namespace {

// Rewrites the file with first (when not empty) and every line that keep
// accepts, newest first, at most kMaxRememberedKeys lines.
template <typename Keep>
bool rewriteKeys(const std::string &path, std::string first, Keep keep) {
    std::vector<std::string> lines = readLines(path);
    std::string text = std::move(first);
    // A non-empty first line takes one of the kMaxRememberedKeys places, and older lines follow in
    // file order up to the limit.
    size_t kept = text.empty() ? 0 : 1;
    for (std::string &line : lines) {
        Salt lineSalt;
        Key lineKey;
        std::string lineTarget;
        // Lines that fail to parse are left out of the rewritten file.
        if (kept < kMaxRememberedKeys && parseLine(line, lineSalt, lineKey, &lineTarget) &&
            keep(lineSalt, lineTarget)) {
            text += line;
            text += '\n';
            ++kept;
        }
        sodium_memzero(lineKey.data(), lineKey.size());
        wipe(line);
    }
    const bool written = replaceFile(path, text);
    wipe(text);
    return written;
}

}  // namespace

bool rememberKey(const std::string &path, const std::string &target, const Salt &salt,
                 const Key &key) {
    if (!isKeyTarget(target))
        return false;
    // The target's old key goes, and so does a key of this salt that was
    // kept without a target: it now has one.
    return rewriteKeys(path, boundLine(salt, key, target),
                       [&](const Salt &lineSalt, const std::string &lineTarget) {
                           // Unbound lines stay unless they have this salt, and bound lines stay
                           // unless they name this target.
                           if (lineTarget.empty())
                               return sodium_memcmp(lineSalt.data(), salt.data(), salt.size()) != 0;
                           return lineTarget != target;
                       });
}

bool forgetKey(const std::string &path, const std::string &target) {
    // A target with no key leaves the file untouched and returns false.
    if (!findKeyForTarget(path, target))
        return false;
    return rewriteKeys(path, std::string(), [&](const Salt &, const std::string &lineTarget) {
        return lineTarget != target;
    });
}

std::optional<std::string> readPasswordFile(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::string line;
    char c = 0;
    // Reads only up to the first newline. The check runs before each byte is added, so exactly
    // kMaxPasswordLength bytes pass and one more fails.
    while (in.get(c) && c != '\n') {
        if (line.size() == kMaxPasswordLength) {
            wipe(line);
            error = "the password in " + path + " is longer than 1024 bytes";
            return std::nullopt;
        }
        line += c;
    }
    // A trailing CR from a CRLF file is removed.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty()) {
        error = "no password in " + path;
        return std::nullopt;
    }
    return line;
}

void wipe(std::string &text) {
    // The bytes are zeroed in the string's buffer before clear, because clear alone leaves them in
    // place.
    if (!text.empty())
        sodium_memzero(&text[0], text.size());
    text.clear();
}

}  // namespace brindle::secure
