// What the headless relay's wait tells the pass that follows: which of the
// descriptors it watched were readable, by their place in the list, so that
// the pass reads only those. Closed handles (-1) keep their places; places
// past what the answer holds are "may be readable", never "quiet".

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/input_wait.h"
#include "common/net/socket_address.h"
#include "support/udp_test_socket.h"
#include "tunnel/udp_socket.h"

namespace brindle::test {
namespace {

using std::chrono::milliseconds;

UdpSocket boundSocket() {
    UdpSocket socket = UdpSocket::create(AF_INET);
    EXPECT_TRUE(socket.bind(SocketAddress::fromNumeric("127.0.0.1", 0)));
    return socket;
}

TEST(WaitPlaces, ReadableDescriptorsAreNamedByTheirPlaceAndClosedOnesKeepTheirs) {
    const UdpSocket quiet = boundSocket();
    const UdpSocket busy = boundSocket();
    UdpTestSocket sender("127.0.0.1");
    ASSERT_TRUE(
        sender.sendTo(std::vector<uint8_t>{1, 2, 3}, "127.0.0.1", busy.localAddress().port()));
    ASSERT_TRUE(waitReadable(busy.descriptor(), kUdpWaitCap));

    InputWait wait;
    const WaitResult result =
        wait.wait({quiet.descriptor(), -1, busy.descriptor()}, milliseconds(1000));
    ASSERT_TRUE(result.isKnown());
    EXPECT_FALSE(result.mayBeReadable(0));
    EXPECT_FALSE(result.mayBeReadable(1));
    EXPECT_TRUE(result.mayBeReadable(2));
    EXPECT_TRUE(wait.anyReadable());
}

TEST(WaitPlaces, AWaitThatTimesOutKnowsEveryDescriptorIsQuiet) {
    const UdpSocket quiet = boundSocket();
    InputWait wait;
    const WaitResult result = wait.wait({quiet.descriptor()}, milliseconds(5));
    ASSERT_TRUE(result.isKnown());
    EXPECT_FALSE(result.mayBeReadable(0));
    EXPECT_FALSE(wait.anyReadable());
}

TEST(WaitPlaces, PlacesBeyondWhatTheAnswerHoldsMayAlwaysBeReadable) {
    const WaitResult none = WaitResult::known(0);
    EXPECT_FALSE(none.mayBeReadable(WaitResult::kKnownPlaces - 1));
    EXPECT_TRUE(none.mayBeReadable(WaitResult::kKnownPlaces));
    const WaitResult unknown;
    EXPECT_FALSE(unknown.isKnown());
    EXPECT_TRUE(unknown.mayBeReadable(0));
}

}  // namespace
}  // namespace brindle::test
