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
        addPair(pair_);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string error;
        console_ = RawLink::open(pair_->namespaceName(), pair_->namespaceDevice(), error);
        ASSERT_TRUE(console_) << error;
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

    std::unique_ptr<VethNamespace> pair_;
    std::unique_ptr<RawLink> console_;
};

}  // namespace brindle::test
