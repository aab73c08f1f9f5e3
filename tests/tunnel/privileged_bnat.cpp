// The host's NAT opening for a "bnat" from its master server. The clients
// to be reached sit at addresses of a namespace made for the test (a NAT
// opening never goes to a loopback address), where the host and the master
// server run too.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/privilege.h"
#include "support/tunnel_harness.h"
#include "support/udp_test_socket.h"
#include "tunnel/tunnel.h"

namespace brindle {
namespace {

using std::chrono_literals::operator""ms;
using test::bytesOf;
using test::sendToTunnel;
using test::settle;
using test::UdpTestSocket;

// These addresses go onto the namespace's loopback device in SetUp. kOtherV4 serves as a sender
// that is not the master.
constexpr char kClientV4[] = "10.77.0.6";
constexpr char kOtherV4[] = "10.77.0.7";
constexpr char kClientV6[] = "2001:db8::6";

// A host whose master server is a test socket at 127.0.0.5; the client to be
// reached sits at 10.77.0.6 (or 2001:db8::6).
class BnatRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRINDLE_REQUIRE_ROOT();
        // The pid in the namespace name keeps concurrent test processes apart. created_ records
        // each namespace made, so TearDown deletes it even after a later step fails.
        namespace_ = "brbnat" + std::to_string(getpid());
        std::string error;
        ASSERT_TRUE(test::addQuietNamespace(namespace_, created_, error)) << error;
        // IPv6 is enabled on the namespace's lo before the IPv6 address is added. nodad skips
        // duplicate address detection so the address is usable at once.
        for (const std::vector<std::string> &step :
             {std::vector<std::string>{"ip", "netns", "exec", namespace_, "sysctl", "-qw",
                                       "net.ipv6.conf.lo.disable_ipv6=0"},
              {"ip", "-n", namespace_, "addr", "add", std::string(kClientV4) + "/32", "dev", "lo"},
              {"ip", "-n", namespace_, "addr", "add", std::string(kOtherV4) + "/32", "dev", "lo"},
              {"ip", "-n", namespace_, "addr", "add", std::string(kClientV6) + "/128", "dev", "lo",
               "nodad"}})
            ASSERT_TRUE(test::runChecked(step, error)) << error;
        ASSERT_TRUE(test::runInNamespace(namespace_, [this] {
            host_ = test::startLoopbackHost();
            master_ = std::make_unique<UdpTestSocket>("127.0.0.5");
            target_ = std::make_unique<UdpTestSocket>(kClientV4);
            v6Target_ = std::make_unique<UdpTestSocket>(kClientV6);
            masterHostOtherPort_ = std::make_unique<UdpTestSocket>("127.0.0.5");
            other_ = std::make_unique<UdpTestSocket>(kOtherV4);
        }));
        ASSERT_TRUE(host_);
        ASSERT_TRUE(host_->setMasterServer("127.0.0.5", master_->port()));
    }
    // The host and sockets are released before their namespace is deleted.
    void TearDown() override {
        host_.reset();
        master_.reset();
        target_.reset();
        v6Target_.reset();
        masterHostOtherPort_.reset();
        other_.reset();
        for (const std::string &name : created_)
            test::runCommand({"ip", "netns", "delete", name});
    }

    std::string request(const UdpTestSocket &target) const {
        return "bnat" + target.host() + " " + std::to_string(target.port());
    }

    // Exactly one datagram must arrive within 30 ms, carrying "0" and sent from the host's own
    // tunnel port, the port the NAT opening is meant for.
    bool opened(const UdpTestSocket &target) const {
        const auto got = target.drain(30ms);
        return got.size() == 1 && got[0].bytes == bytesOf("0") &&
               got[0].sourcePort() == host_->localPort();
    }

    std::string namespace_;
    std::vector<std::string> created_;
    std::unique_ptr<Tunnel> host_;
    std::unique_ptr<UdpTestSocket> master_;
    std::unique_ptr<UdpTestSocket> target_;
    std::unique_ptr<UdpTestSocket> v6Target_;
    std::unique_ptr<UdpTestSocket> masterHostOtherPort_;
    std::unique_ptr<UdpTestSocket> other_;
};

TEST_F(BnatRequestTest, FromTheMasterOpensTheNatWithoutMakingAPeer) {
    ASSERT_TRUE(sendToTunnel(*master_, *host_, bytesOf(request(*target_))));
    // The master gets nothing back, and the target is reached without joining as a peer.
    EXPECT_TRUE(settle(*host_, *master_).empty());
    EXPECT_TRUE(opened(*target_));
    EXPECT_TRUE(host_->peers().empty());
}

TEST_F(BnatRequestTest, ReachesAnIpv6Client) {
    ASSERT_TRUE(sendToTunnel(*master_, *host_, bytesOf(request(*v6Target_))));
    settle(*host_, *master_);
    EXPECT_TRUE(opened(*v6Target_));
}

// A different port on the master's address and a different address are both ignored.
TEST_F(BnatRequestTest, IgnoredFromAnyOtherAddressOrPort) {
    for (const UdpTestSocket *from : {masterHostOtherPort_.get(), other_.get()}) {
        ASSERT_TRUE(sendToTunnel(*from, *host_, bytesOf(request(*target_))));
        settle(*host_, *from);
        EXPECT_FALSE(opened(*target_));
    }
}

// Ports 0 and 65536 are out of range, and the host padded with 60 'x' characters is rejected.
TEST_F(BnatRequestTest, IgnoredWhenMalformed) {
    for (const std::string &bad :
         {"bnat" + target_->host() + " 0", "bnat" + target_->host() + " 65536",
          "bnat" + target_->host() + std::string(60, 'x') + " 1"}) {
        ASSERT_TRUE(sendToTunnel(*master_, *host_, bytesOf(bad)));
        settle(*host_, *master_);
        EXPECT_FALSE(opened(*target_)) << bad;
    }
}

// Without setMasterServer, even the master's socket gets no opening, and the target receives
// nothing at all.
TEST_F(BnatRequestTest, IgnoredBeforeTheMasterIsKnown) {
    std::unique_ptr<Tunnel> unaware;
    ASSERT_TRUE(test::runInNamespace(namespace_, [&] { unaware = test::startLoopbackHost(); }));
    ASSERT_TRUE(sendToTunnel(*master_, *unaware, bytesOf(request(*target_))));
    settle(*unaware, *master_);
    EXPECT_TRUE(target_->drain(30ms).empty());
}

}  // namespace
}  // namespace brindle
