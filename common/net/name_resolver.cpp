#include "common/net/name_resolver.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <netdb.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace brindle::net {

// Shared by the resolver and the C library's notification: whichever lets
// go last frees the answer and the descriptor, so that neither is touched
// after the other side is gone.
struct NameResolver::Request {
    ~Request() {
        if (block.ar_result != nullptr)
            freeaddrinfo(block.ar_result);
    }

    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb block{};
    UniqueFd done;  // readable once the answer is in
};

namespace {

// Runs on a thread of the C library's making once the answer is in.
void answered(sigval value) {
    auto *held = static_cast<std::shared_ptr<NameResolver::Request> *>(value.sival_ptr);
    const uint64_t one = 1;
    // The descriptor belongs to the request, which this reference keeps
    // alive, so it cannot have been closed or reused.
    [[maybe_unused]] const ssize_t written = ::write((*held)->done.get(), &one, sizeof one);
    delete held;
}

void copyAddresses(const addrinfo *list, std::vector<ResolvedAddress> &out) {
    for (const addrinfo *it = list; it != nullptr; it = it->ai_next) {
        if (it->ai_addr == nullptr || it->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        ResolvedAddress address;
        std::memcpy(&address.address, it->ai_addr, it->ai_addrlen);
        address.length = it->ai_addrlen;
        out.push_back(address);
    }
}

addrinfo hintsFor(ResolveHints wanted, int flags) {
    addrinfo hints{};
    hints.ai_family = wanted.family;
    hints.ai_socktype = wanted.socketType;
    hints.ai_protocol = wanted.protocol;
    hints.ai_flags = flags;
    return hints;
}

}  // namespace

NameResolver::NameResolver() = default;

NameResolver::~NameResolver() = default;

void NameResolver::fail(std::string reason) {
    request_.reset();
    addresses_.clear();
    error_ = std::move(reason);
    finished_ = true;
}

void NameResolver::start(const std::string &host, const std::string &service, ResolveHints hints) {
    request_.reset();
    addresses_.clear();
    error_.clear();
    finished_ = false;
    // An empty name would ask the resolver for this machine.
    if (host.empty()) {
        fail("no name given");
        return;
    }
    const char *serviceText = service.empty() ? nullptr : service.c_str();

    // An address written out needs nobody to answer.
    addrinfo numericHints = hintsFor(hints, AI_NUMERICHOST);
    addrinfo *numeric = nullptr;
    const int numericStatus = getaddrinfo(host.c_str(), serviceText, &numericHints, &numeric);
    if (numericStatus == 0) {
        copyAddresses(numeric, addresses_);
        freeaddrinfo(numeric);
        finished_ = true;
        if (addresses_.empty())
            error_ = "no address";
        return;
    }
    if (numericStatus != EAI_NONAME) {
        fail(gai_strerror(numericStatus));
        return;
    }

    auto request = std::make_shared<Request>();
    request->host = host;
    request->service = service;
    request->hints = hintsFor(hints, 0);
    request->done = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!request->done.isValid()) {
        fail(std::strerror(errno));
        return;
    }
    request->block.ar_name = request->host.c_str();
    request->block.ar_service = request->service.empty() ? nullptr : request->service.c_str();
    request->block.ar_request = &request->hints;

    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_notify_function = &answered;
    auto *held = new std::shared_ptr<Request>(request);
    notify.sigev_value.sival_ptr = held;
    gaicb *list[] = {&request->block};
    const int status = getaddrinfo_a(GAI_NOWAIT, list, 1, &notify);
    if (status != 0) {
        delete held;
        fail(gai_strerror(status));
        return;
    }
    request_ = std::move(request);
}

void NameResolver::addWatches(std::vector<Watch> &watches) const {
    if (!finished_ && request_)
        watches.push_back({request_->done.get(), kReadable});
}

void NameResolver::onReady(int fd, unsigned, SteadyTime) {
    if (finished_ || !request_ || fd != request_->done.get())
        return;
    uint64_t count = 0;
    if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        return;
    collect();
}

void NameResolver::collect() {
    const int status = gai_error(&request_->block);
    if (status == EAI_INPROGRESS)
        return;
    if (status != 0) {
        fail(gai_strerror(status));
        return;
    }
    copyAddresses(request_->block.ar_result, addresses_);
    request_.reset();
    finished_ = true;
    if (addresses_.empty())
        error_ = "no address";
}

}  // namespace brindle::net
