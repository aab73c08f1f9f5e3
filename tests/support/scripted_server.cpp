/*
 * Plays a fixed script of TCP exchanges on a loopback listener: a background thread accepts
 * connections one after another, and the nth accepted connection plays the nth Exchange, reading
 * its request and then replying in the chosen delivery style. The test and that thread share
 * requests_ under mutex_ and the atomics accepted_, finished_ and stop_. waitDone polls finished_,
 * and allMatched compares the recorded requests with the script position by position. The
 * destructor sets stop_, which the waiting loops check between short polls, and then joins the
 * thread.
 */
#include "support/scripted_server.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace support {

namespace {

using Clock = std::chrono::steady_clock;
// Length of one poll, so that a stop request is noticed within about this long.
constexpr std::chrono::milliseconds kSlice{20};
// Reading a request stops once it has reached this many bytes; one last read may carry it up to
// 511 bytes past.
constexpr size_t kRequestCap = 4096;

// Waits for readability in short slices so a stop request is noticed.
// Returns true when readable, false on stop or when the deadline passed.
bool waitReadable(int descriptor, Clock::time_point deadline, const std::atomic<bool> &stop) {
    while (!stop.load() && Clock::now() < deadline) {
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(kSlice.count()));
        if (ready > 0)
            return true;
        // A poll error ends the wait just like a stop.
        if (ready < 0)
            return false;
    }
    return false;
}

}  // namespace

ScriptedServer::ScriptedServer(std::initializer_list<Exchange> script, int family)
    : ScriptedServer(std::vector<Exchange>(script), family) {}

ScriptedServer::ScriptedServer(std::vector<Exchange> script, int family)
    : script_(std::move(script)), family_(family) {
    // On any failure listener_ ends up invalid, port_ stays unset and no thread starts.
    listener_ = brindle::UniqueFd(::socket(family_, SOCK_STREAM, IPPROTO_TCP));
    if (!listener_.isValid())
        return;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family_ == AF_INET6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    }
    // The zeroed storage asks for port 0, so the kernel picks a free port, which getsockname reads
    // back into the same storage.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        listener_.reset();
        return;
    }
    port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                                      : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    // Started last, once listener_ and port_ are set, because run reads the listener.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

socklen_t ScriptedServer::address(sockaddr_storage *storage) const {
    *storage = {};
    socklen_t length = sizeof *storage;
    if (!listener_.isValid() ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(storage), &length) != 0)
        return 0;
    return length;
}

bool ScriptedServer::waitDone(std::chrono::milliseconds cap) {
    // The wait never exceeds kWaitCap, whatever cap the caller passes.
    const auto deadline = Clock::now() + std::min(cap, kWaitCap);
    while (finished_.load() < static_cast<int>(script_.size()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    return finished_.load() >= static_cast<int>(script_.size());
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool ScriptedServer::allMatched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.size() != script_.size())
        return false;
    for (size_t i = 0; i < script_.size(); ++i) {
        // An empty expected request accepts any text; a scripted connection that was never made
        // leaves fewer requests and gives false above.
        if (!script_[i].request.empty() && requests_[i] != script_[i].request)
            return false;
    }
    return true;
}

void ScriptedServer::run() {
    // Keeps accepting after the script so that a stray connection is counted.
    while (!stop_.load()) {
        if (!waitReadable(listener_.get(), Clock::now() + kSlice * 5, stop_))
            continue;
        brindle::UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
        if (!connection.isValid())
            continue;
        // Connections past the end of the script are accepted and closed at once, and they count
        // only in accepted_.
        const size_t index = static_cast<size_t>(accepted_.fetch_add(1));
        if (index < script_.size())
            serve(connection.get(), script_[index]);
        // Closed before it counts as finished, so that a waiter sees every
        // descriptor of the exchange gone.
        connection.reset();
        if (index < script_.size())
            ++finished_;
    }
}

bool ScriptedServer::sendBounded(int connection, const char *data, size_t size) {
    const auto deadline = Clock::now() + kWaitCap;
    // A poll timeout just retries; the loop gives up on stop, at the kWaitCap deadline, or when
    // send fails, and partial sends move data forward.
    while (size > 0 && !stop_.load() && Clock::now() < deadline) {
        pollfd entry{connection, POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(kSlice.count())) <= 0)
            continue;
        // MSG_NOSIGNAL makes a closed peer an error result instead of a SIGPIPE that would end the
        // test process.
        const ssize_t sent = ::send(connection, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return size == 0;
}

void ScriptedServer::serve(int connection, const Exchange &exchange) {
    // The request is read up to its line end (also when any request will
    // do), or as many bytes as expected when the expected text has no line
    // end, so extra bytes show up as a mismatch.
    std::string request;
    const auto readDeadline = Clock::now() + kWaitCap;
    // "HELO\r\n" or an empty expectation reads up to a CRLF; "ABC" reads until at least 3 bytes
    // have come.
    const bool lineRequest =
        exchange.request.empty() ||
        (exchange.request.size() >= 2 &&
         exchange.request.compare(exchange.request.size() - 2, 2, "\r\n") == 0);
    while (request.size() < kRequestCap && waitReadable(connection, readDeadline, stop_)) {
        char buffer[512];
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<size_t>(got));
        const bool lineDone =
            request.size() >= 2 && request.compare(request.size() - 2, 2, "\r\n") == 0;
        if (lineRequest ? lineDone : request.size() >= exchange.request.size())
            break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }

    const std::string &reply = exchange.reply;
    switch (exchange.delivery) {
        case Delivery::Whole:
        case Delivery::CloseEarly:
            if (exchange.pause.count() > 0)
                std::this_thread::sleep_for(exchange.pause);
            sendBounded(connection, reply.data(), reply.size());
            break;
        case Delivery::Split: {
            // A chunk size of 0 is treated as 1. A 10-byte reply with chunk size 4 goes out as 4,
            // 4 and 2 bytes, with the pause before each.
            const size_t chunk = std::max<size_t>(exchange.chunkSize, 1);
            for (size_t at = 0; at < reply.size() && !stop_.load(); at += chunk) {
                if (exchange.pause.count() > 0)
                    std::this_thread::sleep_for(exchange.pause);
                if (!sendBounded(connection, reply.data() + at, std::min(chunk, reply.size() - at)))
                    break;
            }
            break;
        }
        case Delivery::Silent:
            break;
        case Delivery::Endless: {
            // Repeats the reply, or "x" when it is empty, until stop, the kWaitCap deadline, or a
            // failed send such as the client closing.
            const std::string pattern = reply.empty() ? std::string("x") : reply;
            const auto deadline = Clock::now() + kWaitCap;
            while (!stop_.load() && Clock::now() < deadline &&
                   sendBounded(connection, pattern.data(), pattern.size())) {
            }
            break;
        }
    }
    // CloseEarly returns at once, so run closes the connection without waiting for the client.
    if (exchange.delivery == Delivery::CloseEarly)
        return;

    // Wait for the client to close first, so no reply byte is lost to a reset.
    const auto closeDeadline = Clock::now() + kWaitCap;
    // Reads and discards until end of file, a read error, stop or the deadline.
    while (waitReadable(connection, closeDeadline, stop_)) {
        char buffer[512];
        if (::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
            break;
    }
}

}  // namespace support
