/*
 * Runs one non-blocking name look-up on a c-ares channel as a DoctorTask. The constructor sets up
 * the channel with socketState as its socket callback, and start hands the name to
 * ares_getaddrinfo. The loop then takes the resolver's sockets from addWatches and its next
 * time-out from deadline, and feeds both back through onReady and onTime into ares_process_fd. The
 * answer arrives in answered, which fills addresses_ or error_ and sets finished_; after every
 * step updateDeadline asks the channel again when it next needs attention.
 */
#include "doctor/name_lookup.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <sys/time.h>

namespace brindle::doctor {

namespace {

// Per name server and try; a dead one must not hold the report for long.
constexpr int kTryTimeoutMs = 2000;
constexpr int kTries = 2;

// The library's process-wide set-up, done once before the first channel.
bool libraryReady() {
    // A function-local static runs the library set-up once per process; a failure is remembered,
    // and every later channel then fails to start.
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

}  // namespace

NameLookup::NameLookup() {
    if (!libraryReady())
        return;
    ares_options options{};
    options.sock_state_cb = &NameLookup::socketState;
    options.sock_state_cb_data = this;
    options.timeout = kTryTimeoutMs;
    options.tries = kTries;
    // Only the fields named in the mask are read. On failure the null channel makes start report
    // an error at once.
    if (ares_init_options(&channel_, &options,
                          ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
        ARES_SUCCESS)
        channel_ = nullptr;
}

NameLookup::~NameLookup() {
    // Closes the resolver's sockets; a pending answer is called off first.
    if (channel_ != nullptr) {
        // ares_destroy calls back a pending query with an error status; finished_ makes answered
        // only free that result instead of writing into this object.
        finished_ = true;
        ares_destroy(channel_);
    }
}

void NameLookup::start(const std::string &host) {
    // Cleared so the same object can look up another name.
    addresses_.clear();
    error_.clear();
    finished_ = false;
    if (channel_ == nullptr) {
        error_ = "the name resolver could not start";
        finished_ = true;
        return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No service is given, so the addresses carry port 0.
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &NameLookup::answered, this);
    // When the answer came during the call, finished_ is already set and the deadline stays
    // kNever.
    updateDeadline();
}

void NameLookup::socketState(void *self, ares_socket_t fd, int readable, int writable) {
    auto &sockets = static_cast<NameLookup *>(self)->sockets_;
    // The fd's old entry goes first, so each socket is listed once; when both flags are zero the
    // resolver has closed it, and it is only removed.
    sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                                 [fd](const Watch &watch) { return watch.fd == fd; }),
                  sockets.end());
    const unsigned events = (readable ? kReadable : 0u) | (writable ? kWritable : 0u);
    if (events != 0)
        sockets.push_back({fd, events});
}

void NameLookup::answered(void *self, int status, int, ares_addrinfo *result) {
    auto *lookup = static_cast<NameLookup *>(self);
    if (lookup->finished_) {
        ares_freeaddrinfo(result);
        return;
    }
    lookup->finished_ = true;
    if (status != ARES_SUCCESS || result == nullptr) {
        lookup->error_ = ares_strerror(status);
        ares_freeaddrinfo(result);
        return;
    }
    for (const ares_addrinfo_node *node = result->nodes; node != nullptr; node = node->ai_next) {
        // Entries too large for sockaddr_storage, or of a family other than IPv4 or IPv6, are
        // passed over; if none remain, the look-up counts as failed with "no address".
        if (node->ai_addr == nullptr || node->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        if (node->ai_family != AF_INET && node->ai_family != AF_INET6)
            continue;
        sockaddr_storage address{};
        std::memcpy(&address, node->ai_addr, node->ai_addrlen);
        lookup->addresses_.push_back(address);
    }
    ares_freeaddrinfo(result);
    if (lookup->addresses_.empty())
        lookup->error_ = "no address";
}

void NameLookup::addWatches(std::vector<Watch> &watches) const {
    if (!finished_)
        watches.insert(watches.end(), sockets_.begin(), sockets_.end());
}

void NameLookup::onReady(int fd, unsigned events, SteadyTime) {
    if (channel_ == nullptr || finished_)
        return;
    ares_process_fd(channel_, (events & kReadable) ? fd : ARES_SOCKET_BAD,
                    (events & kWritable) ? fd : ARES_SOCKET_BAD);
    updateDeadline();
}

void NameLookup::onTime(SteadyTime) {
    if (channel_ == nullptr || finished_)
        return;
    // No descriptor: only the time-outs are looked at.
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    updateDeadline();
}

void NameLookup::updateDeadline() {
    deadline_ = kNever;
    if (finished_ || channel_ == nullptr)
        return;
    timeval wait{};
    // A null return means no query is pending, so there is no deadline; otherwise a wait of 1 s
    // and 500000 µs gives a deadline 1.5 s from now.
    if (ares_timeout(channel_, nullptr, &wait) == nullptr)
        return;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(wait.tv_sec) +
                std::chrono::microseconds(wait.tv_usec);
}

}  // namespace brindle::doctor
