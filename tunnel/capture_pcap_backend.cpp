#include "tunnel/capture_pcap_backend.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <pcap/pcap.h>

namespace brindle {

namespace {

static_assert(kCaptureErrorTextSize == PCAP_ERRBUF_SIZE, "the library writes this much");

using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

constexpr int kSnapshotLength = 65536;
constexpr int kReadTimeoutMs = 1;
// Kernel ring behind each handle. With receive offloads on (the usual case)
// every slot is sized for a 64 KiB frame, and the library's 2 MiB default
// holds about 30 frames: a burst, or a pass of the loop that takes a few
// milliseconds, then loses frames. This holds about 250 such slots, thousands
// when offloads are off.
constexpr int kBufferBytes = 16 << 20;

PcapHandle openHandle(const char *deviceName, char *errorText) {
    PcapHandle handle{pcap_create(deviceName, errorText), &pcap_close};
    if (!handle) {
        return handle;
    }
    // Immediate mode matters for latency: with only a read time-out, Linux
    // hands frames over in blocks and every frame waits for its block.
    if (pcap_set_snaplen(handle.get(), kSnapshotLength) != 0 ||
        pcap_set_promisc(handle.get(), 1) != 0 ||
        pcap_set_timeout(handle.get(), kReadTimeoutMs) != 0 ||
        pcap_set_buffer_size(handle.get(), kBufferBytes) != 0 ||
        pcap_set_immediate_mode(handle.get(), 1) != 0) {
        std::snprintf(errorText, kCaptureErrorTextSize, "%s", pcap_geterr(handle.get()));
        return PcapHandle{nullptr, &pcap_close};
    }
    // Positive results are warnings (promiscuous mode refused, for one); the
    // device still captures and injects.
    if (pcap_activate(handle.get()) < 0) {
        std::snprintf(errorText, kCaptureErrorTextSize, "%s", pcap_geterr(handle.get()));
        return PcapHandle{nullptr, &pcap_close};
    }
    (void)pcap_setnonblock(handle.get(), 1, errorText);
    return handle;
}

class PcapBackend final : public CaptureBackend {
public:
    PcapBackend(std::string deviceName, PcapHandle handle)
        : deviceName_(std::move(deviceName)), handle_(std::move(handle)) {}

    int readFrame(uint8_t *buffer, size_t capacity) override {
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        // One frame per call, copied once from the library's ring straight
        // into the caller's buffer. Errors read like an idle device.
        if (pcap_next_ex(handle_.get(), &header, &data) != 1 || header == nullptr ||
            data == nullptr) {
            return 0;
        }
        const size_t length = header->caplen;
        if (length > capacity) {
            return 0;
        }
        std::memcpy(buffer, data, length);
        return static_cast<int>(length);
    }

    int inject(const uint8_t *frame, size_t length) override {
        if (length > static_cast<size_t>(std::numeric_limits<int>::max())) {
            return -1;
        }
        return pcap_sendpacket(handle_.get(), frame, static_cast<int>(length));
    }

    int selectableFd() const override { return pcap_get_selectable_fd(handle_.get()); }

    std::unique_ptr<CaptureBackend> duplicate(char *errorText) const override {
        PcapHandle handle = openHandle(deviceName_.c_str(), errorText);
        if (!handle) {
            return nullptr;
        }
        return std::make_unique<PcapBackend>(deviceName_, std::move(handle));
    }

private:
    std::string deviceName_;
    PcapHandle handle_;
};

}  // namespace

std::unique_ptr<CaptureBackend> openPcapBackend(const char *deviceName,
                                                const CaptureContext & /*context*/,
                                                char *errorText) {
    const size_t prefix = std::strlen(kInProcessPrefix);
    if (std::strncmp(deviceName, kInProcessPrefix, prefix) == 0) {
        deviceName += prefix;
    }
    PcapHandle handle = openHandle(deviceName, errorText);
    if (!handle) {
        return nullptr;
    }
    return std::make_unique<PcapBackend>(deviceName, std::move(handle));
}

}  // namespace brindle
