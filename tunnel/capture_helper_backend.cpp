#include "tunnel/capture_helper_backend.h"

#include <cstring>
#include <string>
#include <utility>

#include "common/unique_fd.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/capture_rules.h"
#include "tunnel/helper_process.h"

namespace brindle {

namespace {

// One reader socket of a device that the helper holds open. Each message is
// one frame, received straight into the caller's buffer.
class HelperBackend final : public CaptureBackend {
public:
    HelperBackend(std::shared_ptr<CaptureHelperSession> helper, std::string deviceName, int fd)
        : helper_(std::move(helper)),
          deviceName_(std::move(deviceName)),
          fd_(fd),
          mtu_(helper_->mtuOf(deviceName_)) {}
    ~HelperBackend() override {
        fd_.reset();
        helper_->releaseReader(deviceName_);
    }

    int readFrame(uint8_t *buffer, size_t capacity) override {
        if (lost_) {
            return 0;
        }
        size_t length = 0;
        switch (receiveFromReader(fd_.get(), buffer, capacity, &length)) {
            case ReaderReceive::Frame:
                // A frame larger than the buffer is dropped.
                return length > capacity ? 0 : static_cast<int>(length);
            case ReaderReceive::Nothing:
                return 0;
            case ReaderReceive::Gone:
                // And so is every device the helper held.
                lost_ = true;
                return 0;
        }
        return 0;
    }

    void readFrames(PacketBatch &batch, int max) override {
        batch.count = 0;
        if (!lost_ && receiveFramesFromReader(fd_.get(), batch, max) == ReaderReceive::Gone)
            lost_ = true;
    }

    int inject(const uint8_t *frame, size_t length) override {
        // The helper applies the whole injection rule and drops what breaks
        // it; what it could never take is refused here without a round trip.
        if (lost_ || mtu_ <= 0 ||
            length > static_cast<size_t>(mtu_) + BRINDLE_CAPTURE_ETHERNET_HEADER ||
            !brindle_capture_may_deliver(frame, length)) {
            return -1;
        }
        if (holding_)
            return holdFrame(frame, length) ? 0 : -1;
        return sendToReader(fd_.get(), frame, length) ? 0 : -1;
    }

    void holdInjections() override { holding_ = true; }
    void releaseInjections() override {
        holding_ = false;
        flushHeld();
    }

    int selectableFd() const override { return fd_.get(); }

    std::unique_ptr<CaptureBackend> duplicate(char *errorText) const override {
        const int fd = helper_->openReader(deviceName_, errorText);
        if (fd < 0) {
            return nullptr;
        }
        return std::make_unique<HelperBackend>(helper_, deviceName_, fd);
    }

    bool lost() const override { return lost_; }

private:
    // Room for a batch of held frames: any frame the helper may inject fits
    // (none is larger than the device's MTU allows).
    static constexpr size_t kHeldBytes = 64 * 1024;

    bool holdFrame(const uint8_t *frame, size_t length) {
        if (!held_)
            held_ = std::make_unique<uint8_t[]>(kHeldBytes);
        if (heldCount_ == PacketBatch::kSlots || kHeldBytes - heldUsed_ < length)
            flushHeld();
        if (kHeldBytes - heldUsed_ < length)
            return sendToReader(fd_.get(), frame, length);
        std::memcpy(held_.get() + heldUsed_, frame, length);
        heldFrames_[heldCount_] = held_.get() + heldUsed_;
        heldLengths_[heldCount_] = length;
        heldUsed_ += length;
        ++heldCount_;
        return true;
    }

    // Frames the helper's queue cannot take are lost, as a single send's
    // would be.
    void flushHeld() {
        if (heldCount_ > 0)
            (void)sendFramesToReader(fd_.get(), heldFrames_, heldLengths_, heldCount_);
        heldCount_ = 0;
        heldUsed_ = 0;
    }

    std::shared_ptr<CaptureHelperSession> helper_;
    std::string deviceName_;
    UniqueFd fd_;
    int mtu_;
    bool lost_ = false;
    bool holding_ = false;
    std::unique_ptr<uint8_t[]> held_;
    size_t heldUsed_ = 0;
    int heldCount_ = 0;
    const uint8_t *heldFrames_[PacketBatch::kSlots] = {};
    size_t heldLengths_[PacketBatch::kSlots] = {};
};

}  // namespace

std::unique_ptr<CaptureBackend> openHelperBackend(const char *deviceName,
                                                  const CaptureContext &context, char *errorText) {
    std::shared_ptr<CaptureHelperSession> helper = context.helper;
    if (!helper) {
        helper = CaptureHelperSession::start({deviceName});
    }
    const int fd = helper->openReader(deviceName, errorText);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<HelperBackend>(std::move(helper), deviceName, fd);
}

}  // namespace brindle
