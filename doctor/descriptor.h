/*
 * Move-only owner of one descriptor. Moving leaves the source at -1, so only one object ever
 * closes it.
 */
#pragma once

#include <utility>

#include <unistd.h>

namespace brindle::doctor {

// Owns one socket descriptor and closes it in exactly one place.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The current descriptor is closed before the other one is taken over; moving onto itself does
    // nothing.
    Descriptor &operator=(Descriptor &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Calling it again after a close does nothing, since fd_ is already -1.
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace brindle::doctor
