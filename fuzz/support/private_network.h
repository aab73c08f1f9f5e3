#pragma once

#include <string>

namespace brindle::fuzz {

// Moves the whole process into a network namespace of its own with only the
// loopback device up. Fuzzed input reaches the resolver and the send calls
// ("bnat" names any host), so nothing may be able to leave the machine: in
// the private namespace every address but loopback is unreachable and a name
// look-up fails at once. Root unshares directly; anyone else through a user
// namespace. Call it before any thread exists. False, with the reason in
// error, when neither works.
bool enterPrivateNetwork(std::string &error);

// Creates a veth pair inside the private namespace, both ends up, IPv6 off
// (so the kernel sends nothing unasked) and the MTU raised to the largest
// frame the relay carries. firstAddress, when given, is the first end's
// hardware address. False, with the reason in error, on any failure.
bool createVethPair(const std::string &first, const std::string &second, std::string &error,
                    const std::string &firstAddress = std::string());

// Enters the private network or ends the process with a message: a fuzz
// target must never run against the real network.
void requirePrivateNetwork();

}  // namespace brindle::fuzz
