#include "common/net/name_resolver.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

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

}  // namespace

NameResolver::NameResolver() = default;

NameResolver::~NameResolver() = default;

void NameResolver::finish(NameAnswer answer) {
    request_.reset();
    answer_ = std::move(answer);
    finished_ = true;
}

void NameResolver::start(const NameQuery &query) {
    request_.reset();
    answer_ = NameAnswer();
    finished_ = false;

    // An address written out needs nobody to answer; an empty name is
    // refused the same way, at once.
    NameQuery numeric = query;
    numeric.numericOnly = true;
    NameAnswer written = resolveBlocking(numeric);
    if (query.host.empty() || query.numericOnly || written.status != EAI_NONAME) {
        finish(std::move(written));
        return;
    }

    auto request = std::make_shared<Request>();
    request->host = query.host;
    request->service = query.service;
    request->hints = hintsFor(query);
    request->done = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!request->done.isValid()) {
        NameAnswer failed;
        failed.status = EAI_SYSTEM;
        failed.error = std::strerror(errno);
        finish(std::move(failed));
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
        finish(answerFrom(status, nullptr));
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
    finish(answerFrom(status, status == 0 ? request_->block.ar_result : nullptr));
}

}  // namespace brindle::net
