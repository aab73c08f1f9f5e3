#pragma once

// Drives RunLoop without a window: a front end that records what a run
// shows and plays a script of steps from its event processing, one attempt
// per pass, and settings held in memory.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "app/core/list_rows.h"
#include "app/core/run_loop.h"
#include "app/core/run_settings.h"
#include "app/core/run_view.h"
#include "app/core/status_texts.h"
#include "support/udp_test_socket.h"
#include "tunnel/tunnel.h"

namespace brindle::test {

// A channel check that has its answer before anything is asked.
class AnsweredLease : public LeaseTask {
public:
    explicit AnsweredLease(MasterResult result) : result_(result) {}
    void addWatches(std::vector<net::Watch> &) const override {}
    net::SteadyTime deadline() const override { return net::kNever; }
    void onReady(int, unsigned, net::SteadyTime) override {}
    void onTime(net::SteadyTime) override {}
    bool finished() const override { return true; }
    MasterResult result() const override { return result_; }

private:
    MasterResult result_;
};

class MemorySettings : public RunSettings {
public:
    QString masterHostValue = QStringLiteral("127.0.0.1");
    QString masterUdpPortValue = QStringLiteral("1");
    QString channelValue;
    QString codeValue;
    QString nicknameValue;
    QString lastNicValue;
    unsigned maxPingValue = 500;
    bool balancedPingValue = false;
    bool channelHiddenValue = false;
    // Off: a test host on this machine asks no router for anything.
    bool portMappingValue = false;
    MasterResult leaseResult = MasterResult::Ok;

    std::vector<std::string> storedLastNics;
    QString detectedNicValue;
    int leaseChecks = 0;

    QString masterHost() const override { return masterHostValue; }
    QString masterUdpPort() const override { return masterUdpPortValue; }
    QString channel() const override { return channelValue; }
    QString code() const override { return codeValue; }
    QString nickname() const override { return nicknameValue; }
    QString lastNic() const override { return lastNicValue; }
    void storeLastNic(const QString &nic) override {
        storedLastNics.push_back(nic.toStdString());
        lastNicValue = nic;
    }
    QString detectedNic() const override { return detectedNicValue; }
    void storeDetectedNic(const QString &nic) override { detectedNicValue = nic; }
    unsigned maxPing() const override { return maxPingValue; }
    bool balancedPing() const override { return balancedPingValue; }
    bool channelHidden() const override { return channelHiddenValue; }
    bool portMapping() const override { return portMappingValue; }
    std::unique_ptr<LeaseTask> startChannelLease(TimePoint) override {
        ++leaseChecks;
        return std::make_unique<AnsweredLease>(leaseResult);
    }
};

class ScriptedView : public RunView {
public:
    // Tried once per pass until it gives true; then the next step follows.
    using Step = std::function<bool()>;
    static constexpr std::chrono::seconds kScriptCap{10};

    void attach(RunLoop &loop) { loop_ = &loop; }
    // When the last step is done the view presses Stop. A script that does
    // not finish in time stops the run too and fails the test.
    void play(std::vector<Step> steps) {
        steps_ = std::move(steps);
        next_ = 0;
        deadline_ = std::chrono::steady_clock::now() + kScriptCap;
    }
    bool finished() const { return next_ == steps_.size(); }
    size_t stepReached() const { return next_; }

    std::vector<std::string> statuses;
    std::vector<std::string> localPackets;
    std::vector<std::string> addressTexts;
    std::vector<RemoteRow> remote;
    QStringList local;
    std::vector<std::string> channelsTaken;
    int listUpdates = 0;
    int listClears = 0;
    int triggerWords = 0;
    int listingFailures = 0;
    int passes = 0;

    // The labels' texts, in the window's words.
    void showStatus(const StatusEvent &event) override {
        statuses.push_back(status::text(event).toStdString());
    }
    void showRemoteTotal(PacketTotal total) override {
        statuses.push_back(status::remoteTotal(total).toStdString());
    }
    void showLocalTotal(PacketTotal total) override {
        localPackets.push_back(status::localTotal(total).toStdString());
    }
    void clearLocalTotal() override { localPackets.emplace_back(); }
    void setAddressText(const QString &text) override {
        addressTexts.push_back(text.toStdString());
    }
    void handleTriggerWord() override { ++triggerWords; }
    void showLists(const Tunnel &tunnel) override {
        ++listUpdates;
        remote = remoteRows(tunnel, loop_->connectMode());
        local = localRows(tunnel);
    }
    void clearLists() override {
        ++listClears;
        remote.clear();
        local.clear();
    }
    void showChannelTaken(const QString &channel) override {
        channelsTaken.push_back(channel.toStdString());
    }
    void handleListingFailure() override { ++listingFailures; }
    void processEvents() override {
        ++passes;
        // Before "Connecting..." the run only waits for names and the master
        // server; a script is played against the run itself.
        if (!loop_->running())
            return;
        if (finished()) {
            loop_->requestStop();
            return;
        }
        if (std::chrono::steady_clock::now() > deadline_) {
            ADD_FAILURE() << "script stuck at step " << next_;
            next_ = steps_.size();
            loop_->requestStop();
            return;
        }
        if (steps_[next_]())
            ++next_;
    }

private:
    RunLoop *loop_ = nullptr;
    std::vector<Step> steps_;
    size_t next_ = 0;
    std::chrono::steady_clock::time_point deadline_{};
};

// A UDP port that was free a moment ago, for a host to bind.
inline uint16_t freeUdpPort() {
    UdpTestSocket probe("::", 0);
    return probe.port();
}

// A script step that connects a client Tunnel of the test to a host on
// loopback and waits for its welcome. The Tunnel is created by the first try.
inline ScriptedView::Step joinStep(std::unique_ptr<Tunnel> &client, uint16_t port,
                                   const Clock &clock) {
    return [&client, port, &clock] {
        if (!client) {
            client = std::make_unique<Tunnel>(&clock);
            EXPECT_EQ(client->connectToHost("127.0.0.1", port), TunnelResult::Ok);
        }
        client->receive(0);
        return client->isActive();
    };
}

inline std::string textOf(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace brindle::test
