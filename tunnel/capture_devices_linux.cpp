#include "tunnel/capture_interface.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <net/if_arp.h>
#include <pcap/pcap.h>

#include "tunnel/console_free_device.h"

namespace brindle {

namespace {

using DeviceList = std::unique_ptr<pcap_if_t, decltype(&pcap_freealldevs)>;

// The kernel's hardware type of a network device, or -1 when it has none
// (pseudo devices such as "any", usbmon or nflog are not network devices).
int linkTypeOf(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return -1;
    }
    std::ifstream file("/sys/class/net/" + name + "/type");
    int type = -1;
    if (!(file >> type)) {
        return -1;
    }
    return type;
}

}  // namespace

bool listCaptureDevices(std::vector<CaptureDevice> &devices, std::string *error) {
    devices.clear();
    char errorText[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t *first = nullptr;
    if (pcap_findalldevs(&first, errorText) != 0) {
        if (error != nullptr) {
            *error = errorText;
        }
        return false;
    }
    DeviceList list{first, &pcap_freealldevs};
    for (const pcap_if_t *device = list.get(); device != nullptr; device = device->next) {
        if (device->name == nullptr) {
            continue;
        }
        CaptureDevice entry;
        entry.name = device->name;
        if (device->description != nullptr) {
            entry.description = device->description;
        }
        // Linux presents Ethernet, bridges, veth, tap and managed Wi-Fi alike
        // as Ethernet; those are the devices whose frames keep the byte
        // offsets the relay reads.
        entry.ethernet = linkTypeOf(entry.name) == ARPHRD_ETHER;
        entry.loopback = (device->flags & PCAP_IF_LOOPBACK) != 0;
        entry.leadsNowhere = entry.ethernet && brindleDeviceLeadsNowhere(device->name);
        devices.push_back(std::move(entry));
    }
    return true;
}

bool isAutoDetectable(const CaptureDevice &device) {
    // A cooked ("any") or loopback capture does not start with an Ethernet
    // header: frames read there would be misjudged at the fixed offsets and
    // injected elsewhere as garbage.
    return device.ethernet && !device.loopback && !device.leadsNowhere && device.name != "any";
}

}  // namespace brindle
