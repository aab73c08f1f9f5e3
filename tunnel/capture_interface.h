#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/capture_backend.h"
#include "tunnel/capture_rules.h"

namespace brindle {

// One capture and injection device. The name picks the back end that moves
// the frames (see capture_backend.h); the interface keeps the name, the last
// error and the copy rules. Owns its back end exclusively: a copy of an open
// interface asks for a second reader of the device with a back end of its own.
class CaptureInterface {
public:
    // A name longer than 255 characters leaves the name empty (never cut).
    explicit CaptureInterface(const char *deviceName, CaptureContext context = {});
    CaptureInterface(const CaptureInterface &other);
    CaptureInterface &operator=(const CaptureInterface &other);
    CaptureInterface(CaptureInterface &&other) noexcept;
    CaptureInterface &operator=(CaptureInterface &&other) noexcept;
    ~CaptureInterface();

    // Opens the device (closing any back end first): promiscuous, immediate
    // delivery, non-blocking. False leaves the interface closed, with the
    // reason in errorText().
    [[nodiscard]] bool open();
    void close();
    bool isOpen() const { return backend_ != nullptr; }
    // True when the device went away for good under an open interface.
    bool isLost() const { return backend_ != nullptr && backend_->lost(); }

    // -1 without a back end, 0 when nothing is pending or the pending frame
    // is larger than capacity (that frame is dropped), else the bytes copied.
    int readFrame(uint8_t *buffer, size_t capacity);
    // Up to max frames at once into batch (see CaptureBackend::readFrames);
    // none without a back end.
    void readFrames(PacketBatch &batch, int max);
    // 0 on success, -1 when refused, failed or without a back end.
    int inject(const uint8_t *frame, size_t length);
    // Frames injected between these may go out together when released (see
    // CaptureBackend::holdInjections).
    void holdInjections();
    void releaseInjections();

    const char *deviceName() const { return deviceName_; }
    const char *errorText() const { return errorText_; }
    // A descriptor that polls readable when frames may be pending, or -1.
    int selectableFd() const;
    // Zero unless this is an emulator endpoint.
    EndpointCounters endpointCounters() const;

private:
    void copyTextsFrom(const CaptureInterface &other);

    char errorText_[kCaptureErrorTextSize] = {};
    char deviceName_[256] = {};
    CaptureContext context_;
    std::unique_ptr<CaptureBackend> backend_;
};

// The endpoint counters of a run's interfaces added up.
EndpointCounters endpointCounters(const std::vector<CaptureInterface> &interfaces);

struct CaptureDevice {
    std::string name;
    std::string description;  // empty when the library gives none
    bool ethernet = false;    // link type Ethernet; only these are auto-detected
    bool loopback = false;
    bool leadsNowhere = false;  // ifb or dummy: Ethernet framing, never a console
};

// Lists the local capture devices. False when the capture library cannot
// list them at all; an empty list with true is a machine without devices.
bool listCaptureDevices(std::vector<CaptureDevice> &devices, std::string *error = nullptr);

// Whether automatic detection may open this device: Ethernet, not "any",
// not loopback, not a device that leads nowhere. The window's interface box,
// its watch for consoles and the setup doctor offer the same devices.
bool isAutoDetectable(const CaptureDevice &device);

}  // namespace brindle
