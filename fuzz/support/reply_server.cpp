/*
 * Runs a loopback TCP server on a kernel-chosen port and serves one connection at a time on its
 * own thread. The constructor opens a wake pipe and a listener, then starts run(), which polls
 * both until the pipe is written by the destructor. setReply stores the reply and sets awaited_
 * one past served_. run counts served_ after each connection and notifies, which is what
 * waitServed waits for. serve reads the request, records it, sends the reply, half-closes and
 * waits for the client to close.
 */
#include "fuzz/support/reply_server.h"

#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindle::fuzz {

namespace {

using Clock = std::chrono::steady_clock;
// The check comes before each recv of up to 512 bytes, so a request can end a little over this
// cap.
constexpr size_t kRequestCap = 1024;

// Clamps past deadlines to 0, so poll returns at once instead of waiting forever on a negative
// timeout.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool waitReadable(int fd, Clock::time_point deadline) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, remainingMs(deadline)) == 1;
}

}  // namespace

ReplyServer::ReplyServer() {
    int wake[2];
    // On any failure no thread starts and isListening stays false; the destructor then skips the
    // write and the join.
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return;
    wakeRead_ = UniqueFd(wake[0]);
    wakeWrite_ = UniqueFd(wake[1]);
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.isValid())
        return;
    // The port stays 0 so the kernel picks one; getsockname reads it back into address_.
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&address_), length) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address_), &length) != 0)
        return;
    listener_ = std::move(listener);
    thread_ = std::thread([this] { run(); });
}

ReplyServer::~ReplyServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // The byte wakes run's poll on the pipe entry, which makes the thread return.
    if (wakeWrite_.isValid()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_.get(), &byte, 1);
    }
    if (thread_.joinable())
        thread_.join();
}

void ReplyServer::setReply(const uint8_t *data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_.assign(reinterpret_cast<const char *>(data), size);
    // For example, with served_ at 3, awaited_ becomes 4, so waitServed succeeds once the next
    // connection finishes.
    awaited_ = served_ + 1;
}

bool ReplyServer::waitServed() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives false after kWaitCap, 5 seconds, if no connection has finished.
    return changed_.wait_for(lock, kWaitCap, [this] { return served_ >= awaited_; });
}

std::string ReplyServer::lastRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRequest_;
}

void ReplyServer::run() {
    for (;;) {
        pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0)
            continue;
        // The pipe wins over a waiting connection, so shutdown never serves another client.
        if (entries[1].revents)
            return;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.isValid())
            continue;
        serve(connection.get());
        // Closed before counting, so the client has seen end-of-stream when waitServed returns.
        connection.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        ++served_;
        changed_.notify_all();
    }
}

void ReplyServer::serve(int connection) {
    std::string request;
    const auto readDeadline = Clock::now() + kWaitCap;
    while (request.size() < kRequestCap && request.find('\n') == std::string::npos &&
           waitReadable(connection, readDeadline)) {
        char buffer[512];
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<size_t>(got));
    }
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock because setReply may run on another thread meanwhile.
        lastRequest_ = request;
        reply = reply_;
    }
    // A reply larger than the socket buffers would block until the client
    // reads; the readers stop at their line end, so the rest may be lost to
    // a reset, which is what a real client does too.
    size_t at = 0;
    const auto sendDeadline = Clock::now() + kWaitCap;
    // Non-blocking sends with a poll for POLLOUT on EAGAIN keep a stalled client from holding the
    // thread past the deadline.
    while (at < reply.size() && Clock::now() < sendDeadline) {
        const ssize_t sent =
            ::send(connection, reply.data() + at, reply.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            at += static_cast<size_t>(sent);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        pollfd entry{connection, POLLOUT, 0};
        ::poll(&entry, 1, remainingMs(sendDeadline));
    }
    ::shutdown(connection, SHUT_WR);
    // Wait for the client to close first, so no reply byte is lost to a reset.
    const auto closeDeadline = Clock::now() + kWaitCap;
    // Drains until the client's end-of-stream, an error, or the deadline.
    while (waitReadable(connection, closeDeadline)) {
        char buffer[512];
        if (::recv(connection, buffer, sizeof buffer, 0) <= 0)
            break;
    }
}

}  // namespace brindle::fuzz
