#include "end_to_end_test.h"

#include <cctype>
#include <filesystem>
#include <thread>

#include "support/privilege.h"

namespace brindle::test {

namespace {

constexpr std::chrono::milliseconds kPollStep{20};

}  // namespace

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds cap) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

void EndToEndTest::SetUp() {
    BRINDLE_REQUIRE_ROOT();
    ASSERT_TRUE(scratch_.isValid());
    std::string error;
    network_ = SiteNetwork::create({"a", "b", "c"}, error);
    if (!network_) {
        BRINDLE_SKIP_OR_FAIL("cannot build the test network: " + error);
    }
    master_ = startProgram(network_->internetNamespace(),
                           {kMasterProgram, "--bind", kInternetAddress, "--state-file",
                            scratch_.file("master.state")});
    ASSERT_TRUE(master_);
    ASSERT_TRUE(
        waitUntil([&] { return masterLog().find("ready on") != std::string::npos; }, kStartCap))
        << masterLog();
}

std::string EndToEndTest::nickname(const Site &site) {
    std::string name = "site" + site.name;
    name[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[4])));
    return name;
}

std::unique_ptr<ChildProcess> EndToEndTest::startProgram(const std::string &namespaceName,
                                                         std::vector<std::string> argv,
                                                         const std::string &workingDirectory) {
    const std::string label =
        std::filesystem::path(argv.at(0)).filename().string() + "-" + std::to_string(started_++);
    ChildOptions options;
    options.argv = std::move(argv);
    options.networkNamespace = namespaceName;
    options.workingDirectory = workingDirectory;
    options.outputFile = scratch_.file(label + ".out");
    options.errorFile = scratch_.file(label + ".err");
    std::string error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(options, error);
    EXPECT_TRUE(child) << error;
    return child;
}

std::unique_ptr<ChildProcess> EndToEndTest::startRelay(const Site &site,
                                                       std::vector<std::string> args) {
    const std::string directory = scratch_.file("site-" + site.name);
    std::filesystem::create_directories(directory);
    std::vector<std::string> argv = {kRelayProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--master", kInternetAddress, "--verbose", "--nick", nickname(site)});
    return startProgram(site.siteNamespace, argv, directory);
}

std::optional<RowsBlock> EndToEndTest::waitForRows(
    ChildProcess &relay, const std::function<bool(const RowsBlock &)> &accept,
    std::chrono::milliseconds cap, size_t from) {
    std::optional<RowsBlock> found;
    waitUntil(
        [&] {
            for (const RowsBlock &block : rowsBlocks(relay.output(), from)) {
                if (accept(block)) {
                    found = block;
                    return true;
                }
            }
            return false;
        },
        cap);
    return found;
}

}  // namespace brindle::test
