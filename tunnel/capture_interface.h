#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pcap/pcap.h>

namespace brindle {

using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

// One capture and injection device. Owns its capture handle exclusively; a
// copy of an open interface opens the device again with a handle of its own.
class CaptureInterface {
public:
    static constexpr int kSnapshotLength = 65536;
    static constexpr int kReadTimeoutMs = 1;
    // Kernel ring behind each handle. With receive offloads on (the usual
    // case) every slot is sized for a 64 KiB frame, and the library's 2 MiB
    // default holds about 30 frames: a burst, or a pass of the loop that
    // takes a few milliseconds, then loses frames. This holds about 250
    // such slots, thousands when offloads are off.
    static constexpr int kBufferBytes = 16 << 20;

    // A name longer than 255 characters leaves the name empty (never cut).
    explicit CaptureInterface(const char *deviceName);
    CaptureInterface(const CaptureInterface &other);
    CaptureInterface &operator=(const CaptureInterface &other);
    CaptureInterface(CaptureInterface &&other) noexcept;
    CaptureInterface &operator=(CaptureInterface &&other) noexcept;
    ~CaptureInterface() = default;

    // Opens the device (closing any handle first): promiscuous, immediate
    // delivery, non-blocking. False leaves the interface closed.
    [[nodiscard]] bool open();
    void close();
    bool isOpen() const { return handle_ != nullptr; }

    // -1 without a handle, 0 when nothing is pending or the pending frame is
    // larger than capacity (that frame is dropped), else the bytes copied.
    int readFrame(uint8_t *buffer, size_t capacity);
    // The library's send result (0 on success), or -1 without a handle.
    int inject(const uint8_t *frame, size_t length);

    const char *deviceName() const { return deviceName_; }
    const char *errorText() const { return errorText_; }
    // A descriptor that polls readable when frames may be pending, or -1.
    int selectableFd() const;

private:
    char errorText_[PCAP_ERRBUF_SIZE] = {};
    char deviceName_[256] = {};
    PcapHandle handle_{nullptr, &pcap_close};
};

// True when the IPv4 source (bytes 26..29) or destination (30..33) address is
// 0.0.0.1. The caller guarantees the frame has more than 37 bytes.
bool isSystemLinkFrame(const uint8_t *frame);

struct CaptureDevice {
    std::string name;
    std::string description;  // empty when the library gives none
    bool ethernet = false;    // link type Ethernet; only these are auto-detected
    bool loopback = false;
};

// Lists the local capture devices. False when the capture library cannot
// list them at all; an empty list with true is a machine without devices.
bool listCaptureDevices(std::vector<CaptureDevice> &devices, std::string *error = nullptr);

// Whether automatic detection may open this device: Ethernet, not "any",
// not loopback.
bool isAutoDetectable(const CaptureDevice &device);

}  // namespace brindle
