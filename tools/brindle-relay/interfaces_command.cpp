#include "relay_commands.h"

#include <algorithm>
#include <string>
#include <vector>

#include "interface_choice.h"
#include "tunnel/capture_interface.h"

namespace brindle::relay {

int listInterfacesCommand(std::FILE *out, std::FILE *err) {
    std::vector<CaptureDevice> devices;
    std::string error;
    if (!listCaptureDevices(devices, &error)) {
        std::fprintf(err, "No interfaces found! %s\n", error.c_str());
        return kExitFailure;
    }
    // What automatic detection never offers (ifb, dummy) is no consoles'
    // card either; --interface still takes such a device by name.
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [](const CaptureDevice &device) { return device.leadsNowhere; }),
                  devices.end());
    std::fputs(formatDeviceList(devices, probeDevices(devices)).c_str(), out);
    return kExitOk;
}

}  // namespace brindle::relay
