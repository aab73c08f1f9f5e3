/*
 * Checks and gives up this process's Linux capabilities through libcap. holdsCaptureCapabilities
 * needs both CAP_NET_RAW and CAP_NET_ADMIN effective. dropAllCapabilities clears the ambient set,
 * installs an empty set and then reads the result back to confirm it.
 */
#include "tunnel/capture_privilege.h"

#include <sys/capability.h>

#include <memory>
#include <type_traits>

namespace brindle {

namespace {

using Capabilities = std::unique_ptr<std::remove_pointer_t<cap_t>, decltype(&cap_free)>;

}  // namespace

bool holdsCaptureCapabilities() {
    Capabilities own{cap_get_proc(), &cap_free};
    if (!own) {
        return false;
    }
    for (const cap_value_t capability : {CAP_NET_RAW, CAP_NET_ADMIN}) {
        cap_flag_value_t value = CAP_CLEAR;
        // A failed query counts as not held.
        if (cap_get_flag(own.get(), capability, CAP_EFFECTIVE, &value) != 0 || value != CAP_SET) {
            return false;
        }
    }
    return true;
}

bool dropAllCapabilities(std::string &error) {
    // Ambient first: they would otherwise pass to every program run later.
    if (cap_reset_ambient() != 0) {
        error = "cannot clear the ambient capabilities";
        return false;
    }
    Capabilities none{cap_init(), &cap_free};
    if (!none || cap_set_proc(none.get()) != 0) {
        error = "cannot drop the capabilities";
        return false;
    }
    // Reading the set back and comparing it with the empty one turns anything still held into a
    // failure.
    Capabilities own{cap_get_proc(), &cap_free};
    if (!own || cap_compare(own.get(), none.get()) != 0) {
        error = "capabilities still held";
        return false;
    }
    return true;
}

}  // namespace brindle
