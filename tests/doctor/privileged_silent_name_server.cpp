// The master server's name against a name server that swallows queries:
// the doctor gives up after its own time-out, measured on its clock, and
// says so, instead of waiting as long as the resolver would.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/poll_runner.h"
#include "doctor/check_line.h"
#include "doctor/master_checks.h"
#include "support/fake_clock.h"
#include "support/netns.h"
#include "support/privilege.h"
#include "support/silent_resolver.h"

namespace brindle::doctor {
namespace {

using namespace std::chrono_literals;

TEST(SilentNameServer, TheMasterServerNameFailsAfterTheDoctorsTimeOut) {
    BRINDLE_REQUIRE_ROOT();
    test::SilentResolverNamespace netns;
    ASSERT_TRUE(netns.ready()) << netns.error();
    // Started from a thread inside the namespace, so the library's helper
    // threads ask the silent name server there.
    ASSERT_TRUE(test::runInNamespace(netns.name(), [] {
        test::FakeClock clock;
        MasterChecks checks;
        checks.start({test::kUnansweredName, 5555, 5555}, std::nullopt, clock.now());
        net::runOnce(checks, 200ms, clock);
        EXPECT_FALSE(checks.finished());
        EXPECT_EQ(checks.deadline(), clock.now() + kNameTimeout);

        clock.advance(kNameTimeout);
        net::runOnce(checks, 0ms, clock);
        ASSERT_TRUE(checks.finished());
        EXPECT_FALSE(checks.resolved());
        const std::vector<CheckLine> lines = checks.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].verdict, Verdict::Fail);
        EXPECT_EQ(lines[0].found,
                  std::string(test::kUnansweredName) + " does not resolve (no answer within 4 s)");
    }));
    EXPECT_FALSE(netns.resolver().drain(std::chrono::milliseconds(100)).empty());
}

}  // namespace
}  // namespace brindle::doctor
