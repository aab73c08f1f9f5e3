#include "tunnel/capture_helper_backend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "tunnel/capture_helper_session.h"
#include "tunnel/capture_rules.h"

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
        ::close(fd_);
        helper_->releaseReader(deviceName_);
    }

    int readFrame(uint8_t *buffer, size_t capacity) override {
        if (lost_) {
            return 0;
        }
        // MSG_TRUNC gives the whole frame's length, so a frame larger than
        // the buffer is known and dropped; bytes past capacity are never
        // written.
        const ssize_t got = recv(fd_, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
        if (got > 0) {
            return static_cast<size_t>(got) > capacity ? 0 : static_cast<int>(got);
        }
        // The helper never sends an empty message: end of file means it is
        // gone, and so is every device it held.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            lost_ = true;
        }
        return 0;
    }

    int inject(const uint8_t *frame, size_t length) override {
        // The helper applies the same rule and drops what breaks it; asking
        // here gives the caller its answer without a round trip.
        if (lost_ || !brindle_capture_may_inject(frame, length, mtu_)) {
            return -1;
        }
        return send(fd_, frame, length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 ? -1 : 0;
    }

    int selectableFd() const override { return fd_; }

    std::unique_ptr<CaptureBackend> duplicate(char *errorText) const override {
        const int fd = helper_->openReader(deviceName_, errorText);
        if (fd < 0) {
            return nullptr;
        }
        return std::make_unique<HelperBackend>(helper_, deviceName_, fd);
    }

    bool lost() const override { return lost_; }

private:
    std::shared_ptr<CaptureHelperSession> helper_;
    std::string deviceName_;
    int fd_;
    int mtu_;
    bool lost_ = false;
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
