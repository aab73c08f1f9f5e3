// Which program the engine runs as its capture helper: found only where it
// may be, and run only when the file opened is fit to run.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/helper_process.h"

namespace brindle {
namespace {

struct ModeCase {
    const char *name;
    mode_t mode;
    const char *refusal;  // part of the reason; null when it runs
};

class HelperProgramMode : public ::testing::TestWithParam<ModeCase> {};

// A copy of true(1) with the mode under test: another user who may write
// the program could make it anything.
TEST_P(HelperProgramMode, RunsOnlyAProgramNobodyElseMayWrite) {
    test::ScratchDirectory dir;
    ASSERT_TRUE(dir.isValid());
    const std::string program = dir.path() + "/helper";
    std::filesystem::copy_file("/bin/true", program);
    ASSERT_EQ(chmod(program.c_str(), GetParam().mode), 0);
    std::string failure;
    const std::unique_ptr<HelperProcess> started = HelperProcess::start(program, {}, failure);
    if (GetParam().refusal == nullptr) {
        EXPECT_TRUE(started) << failure;
    } else {
        EXPECT_FALSE(started);
        EXPECT_NE(failure.find(GetParam().refusal), std::string::npos) << failure;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, HelperProgramMode,
                         ::testing::Values(ModeCase{"OwnerOnly", 0700, nullptr},
                                           ModeCase{"Installed", 0755, nullptr},
                                           ModeCase{"GroupWritable", 0775, "writable by others"},
                                           ModeCase{"WorldWritable", 0757, "writable by others"},
                                           ModeCase{"NotExecutable", 0644, "not executable"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HelperProgram, AMissingFileOrADirectoryIsNotRun) {
    test::ScratchDirectory dir;
    std::string failure;
    EXPECT_FALSE(HelperProcess::start(dir.path() + "/absent", {}, failure));
    EXPECT_NE(failure.find("cannot open"), std::string::npos) << failure;
    EXPECT_FALSE(HelperProcess::start(dir.path(), {}, failure));
    EXPECT_NE(failure.find("not a regular file"), std::string::npos) << failure;
}

TEST(HelperProgram, InstalledProgramsLookOnlyInTheInstalledPlaces) {
    for (const char *installed : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        for (const std::string &candidate : captureHelperCandidates(installed)) {
            EXPECT_TRUE(candidate.rfind("/usr/lib/brindle/", 0) == 0 ||
                        candidate.rfind("/usr/libexec/brindle/", 0) == 0 ||
                        candidate.rfind("/usr/local/lib/brindle/", 0) == 0)
                << installed << ": " << candidate;
        }
    }
    // A program of the build tree (this test's own build) may also use its
    // own directory, first.
    const std::vector<std::string> here = captureHelperCandidates("/opt/build/tools");
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(here.front(), "/opt/build/tools/brindle-capture");
    EXPECT_EQ(here.back(), "/usr/local/lib/brindle/brindle-capture");
}

}  // namespace
}  // namespace brindle
