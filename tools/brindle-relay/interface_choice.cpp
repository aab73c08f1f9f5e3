#include "interface_choice.h"

#include "app/core/run_loop.h"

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
    if (devices != nullptr && !lastNic.isEmpty()) {
        for (const CaptureDevice &device : *devices) {
            if (QString::fromLocal8Bit(device.name.c_str()) == lastNic)
                return lastNic;
        }
    }
    return autoDetect;
}

std::string formatDeviceList(const std::vector<CaptureDevice> &devices) {
    std::string text;
    for (const CaptureDevice &device : devices)
        text += device.name + '\t' + device.description + '\n';
    return text;
}

}  // namespace brindle::relay
