#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace brindle::test {

// CI runs as root and must run every test; elsewhere a test that cannot get
// what it needs skips instead of failing.
inline bool runningInCi() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Why this process cannot create network namespaces and veth pairs, or empty.
inline std::string missingPrivilege() {
    if (geteuid() != 0) {
        return "needs root to create network namespaces and veth pairs";
    }
    return {};
}

}  // namespace brindle::test

// Ends the current test (or SetUp): a failure under CI, a skip elsewhere.
#define BRINDLE_SKIP_OR_FAIL(reason)                      \
    do {                                                  \
        if (::brindle::test::runningInCi()) {             \
            FAIL() << (reason) << " (CI=true: required)"; \
        } else {                                          \
            GTEST_SKIP() << (reason);                     \
        }                                                 \
    } while (0)

// Skips (or under CI fails) the current test unless it runs as root.
#define BRINDLE_REQUIRE_ROOT()                                                  \
    do {                                                                        \
        const std::string brindleMissing = ::brindle::test::missingPrivilege(); \
        if (!brindleMissing.empty()) {                                          \
            BRINDLE_SKIP_OR_FAIL(brindleMissing);                               \
        }                                                                       \
    } while (0)
