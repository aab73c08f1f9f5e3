#include "tunnel/capture_interface.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace brindle {

namespace {

// Copies a zero-terminated name into a fixed field; a name that does not fit
// leaves the field as it was rather than cutting it.
template <size_t N>
void copyName(char (&field)[N], const char *name) {
    if (name == nullptr) {
        return;
    }
    const size_t length = std::strlen(name);
    if (length >= N) {
        return;
    }
    std::memcpy(field, name, length + 1);
}

uint32_t readBigEndian32(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

}  // namespace

CaptureInterface::CaptureInterface(const char *deviceName) { copyName(deviceName_, deviceName); }

CaptureInterface::CaptureInterface(const CaptureInterface &other) {
    std::memcpy(errorText_, other.errorText_, sizeof errorText_);
    std::memcpy(deviceName_, other.deviceName_, sizeof deviceName_);
    if (other.isOpen()) {
        // A copy never shares the source's handle; a failed open leaves the
        // copy closed, which readers treat like an idle device.
        (void)open();
    }
}

CaptureInterface &CaptureInterface::operator=(const CaptureInterface &other) {
    if (this == &other) {
        return *this;
    }
    close();
    std::memcpy(errorText_, other.errorText_, sizeof errorText_);
    std::memcpy(deviceName_, other.deviceName_, sizeof deviceName_);
    if (other.isOpen()) {
        (void)open();
    }
    return *this;
}

CaptureInterface::CaptureInterface(CaptureInterface &&other) noexcept
    : handle_(std::move(other.handle_)) {
    std::memcpy(errorText_, other.errorText_, sizeof errorText_);
    std::memcpy(deviceName_, other.deviceName_, sizeof deviceName_);
}

CaptureInterface &CaptureInterface::operator=(CaptureInterface &&other) noexcept {
    if (this != &other) {
        handle_ = std::move(other.handle_);
        std::memcpy(errorText_, other.errorText_, sizeof errorText_);
        std::memcpy(deviceName_, other.deviceName_, sizeof deviceName_);
    }
    return *this;
}

bool CaptureInterface::open() {
    close();
    PcapHandle handle{pcap_create(deviceName_, errorText_), &pcap_close};
    if (!handle) {
        return false;
    }
    // Immediate mode matters for latency: with only a read time-out, Linux
    // hands frames over in blocks and every frame waits for its block.
    if (pcap_set_snaplen(handle.get(), kSnapshotLength) != 0 ||
        pcap_set_promisc(handle.get(), 1) != 0 ||
        pcap_set_timeout(handle.get(), kReadTimeoutMs) != 0 ||
        pcap_set_buffer_size(handle.get(), kBufferBytes) != 0 ||
        pcap_set_immediate_mode(handle.get(), 1) != 0) {
        std::snprintf(errorText_, sizeof errorText_, "%s", pcap_geterr(handle.get()));
        return false;
    }
    // Positive results are warnings (promiscuous mode refused, for one); the
    // device still captures and injects.
    if (pcap_activate(handle.get()) < 0) {
        std::snprintf(errorText_, sizeof errorText_, "%s", pcap_geterr(handle.get()));
        return false;
    }
    (void)pcap_setnonblock(handle.get(), 1, errorText_);
    handle_ = std::move(handle);
    return true;
}

void CaptureInterface::close() { handle_.reset(); }

int CaptureInterface::readFrame(uint8_t *buffer, size_t capacity) {
    if (!handle_) {
        return -1;
    }
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    // One frame per call, copied once from the library's ring straight into
    // the caller's buffer. Errors read like an idle device.
    if (pcap_next_ex(handle_.get(), &header, &data) != 1 || header == nullptr || data == nullptr) {
        return 0;
    }
    const size_t length = header->caplen;
    if (length > capacity) {
        return 0;
    }
    std::memcpy(buffer, data, length);
    return static_cast<int>(length);
}

int CaptureInterface::inject(const uint8_t *frame, size_t length) {
    if (!handle_) {
        return -1;
    }
    if (length > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return -1;
    }
    return pcap_sendpacket(handle_.get(), frame, static_cast<int>(length));
}

int CaptureInterface::selectableFd() const {
    if (!handle_) {
        return -1;
    }
    return pcap_get_selectable_fd(handle_.get());
}

bool isSystemLinkFrame(const uint8_t *frame) {
    return readBigEndian32(frame + 26) == 1 || readBigEndian32(frame + 30) == 1;
}

}  // namespace brindle
