#pragma once

// The channel ownership code: made once per lease from the system's random
// source, kept in the settings file next to the channel, and presented to
// the master server to prove that this installation holds the channel.

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "common/clock.h"
#include "common/net/poll_task.h"
#include "master/master_client.h"
#include "master/master_exchange.h"
#include "master/master_wire.h"
#include "settings/settings.h"

namespace brindle {

// 40 lower-case hexadecimal characters, the form every master server
// stores, made of 20 bytes from the cryptographic random source: a code
// anyone could work out (such as one made from the clock) would let them
// take over the channel.
QString makeChannelCode();

// The code for the next lease: the pending one when a lease with it went out
// unanswered (so that a lease the master server granted is claimed again
// under the same code), else a fresh one. Either way it is stored as pending,
// and flushed, before it is returned.
QString codeForLease(const settings::File &file = settings::File());

// The ownership check before hosting, as a task the run waits on.
class LeaseTask : public net::PollTask {
public:
    // Ok (ours), Taken, NoExchange or ReplyTooLong once finished.
    virtual MasterResult result() const = 0;
};

// Verifies the channel with the stored code; when the master server no
// longer knows the channel, leases it again with the code codeForLease
// gives, which becomes the stored code on success. When the stored code is
// refused and a code is pending, that one is verified too and becomes the
// code if it holds the channel. No setting but the pending code changes on
// anything but a successful lease or verify.
class ChannelLease : public LeaseTask {
public:
    // channelNow gives the channel at each request.
    ChannelLease(MasterEndpoint master, settings::File file, std::function<QByteArray()> channelNow,
                 std::chrono::milliseconds timeout = kMasterTimeout);

    void start(net::SteadyTime now);

    void addWatches(std::vector<net::Watch> &watches) const override {
        requests_.addWatches(watches);
    }
    net::SteadyTime deadline() const override { return requests_.deadline(); }
    void onReady(int fd, unsigned events, net::SteadyTime now) override {
        requests_.onReady(fd, events, now);
    }
    void onTime(net::SteadyTime now) override { requests_.onTime(now); }
    bool finished() const override { return requests_.finished(); }
    MasterResult result() const override { return requests_.result; }

private:
    class Requests : public MasterRequestSequence {
    public:
        explicit Requests(ChannelLease &owner) : owner_(owner) {}
        void start(net::SteadyTime now);
        MasterResult result = MasterResult::NoExchange;

    private:
        enum class Step { Verify, VerifyPending, Lease };
        void askFor(Step step, const QString &code, net::SteadyTime now);
        void answered(net::SteadyTime now) override;

        ChannelLease &owner_;
        Step step_ = Step::Verify;
        QString leaseCode_;
    };

    MasterEndpoint master_;
    settings::File file_;
    std::function<QByteArray()> channelNow_;
    std::chrono::milliseconds timeout_;
    Requests requests_{*this};
};

// The check for the channel and master server the settings file names.
std::unique_ptr<ChannelLease> channelLeaseFromSettings(
    std::chrono::milliseconds timeout = kMasterTimeout,
    const settings::File &file = settings::File());

// Before hosting, waiting for the answers: ChannelLease run to its end, its
// time-outs measured on clock.
[[nodiscard]] MasterResult ensureChannelLease(std::chrono::milliseconds timeout = kMasterTimeout,
                                              const settings::File &file = settings::File(),
                                              const Clock &clock = steadyClock());
// The same check for a channel the caller names, at the given master server;
// the code is still read from and stored in the settings file.
[[nodiscard]] MasterResult ensureChannelLeaseAt(const MasterEndpoint &master,
                                                const QByteArray &channel,
                                                std::chrono::milliseconds timeout = kMasterTimeout,
                                                const settings::File &file = settings::File(),
                                                const Clock &clock = steadyClock());

}  // namespace brindle
