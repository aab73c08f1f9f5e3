// The two idle waits a run sleeps in: the plain one of the headless relay
// and the window's, inside the Qt event loop. Both end at once for data on a
// descriptor, sit out their limit otherwise, and are not cut short by a
// descriptor in error; the window's also ends for any event of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include "app/core/event_loop_wait.h"
#include "app/core/input_wait.h"
#include "common/net/socket_address.h"
#include "common/unique_fd.h"
#include "support/udp_test_socket.h"
#include "tunnel/udp_socket.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Wait = std::function<void(const std::vector<int> &, nanoseconds)>;

struct WaitCase {
    const char *name;
    bool eventLoop;
};

class IdleWaitTest : public ::testing::TestWithParam<WaitCase> {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "idle_wait_test";
        static char *argv[] = {name, nullptr};
        application_ = new QCoreApplication(argc, argv);
    }
    // What the application posted to itself on start would end the first
    // wait at once.
    void SetUp() override { QCoreApplication::processEvents(); }
    static void TearDownTestSuite() {
        delete application_;
        application_ = nullptr;
    }

    // Waits as the case says; gives how long it took.
    std::chrono::steady_clock::duration timedWait(const std::vector<int> &descriptors,
                                                  nanoseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        if (GetParam().eventLoop)
            eventLoopWait_.wait(descriptors, limit);
        else
            waitForInput(descriptors, limit);
        return std::chrono::steady_clock::now() - start;
    }
    WaitResult resultOfWait(const std::vector<int> &descriptors, nanoseconds limit) {
        return GetParam().eventLoop ? eventLoopWait_.wait(descriptors, limit)
                                    : inputWait_.wait(descriptors, limit);
    }

    static QCoreApplication *application_;
    EventLoopWait eventLoopWait_;
    InputWait inputWait_;
};

QCoreApplication *IdleWaitTest::application_ = nullptr;

// A loopback socket of the engine's own kind, to wait on.
struct Receiver {
    Receiver() : socket(UdpSocket::create(AF_INET)) {
        (void)socket.bind(SocketAddress::fromNumeric("127.0.0.1", 0));
    }
    int descriptor() const { return socket.descriptor(); }
    uint16_t port() const { return socket.localAddress().port(); }
    UdpSocket socket;
};

// A connected UDP socket whose peer port is closed: the refusal leaves an
// error on it and nothing to read.
struct RefusedSocket {
    RefusedSocket() {
        uint16_t closedPort = 0;
        {
            UdpTestSocket gone("127.0.0.1");
            closedPort = gone.port();
        }
        owned = brindle::UniqueFd(socket(AF_INET, SOCK_DGRAM, 0));
        descriptor = owned.get();
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(closedPort);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(descriptor, reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0)
            return;
        (void)send(descriptor, "x", 1, 0);
    }
    bool inError() const {
        pollfd entry{descriptor, POLLIN, 0};
        return poll(&entry, 1, 1000) == 1 && (entry.revents & POLLERR) && !(entry.revents & POLLIN);
    }
    brindle::UniqueFd owned;
    int descriptor = -1;
};

TEST_P(IdleWaitTest, DatagramArrivingMidWaitEndsItAtOnce) {
    Receiver receiver;
    std::thread sender([&] {
        std::this_thread::sleep_for(milliseconds(100));
        UdpTestSocket peer("127.0.0.1");
        (void)peer.sendTo(std::string("data"), "127.0.0.1", receiver.port());
    });
    const auto took = timedWait({-1, receiver.descriptor()}, seconds(5));
    sender.join();
    EXPECT_LT(took, seconds(1));
}

TEST_P(IdleWaitTest, NothingToReadSitsOutTheLimit) {
    Receiver quiet;
    const auto took = timedWait({quiet.descriptor()}, milliseconds(150));
    EXPECT_GE(took, milliseconds(149));
    EXPECT_LT(took, seconds(5));
    // Nothing and no time at all: back at once.
    EXPECT_LT(timedWait({}, nanoseconds::zero()), seconds(1));
    EXPECT_LT(timedWait({quiet.descriptor()}, -milliseconds(5)), seconds(1));
}

TEST_P(IdleWaitTest, DescriptorInErrorDoesNotEndTheWait) {
    RefusedSocket refused;
    ASSERT_TRUE(refused.inError());
    const auto took = timedWait({refused.descriptor}, milliseconds(150));
    EXPECT_GE(took, milliseconds(149));
    EXPECT_LT(took, seconds(5));
}

// The pass after a wait reads only what the wait found readable, so a wait
// must name every descriptor with data and none without.
TEST_P(IdleWaitTest, WaitNamesTheDescriptorsWithDataAndNoOthers) {
    Receiver quiet, busy, alsoQuiet;
    RefusedSocket refused;
    ASSERT_TRUE(refused.inError());
    UdpTestSocket peer("127.0.0.1");
    ASSERT_TRUE(peer.sendTo(std::string("data"), "127.0.0.1", busy.port()));
    ASSERT_TRUE(waitReadable(busy.descriptor()));
    const std::vector<int> descriptors = {quiet.descriptor(), -1, busy.descriptor(),
                                          refused.descriptor, alsoQuiet.descriptor()};
    const WaitResult result = resultOfWait(descriptors, seconds(5));
    ASSERT_TRUE(result.isKnown());
    for (size_t place = 0; place < descriptors.size(); ++place)
        EXPECT_EQ(result.mayBeReadable(place), place == 2) << "place " << place;
}

INSTANTIATE_TEST_SUITE_P(Waits, IdleWaitTest,
                         ::testing::Values(WaitCase{"Poll", false}, WaitCase{"EventLoop", true}),
                         [](const auto &info) { return std::string(info.param.name); });

class EventLoopWaitTest : public IdleWaitTest {};

TEST_P(EventLoopWaitTest, WindowEventEndsTheWaitAndIsHandled) {
    Receiver quiet;
    bool handled = false;
    QTimer::singleShot(100, [&] { handled = true; });
    const auto took = timedWait({quiet.descriptor()}, seconds(5));
    EXPECT_TRUE(handled);
    EXPECT_LT(took, seconds(1));
}

TEST_P(EventLoopWaitTest, OutsideTheWaitDataWakesNothing) {
    // Watched descriptors must not keep the event processing between waits
    // busy: a datagram that is not read counts only while a wait lasts.
    Receiver receiver;
    UdpTestSocket peer("127.0.0.1");
    ASSERT_TRUE(peer.sendTo(std::string("data"), "127.0.0.1", receiver.port()));
    ASSERT_TRUE(waitReadable(receiver.descriptor()));
    EXPECT_LT(timedWait({receiver.descriptor()}, seconds(5)), seconds(1));
    bool timerFired = false;
    QTimer::singleShot(150, [&] { timerFired = true; });
    const auto start = std::chrono::steady_clock::now();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_TRUE(timerFired) << "woken by the unread datagram instead";
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(149));
    // Forgotten descriptors are not watched by the next wait either.
    eventLoopWait_.forget();
    EXPECT_GE(timedWait({}, milliseconds(100)), milliseconds(99));
}

INSTANTIATE_TEST_SUITE_P(Window, EventLoopWaitTest, ::testing::Values(WaitCase{"EventLoop", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindle::test
