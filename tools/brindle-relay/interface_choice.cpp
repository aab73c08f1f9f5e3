#include "interface_choice.h"

#include "app/core/run_loop.h"
#include "tunnel/endpoint_spec.h"

namespace brindle::relay {

QString chooseInterface(const std::optional<std::string> &option, const QString &lastNic,
                        const std::vector<CaptureDevice> *devices) {
    const QString autoDetect = QString::fromLatin1(kAutoDetectInterface);
    if (option) {
        if (*option == kInterfaceNone)
            return QString();
        if (*option == kInterfaceAuto)
            return autoDetect;
        return QString::fromLocal8Bit(option->c_str());
    }
    // A remembered emulator endpoint is no device to be found in the list.
    if (parseEndpointSpec(lastNic.toLatin1().constData()))
        return lastNic;
    if (devices != nullptr && !lastNic.isEmpty()) {
        for (const CaptureDevice &device : *devices) {
            if (QString::fromLocal8Bit(device.name.c_str()) == lastNic)
                return lastNic;
        }
    }
    return autoDetect;
}

std::string formatDeviceList(const std::vector<CaptureDevice> &devices,
                             const std::vector<std::string> &openFailures) {
    std::string text;
    for (size_t i = 0; i < devices.size(); ++i) {
        text += devices[i].name + '\t' + devices[i].description;
        if (i < openFailures.size() && !openFailures[i].empty())
            text += "\tcannot open: " + openFailures[i];
        text += '\n';
    }
    return text;
}

std::vector<std::string> probeDevices(const std::vector<CaptureDevice> &devices) {
    std::vector<std::string> failures;
    failures.reserve(devices.size());
    std::vector<std::string> names;
    for (const CaptureDevice &device : devices)
        names.push_back(device.name);
    // One capture helper for the whole list, not one per device; opened as
    // the window's watch opens them, outside promiscuous mode, since only
    // whether a device opens is asked.
    const CaptureContext context = prepareWatch(names);
    for (const CaptureDevice &device : devices) {
        CaptureInterface probe(device.name.c_str(), context);
        if (probe.open()) {
            failures.emplace_back();
        } else {
            const std::string reason = probe.errorText();
            failures.push_back(reason.empty() ? "unknown error" : reason);
        }
    }
    return failures;
}

}  // namespace brindle::relay
