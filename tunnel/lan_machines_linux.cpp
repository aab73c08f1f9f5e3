/*
 * Collects the hardware addresses of the given interfaces, and of the kernel's neighbours on them,
 * into one sorted key list for InjectionRule. Each device's own address comes from an ioctl, and
 * the neighbours come from the netlink dump.
 */
#include "tunnel/injection_rule.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/unique_fd.h"
#include "tunnel/neighbour_table.h"

namespace brindle {

bool readLanMachines(const std::vector<std::string> &devices, std::vector<uint64_t> &keys) {
    // Sized for the full neighbour capacity before the netlink read fills it, then trimmed to the
    // count read.
    keys.resize(BRINDLE_MAX_NEIGHBOURS + devices.size());
    std::vector<int> indexes;
    std::vector<uint64_t> own;
    const UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (const std::string &device : devices) {
        const unsigned index = if_nametoindex(device.c_str());
        // Unknown devices and names too long for ifreq are skipped. The length check keeps the
        // copy with its terminator within IF_NAMESIZE.
        if (index == 0 || device.size() >= IF_NAMESIZE)
            continue;
        indexes.push_back(static_cast<int>(index));
        ifreq request{};
        std::memcpy(request.ifr_name, device.c_str(), device.size() + 1);
        // If the probe socket failed or the device is not Ethernet, its own address is left out,
        // but its neighbours are still read.
        if (probe.get() >= 0 && ioctl(probe.get(), SIOCGIFHWADDR, &request) == 0 &&
            request.ifr_hwaddr.sa_family == ARPHRD_ETHER)
            own.push_back(brindle_mac_key(
                reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data)));
    }
    const long read = brindle_read_neighbours(indexes.data(), indexes.size(), keys.data(),
                                              BRINDLE_MAX_NEIGHBOURS);
    // A failed read leaves keys empty, so no earlier list survives.
    if (read < 0) {
        keys.clear();
        return false;
    }
    keys.resize(static_cast<size_t>(read));
    keys.insert(keys.end(), own.begin(), own.end());
    // Sorted again because the own addresses were appended after the neighbours.
    brindle_mac_sort(keys.data(), keys.size());
    return true;
}

}  // namespace brindle
