#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/privilege.h"

namespace brindle::test {

// A test that runs on one veth pair whose far end lives in a namespace of
// its own; more pairs come from addPair. Skips (or fails under CI) without
// root or when the pair cannot be built.
class VethTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRINDLE_REQUIRE_ROOT();
        addPair(pair_);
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
};

}  // namespace brindle::test
