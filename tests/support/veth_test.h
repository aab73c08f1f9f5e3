#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/privilege.h"
#include "support/raw_link.h"

namespace brindle::test {

// A test that runs on one veth pair whose far end lives in a namespace of
// its own, where `console_` plays the LAN's console; more pairs come from
// addPair. Skips (or fails under CI) without root or when the pair cannot
// be built.
class VethTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRINDLE_REQUIRE_ROOT();
        addPairWithConsole(pair_, console_);
    }

    // Builds another pair into `pair`; on failure ends the test the way
    // SetUp would. Callers check IsSkipped() and HasFatalFailure() after.
    void addPair(std::unique_ptr<VethNamespace> &pair) {
        std::string error;
        pair = VethNamespace::create(error);
        if (!pair) {
            BRINDLE_SKIP_OR_FAIL("cannot create a veth pair in a namespace: " + error);
        }
    }

    // addPair, then a console on the pair's far end; callers check the same.
    void addPairWithConsole(std::unique_ptr<VethNamespace> &pair,
                            std::unique_ptr<RawLink> &console) {
        addPair(pair);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string error;
        console = RawLink::open(pair->namespaceName(), pair->namespaceDevice(), error);
        ASSERT_TRUE(console) << error;
    }

    std::unique_ptr<VethNamespace> pair_;
    std::unique_ptr<RawLink> console_;
};

}  // namespace brindle::test
