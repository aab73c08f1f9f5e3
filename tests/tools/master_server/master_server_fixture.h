#pragma once

// A running brindle-master and a working directory whose settings.ini points
// the project's client functions at it. Everything goes away with the
// fixture, the process included.

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include "master_server_process.h"
#include "settings/settings.h"
#include "support/temp_working_dir.h"
#include "tcp_test_connection.h"

namespace brindle::test {

// What the client functions get per awaited byte here; the server answers
// at once, so this only bounds a failing test.
constexpr std::chrono::milliseconds kClientTimeout{3000};
constexpr std::chrono::milliseconds kEventuallyCap{5000};

// Polls condition until it holds or cap runs out: UDP announcements are
// handled after they leave, so a test waits for their effect.
inline bool eventually(const std::function<bool()> &condition,
                       std::chrono::milliseconds cap = kEventuallyCap) {
    const auto end = std::chrono::steady_clock::now() + cap;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class MasterServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(directory_.entered()); }

    // Whatever the test did, the server must still stop cleanly, and a
    // sanitizer build must have found nothing in it.
    void TearDown() override {
        if (!server_)
            return;
        if (server_->isRunning()) {
            EXPECT_EQ(server_->stop(SIGTERM), std::optional<int>(0));
        }
        const std::string log = server_->log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }

    // Starts (or restarts) the server and points settings.ini at it.
    void startServer(std::vector<std::string> arguments = {}, const char *clientHost = "127.0.0.1",
                     unsigned openFiles = 0) {
        server_.reset();
        server_ = std::make_unique<MasterServerProcess>(directory_.path().toStdString(),
                                                        std::move(arguments), openFiles);
        ASSERT_TRUE(server_->isReady()) << server_->log();
        pointClientAt(clientHost);
    }

    void pointClientAt(const char *host) {
        QSettings file(settings::kFileName, QSettings::IniFormat);
        file.setValue(settings::kMasterHost, QString::fromLatin1(host));
        file.setValue(settings::kMasterTcpPort, QString::number(server_->tcpPort()));
        file.setValue(settings::kMasterUdpPort, QString::number(server_->udpPort()));
    }

    MasterServerProcess &server() { return *server_; }
    std::string directory() const { return directory_.path().toStdString(); }

private:
    support::TempWorkingDir directory_;
    std::unique_ptr<MasterServerProcess> server_;
};

}  // namespace brindle::test
