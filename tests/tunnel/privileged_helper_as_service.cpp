// The capture helper as a service runs it: started by an unprivileged user
// that holds the two capture capabilities as ambient ones, so that the
// helper's own start raises nothing. That user must neither get its frames
// onto the wire past the injection rule nor reach into the helper: its
// memory and its descriptors stay closed to the user that started it.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/attack_frames.h"
#include "support/netns.h"
#include "support/test_frames.h"
#include "support/udp_test_socket.h"
#include "support/veth_test.h"
#include "tunnel/capture_helper_session.h"
#include "tunnel/helper_process.h"

namespace brindle {
namespace {

constexpr std::chrono::milliseconds kWaitLimit{5000};
constexpr std::chrono::milliseconds kQuiet{200};

// A copy of the helper where any user may run it: the build tree may sit
// where other users cannot enter.
class StagedHelper {
public:
    StagedHelper() {
        char pattern[] = "/tmp/brindle-helper-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        directory_ = pattern;
        const std::string built = findCaptureHelper();
        std::error_code error;
        if (built.empty() ||
            !std::filesystem::copy_file(built, directory_ + "/brindle-capture", error))
            return;
        chmod(directory_.c_str(), 0755);
        chmod((directory_ + "/brindle-capture").c_str(), 0755);
        path_ = directory_ + "/brindle-capture";
    }
    ~StagedHelper() {
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }
    const std::string &path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};

struct ServiceUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

ServiceUser nobody() {
    const passwd *entry = getpwnam("nobody");
    return entry == nullptr ? ServiceUser{} : ServiceUser{entry->pw_uid, entry->pw_gid};
}

// Reads the helper's report up to "ready": true when every device opened.
bool helperReady(HelperProcess &helper) {
    std::string message;
    while (helper.receive(kWaitLimit, message, nullptr)) {
        if (message == "ready")
            return true;
        if (message.rfind("open\t", 0) != 0)
            return false;
    }
    return false;
}

class HelperAsService : public test::VethTest {
protected:
    void SetUp() override {
        VethTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        user_ = nobody();
        if (user_.uid == 0)
            BRINDLE_SKIP_OR_FAIL("needs the user nobody");
        ASSERT_FALSE(staged_.path().empty()) << "cannot stage the capture helper";
    }

    StagedHelper staged_;
    ServiceUser user_;
};

// The unit's way, with setpriv: the helper is the child of this test and
// runs as nobody with the capabilities ambient.
class AttackThroughHelper : public HelperAsService, public ::testing::WithParamInterface<size_t> {
protected:
    void SetUp() override {
        HelperAsService::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string error;
        ASSERT_TRUE(test::addRouterNeighbour(pair_->hostDevice(), error)) << error;
        const std::string caps = "-all,+net_raw,+net_admin";
        helper_ = HelperProcess::start(
            "/usr/bin/setpriv",
            {"--reuid=" + std::to_string(user_.uid), "--regid=" + std::to_string(user_.gid),
             "--clear-groups", "--inh-caps=" + caps, "--ambient-caps=" + caps,
             "--bounding-set=" + caps, "--no-new-privs", staged_.path(), pair_->hostDevice()},
            error);
        ASSERT_TRUE(helper_) << error;
        ASSERT_TRUE(helperReady(*helper_));
        std::string reply;
        ASSERT_TRUE(helper_->send("reader\t" + pair_->hostDevice()));
        ASSERT_TRUE(helper_->receive(kWaitLimit, reply, &reader_));
        ASSERT_GE(reader_, 0) << reply;
    }
    void TearDown() override {
        if (reader_ >= 0)
            close(reader_);
        helper_.reset();
    }

