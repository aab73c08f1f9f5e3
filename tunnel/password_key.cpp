#include "tunnel/password_key.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

namespace brindle::secure {

namespace {

constexpr size_t kLineSize = 2 * (kSaltSize + kKeySize) + 1;

std::string hexLine(const Salt &salt, const Key &key) {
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

bool parseLine(const std::string &line, Salt &salt, Key &key) {
    if (line.size() != kLineSize || line[2 * kSaltSize] != ' ')
        return false;
    size_t saltSize = 0;
    size_t keySize = 0;
    const char *end = nullptr;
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
    for (std::string line; lines.size() <= kMaxRememberedKeys && std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Writes text to a fresh file beside path, mode 0600 from its creation, and
// renames it over path.
bool replaceFile(const std::string &path, const std::string &text) {
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    const bool synced = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<Key> derivePasswordKey(const std::string &password, const Salt &salt) {
    if (sodium_init() < 0)
        return std::nullopt;
    Key key;
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(),
                      crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return key;
}

std::optional<HostKey> makeHostKey(const std::string &password,
                                   const std::optional<HostKey> &existing) {
    HostKey made;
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
    if (lines.empty() || !parseLine(lines.front(), hostKey.salt, hostKey.key))
        return std::nullopt;
    return hostKey;
}

bool writeHostKey(const std::string &path, const HostKey &hostKey) {
    std::string line = hexLine(hostKey.salt, hostKey.key);
    const bool written = replaceFile(path, line);
    wipe(line);
    return written;
}

std::optional<Key> findRememberedKey(const std::string &path, const Salt &salt) {
    std::vector<std::string> lines = readLines(path);
    std::optional<Key> found;
    for (std::string &line : lines) {
        Salt lineSalt;
        Key key;
        if (!found && parseLine(line, lineSalt, key) &&
            sodium_memcmp(lineSalt.data(), salt.data(), salt.size()) == 0)
            found = key;
        sodium_memzero(key.data(), key.size());
        wipe(line);
    }
    return found;
}

bool rememberKey(const std::string &path, const Salt &salt, const Key &key) {
    std::vector<std::string> lines = readLines(path);
    std::string text = hexLine(salt, key);
    size_t kept = 1;
    // Newest first, so that the oldest fall off the end.
    for (std::string &line : lines) {
        Salt lineSalt;
        Key lineKey;
        if (kept < kMaxRememberedKeys && parseLine(line, lineSalt, lineKey) &&
            sodium_memcmp(lineSalt.data(), salt.data(), salt.size()) != 0) {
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

std::optional<std::string> readPasswordFile(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::string line;
    char c = 0;
    while (in.get(c) && c != '\n') {
        if (line.size() == kMaxPasswordLength) {
            wipe(line);
            error = "the password in " + path + " is longer than 1024 bytes";
            return std::nullopt;
        }
        line += c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty()) {
        error = "no password in " + path;
        return std::nullopt;
    }
    return line;
}

void wipe(std::string &text) {
    if (!text.empty())
        sodium_memzero(&text[0], text.size());
    text.clear();
}

}  // namespace brindle::secure
