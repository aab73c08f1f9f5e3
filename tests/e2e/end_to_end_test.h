#pragma once

// The fixture of the end-to-end tests: three sites on a test internet with
// brindle-master on it, and helpers that start brindle-relay and the
// console simulator inside the sites' namespaces. Needs root; without it the
// tests skip, or fail when CI is "true".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_rows.h"
#include "site_network.h"
#include "support/child_process.h"
#include "support/scratch_directory.h"

namespace brindle::test {

constexpr char kRelayProgram[] = BRINDLE_RELAY_PROGRAM;
constexpr char kMasterProgram[] = BRINDLE_MASTER_PROGRAM;
constexpr char kLinksimProgram[] = BRINDLE_LINKSIM_PROGRAM;

constexpr uint16_t kHostPort = 5000;
constexpr std::chrono::milliseconds kStartCap{5000};
// Nicknames go out every fifth second, so rows that show them need longer.
constexpr std::chrono::milliseconds kNicknameCap{8000};

// Polls condition every few milliseconds until it holds or cap has passed.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds cap);

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override;

    const Site &site(const std::string &name) const { return network_->site(name); }
    // "siteA" for site "a": the nickname each site's relay uses.
    static std::string nickname(const Site &site);

    // brindle-relay at the site, in the site's own working directory (its
    // settings.ini), with the test's master server, --verbose and the
    // site's nickname added to args.
    std::unique_ptr<ChildProcess> startRelay(const Site &site, std::vector<std::string> args);
    // Any program inside a namespace, its output in the test's directory.
    std::unique_ptr<ChildProcess> startProgram(const std::string &namespaceName,
                                               std::vector<std::string> argv,
                                               const std::string &workingDirectory = "");

    // The first rows printed after offset from for which accept holds, within
    // cap; nothing when none came.
    std::optional<RowsBlock> waitForRows(ChildProcess &relay,
                                         const std::function<bool(const RowsBlock &)> &accept,
                                         std::chrono::milliseconds cap, size_t from = 0);

    // The master server's log so far.
    std::string masterLog() const { return master_ ? master_->errors() : std::string(); }

    ScratchDirectory scratch_;
    std::unique_ptr<SiteNetwork> network_;
    std::unique_ptr<ChildProcess> master_;

private:
    int started_ = 0;
};

}  // namespace brindle::test
