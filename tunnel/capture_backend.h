#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/capture_rules.h"
#include "tunnel/endpoint_counters.h"
#include "tunnel/packet_batch.h"

namespace brindle {

// Device names starting with this are captured in this process, which then
// needs the capture capabilities itself; plain names go through the helper.
constexpr char kInProcessPrefix[] = "pcap:";

// Room for a back end's reason for failing, zero-terminated; the size of the
// capture library's own error buffer.
constexpr size_t kCaptureErrorTextSize = 256;

class CaptureHelperSession;

// What a back end may need besides the device name when it opens a device.
struct CaptureContext {
    // The capture helper of the run; null lets the back end start its own.
    std::shared_ptr<CaptureHelperSession> helper;
    // The UDP ports frames from peers may use; emulator endpoints and the
    // helper refuse the rest.
    brindle_port_ranges injectPorts = brindle_default_ports();
};

// One open device behind a CaptureInterface: the part that actually moves
// frames. CaptureInterface keeps the name, the error text and the copy rules;
// a back end only reads, injects and makes second readers.
//
// Adding a back end:
//   1. Derive from CaptureBackend in a tunnel/capture_<kind>_backend.{h,cpp}
//      pair and implement the four operations with the contracts below.
//   2. Add one row to kCaptureSchemes in capture_backend.cpp: the device-name
//      prefix that selects it (for example "udp:"), its open function, and
//      whether the capture helper opens its devices (false for anything that
//      needs no capture capability). Names without a listed prefix go to the
//      default row: the capture library's devices, through the helper.
//   3. Test it through CaptureInterface, so the relay's view stays the same.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    CaptureBackend() = default;
    CaptureBackend(const CaptureBackend &) = delete;
    CaptureBackend &operator=(const CaptureBackend &) = delete;

    // Never waits. 0 when nothing is pending or the pending frame is larger
    // than capacity (that frame is dropped, nothing is written), else the
    // bytes copied into buffer.
    virtual int readFrame(uint8_t *buffer, size_t capacity) = 0;
    // Never waits. Up to max frames (at most PacketBatch::kSlots) into
    // batch, with batch.count set to how many came; fewer than max means
    // the device had no more, or had a frame too large for a slot, which was
    // dropped. A back end that can take many frames in one system call does;
    // the others read one at a time.
    virtual void readFrames(PacketBatch &batch, int max);
    // 0 when the frame went out (or was handed on to go out), else -1.
    virtual int inject(const uint8_t *frame, size_t length) = 0;
    // Between the two, frames injected may be kept and handed on together
    // (in one system call) when injections are released; their bytes are
    // copied at inject. A back end without such batching sends at once.
    virtual void holdInjections() {}
    virtual void releaseInjections() {}
    // A descriptor that polls readable when frames may be pending, or -1.
    virtual int selectableFd() const = 0;
    // A second reader of the same device that sees the same traffic and
    // lives on when this one closes; null with the reason in errorText.
    virtual std::unique_ptr<CaptureBackend> duplicate(char *errorText) const = 0;
    // True once the device is gone for good (its capture process died, say):
    // reads give nothing ever again and the run cannot go on.
    virtual bool lost() const { return false; }
    // What an emulator endpoint dropped and moved; zero for devices.
    virtual EndpointCounters endpointCounters() const { return {}; }
};

// Opens deviceName with the back end its prefix selects. Null on failure, with
// the reason in errorText (kCaptureErrorTextSize bytes).
std::unique_ptr<CaptureBackend> openCaptureBackend(const char *deviceName,
                                                   const CaptureContext &context, char *errorText);

// True when the name selects a device that the capture helper opens.
bool capturesThroughHelper(const char *deviceName);

// Readies capture for a run that will open these devices: the devices that go
// through the capture helper get one helper for the whole run, started here
// with all of them, unless startedHelper (a helper started earlier, while this
// process still held the capabilities to give it) is passed: that one is used
// and told to close the devices the run will not open.
// The helper and the emulator endpoints are told injectPorts.
CaptureContext prepareCapture(const std::vector<std::string> &deviceNames,
                              std::shared_ptr<CaptureHelperSession> startedHelper = nullptr,
                              const brindle_port_ranges &injectPorts = brindle_default_ports());

// Readies capture for looking out for consoles between runs: the helper
// leaves the devices out of promiscuous mode, keeps a small ring and never
// injects. Frames injected through such a context go nowhere.
CaptureContext prepareWatch(const std::vector<std::string> &deviceNames);

}  // namespace brindle