    bool inject(const std::vector<uint8_t> &frame) const {
        return send(reader_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
    }

    std::unique_ptr<HelperProcess> helper_;
    int reader_ = -1;
};

TEST_P(AttackThroughHelper, NeverReachesTheWire) {
    const test::AttackFrame attack = test::attackFrames(test::deviceAddressOf(pair_->hostDevice()),
                                                        test::kAttackRouter)[GetParam()];
    test::FrameSpec fence;
    fence.size = 77;
    ASSERT_TRUE(inject(attack.frame));
    ASSERT_TRUE(inject(test::makeFrame(fence)));
    EXPECT_EQ(console_->receive(kWaitLimit), test::makeFrame(fence));
    EXPECT_FALSE(console_->receive(kQuiet));
}

INSTANTIATE_TEST_SUITE_P(Attacks, AttackThroughHelper,
                         ::testing::Range<size_t>(0, test::attackNames().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return test::attackNames()[info.param];
                         });

// Unicast goes to a console the helper has seen on its device, nowhere else.
TEST_F(AttackThroughHelper, UnicastGoesOnlyToAConsoleCapturedOnTheDevice) {
    test::FrameSpec local;
    local.source = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x0A};
    ASSERT_TRUE(console_->send(test::makeFrame(local)));
    std::vector<uint8_t> captured(2048);
    ASSERT_TRUE(test::waitReadable(reader_, kWaitLimit));
    ASSERT_GT(recv(reader_, captured.data(), captured.size(), 0), 0);

    test::FrameSpec reply;
    reply.source = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x0C};
    reply.destination = local.source;
    ASSERT_TRUE(inject(test::makeFrame(reply)));
    EXPECT_EQ(console_->receive(kWaitLimit), test::makeFrame(reply));
}

// A helper file another user owns could be anything that user likes: it is
// not run, even by root.
TEST_F(HelperAsService, AHelperOwnedByAnotherUserIsNotRun) {
    ASSERT_EQ(chown(staged_.path().c_str(), user_.uid, user_.gid), 0);
    std::string failure;
    EXPECT_FALSE(HelperProcess::start(staged_.path(), {pair_->hostDevice()}, failure));
    EXPECT_NE(failure.find("owned by neither root nor the user"), std::string::npos) << failure;
}

// What one attempt on the helper's insides gave, from the attacker's side.
struct Reach {
    int memory = 0;       // errno of opening /proc/PID/mem for writing, 0 when it opened
    int vmRead = 0;       // errno of process_vm_readv, 0 when it read
    int descriptors = 0;  // descriptors taken with pidfd_getfd
};

// In a child of this test: become the service user with the capabilities
// ambient (as the relay runs under its unit), start the helper from there,
// and try to reach into it as its parent may. The result goes to the pipe.
void attackAsServiceUser(const ServiceUser &user, const std::string &helperPath,
                         const std::string &device, int resultFd) {
    Reach reach;
    const auto finish = [&](int status) {
        (void)!write(resultFd, &reach, sizeof reach);
        _exit(status);
    };
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0)
        finish(2);
    cap_t caps = cap_from_text("cap_net_raw,cap_net_admin=eip");
    if (caps == nullptr || cap_set_proc(caps) != 0 ||
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0) != 0 ||
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0)
        finish(3);
    cap_free(caps);
    std::string failure;
    std::unique_ptr<HelperProcess> helper = HelperProcess::start(helperPath, {device}, failure);
    if (!helper || !helperReady(*helper))
        finish(4);
    const pid_t pid = helper->pid();

    const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR);
    reach.memory = memory >= 0 ? 0 : errno;
    if (memory >= 0)
        close(memory);
    char byte = 0;
    iovec local{&byte, 1};
    // Any address: a refusal comes before the address is looked at.
    iovec remote{reinterpret_cast<void *>(&reach), 1};
    reach.vmRead = process_vm_readv(pid, &local, 1, &remote, 1, 0) >= 0 ? 0 : errno;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (int fd = 0; pidfd >= 0 && fd < 32; ++fd) {
        const int taken = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (taken >= 0) {
            ++reach.descriptors;
            close(taken);
        }
    }
    finish(0);
}

TEST_F(HelperAsService, ItsStarterCanNeitherReadItsMemoryNorTakeItsDescriptors) {
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(result[0]);
        attackAsServiceUser(user_, staged_.path(), pair_->hostDevice(), result[1]);
        _exit(1);
    }
    close(result[1]);
    Reach reach;
    const ssize_t got = read(result[0], &reach, sizeof reach);
    close(result[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the attacker could not set itself up";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof reach));
    EXPECT_EQ(reach.memory, EACCES) << "the helper's memory opened for writing";
    EXPECT_EQ(reach.vmRead, EPERM) << "process_vm_readv read the helper";
    EXPECT_EQ(reach.descriptors, 0) << "descriptors taken from the helper";
}

}  // namespace
}  // namespace brindle
