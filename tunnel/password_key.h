#pragma once

// The key a password stands for, and the files that keep such keys. The
// password itself is never written anywhere: a host keeps its salt and the
// derived key, a client the keys it was asked to remember, each under the
// host's salt. Both files are created readable by their owner only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/secure_handshake.h"

namespace brindle::secure {

// Argon2id with libsodium's interactive limits: about a tenth of a second
// and 64 MiB per derivation, which is also what each offline guess costs.
std::optional<Key> derivePasswordKey(const std::string &password, const Salt &salt);

struct HostKey {
    Salt salt{};
    Key key{};
};

// A host's key for password: under the salt of existing when given (so that
// clients' remembered keys stay valid while the password does), else under
// a fresh random salt.
std::optional<HostKey> makeHostKey(const std::string &password,
                                   const std::optional<HostKey> &existing);

// Host key file: one line, salt and key in hexadecimal. Nothing when absent
// or malformed.
std::optional<HostKey> readHostKey(const std::string &path);
// Replaces the file atomically, mode 0600.
bool writeHostKey(const std::string &path, const HostKey &hostKey);

// Remembered keys: one line per host, salt and key in hexadecimal and the
// target the key was made for (keyTarget), so that a key answers only the
// host it belongs to and its holder can tell when that host stops being
// secured. Lines of earlier versions have no target and are found by salt
// alone until a join binds them to its target.
struct RememberedKey {
    Salt salt{};
    Key key{};
};
// What a key is kept under: "#channel" lower-cased, or the lower-cased host
// name or address and the port ("host:port", "[v6]:port"). Empty when the
// text cannot be a target.
std::string keyTarget(const std::string &hostText, uint16_t port);
bool isKeyTarget(const std::string &target);
constexpr size_t kMaxKeyTargetLength = 300;
std::optional<RememberedKey> findKeyForTarget(const std::string &path, const std::string &target);
std::optional<Key> findUnboundKey(const std::string &path, const Salt &salt);
// Adds or replaces the target's key, and drops a key of the same salt kept
// without a target; mode 0600. At most kMaxRememberedKeys lines are kept,
// the newest.
bool rememberKey(const std::string &path, const std::string &target, const Salt &salt,
                 const Key &key);
constexpr size_t kMaxRememberedKeys = 256;
// Removes the target's key; false when there was none or the file could not
// be written.
bool forgetKey(const std::string &path, const std::string &target);

// A password file's first line without its line end. Nothing when the file
// cannot be read, is empty, or the line is over kMaxPasswordLength bytes.
std::optional<std::string> readPasswordFile(const std::string &path, std::string &error);
constexpr size_t kMaxPasswordLength = 1024;

// Overwrites the text's bytes before it is released.
void wipe(std::string &text);

}  // namespace brindle::secure
