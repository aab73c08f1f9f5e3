#include "tunnel/capture_interface.h"

#include <cstring>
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

}  // namespace

CaptureInterface::CaptureInterface(const char *deviceName, CaptureContext context)
    : context_(std::move(context)) {
    copyName(deviceName_, deviceName);
}

CaptureInterface::CaptureInterface(const CaptureInterface &other) : context_(other.context_) {
    copyTextsFrom(other);
    if (other.backend_) {
        // A copy never shares the source's back end; a failed duplicate
        // leaves the copy closed, which readers treat like an idle device.
        backend_ = other.backend_->duplicate(errorText_);
    }
}

CaptureInterface &CaptureInterface::operator=(const CaptureInterface &other) {
    if (this == &other) {
        return *this;
    }
    close();
    context_ = other.context_;
    copyTextsFrom(other);
    if (other.backend_) {
        backend_ = other.backend_->duplicate(errorText_);
    }
    return *this;
}

CaptureInterface::CaptureInterface(CaptureInterface &&other) noexcept
    : context_(std::move(other.context_)), backend_(std::move(other.backend_)) {
    copyTextsFrom(other);
}

CaptureInterface &CaptureInterface::operator=(CaptureInterface &&other) noexcept {
    if (this != &other) {
        backend_ = std::move(other.backend_);
        context_ = std::move(other.context_);
        copyTextsFrom(other);
    }
    return *this;
}

CaptureInterface::~CaptureInterface() = default;

void CaptureInterface::copyTextsFrom(const CaptureInterface &other) {
    std::memcpy(errorText_, other.errorText_, sizeof errorText_);
    std::memcpy(deviceName_, other.deviceName_, sizeof deviceName_);
}

bool CaptureInterface::open() {
    // The new back end is made before the old one goes, so that a device
    // the run's helper closes with its last reader stays open.
    std::unique_ptr<CaptureBackend> fresh = openCaptureBackend(deviceName_, context_, errorText_);
    backend_ = std::move(fresh);
    return backend_ != nullptr;
}

void CaptureInterface::close() {
    backend_.reset();
}

int CaptureInterface::readFrame(uint8_t *buffer, size_t capacity) {
    if (!backend_) {
        return -1;
    }
    return backend_->readFrame(buffer, capacity);
}

void CaptureInterface::readFrames(PacketBatch &batch, int max) {
    batch.count = 0;
    if (backend_)
        backend_->readFrames(batch, max);
}

int CaptureInterface::inject(const uint8_t *frame, size_t length) {
    if (!backend_) {
        return -1;
    }
    return backend_->inject(frame, length);
}

void CaptureInterface::holdInjections() {
    if (backend_)
        backend_->holdInjections();
}

void CaptureInterface::releaseInjections() {
    if (backend_)
        backend_->releaseInjections();
}

int CaptureInterface::selectableFd() const {
    if (!backend_) {
        return -1;
    }
    return backend_->selectableFd();
}

EndpointCounters CaptureInterface::endpointCounters() const {
    return backend_ ? backend_->endpointCounters() : EndpointCounters();
}

EndpointCounters endpointCounters(const std::vector<CaptureInterface> &interfaces) {
    EndpointCounters sum;
    for (const CaptureInterface &captureInterface : interfaces) {
        sum += captureInterface.endpointCounters();
    }
    return sum;
}

}  // namespace brindle
