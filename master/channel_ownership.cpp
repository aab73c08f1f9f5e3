#include "master/channel_ownership.h"

#include <sodium.h>

#include <QByteArray>

#include "common/net/poll_runner.h"
#include "master/master_client.h"
#include "settings/settings.h"

namespace brindle {

QString makeChannelCode() {
    constexpr size_t kCodeBytes = 20;
    // sodium_init only fails when the random source cannot be opened; the
    // code is then refused rather than made from anything weaker.
    if (sodium_init() < 0)
        qFatal("no cryptographic random source");
    QByteArray bytes(kCodeBytes, '\0');
    randombytes_buf(bytes.data(), kCodeBytes);
    return QString::fromLatin1(bytes.toHex());
}

QString codeForLease(const settings::File &file) {
    const QString pending = settings::pendingCode(file);
    if (!pending.isEmpty())
        return pending;
    const QString fresh = makeChannelCode();
    settings::storePendingCode(fresh, file);
    return fresh;
}

ChannelLease::ChannelLease(MasterEndpoint master, settings::File file,
                           std::function<QByteArray()> channelNow,
                           std::chrono::milliseconds timeout)
    : master_(std::move(master)),
      file_(std::move(file)),
      channelNow_(std::move(channelNow)),
      timeout_(timeout) {}

void ChannelLease::start() {
    const QByteArray code = settings::code(file_).toLatin1();
    ask(Step::Verify, verifyQuery(channelNow_().constData(), code.constData(), timeout_));
}

void ChannelLease::ask(Step step, std::optional<MasterQuery> query) {
    step_ = step;
    if (!query) {
        result_ = MasterResult::NoExchange;
        step_ = Step::Done;
        return;
    }
    startExchange(exchange_, master_, std::move(*query));
    if (exchange_.finished())
        advance();
}

void ChannelLease::onReady(int fd, unsigned events, net::SteadyTime now) {
    if (finished())
        return;
    exchange_.onReady(fd, events, now);
    if (exchange_.finished())
        advance();
}

void ChannelLease::onTime(net::SteadyTime now) {
    if (finished())
        return;
    exchange_.onTime(now);
    if (exchange_.finished())
        advance();
}

void ChannelLease::advance() {
    const bool verifying = step_ == Step::Verify || step_ == Step::VerifyPending;
    const MasterResult answer = ownershipResult(exchange_, verifying);
    switch (step_) {
        case Step::Verify: {
            const QString pending = settings::pendingCode(file_);
            if (answer == MasterResult::Taken && !pending.isEmpty()) {
                // A lease whose answer never came may have made us the owner.
                ask(Step::VerifyPending, verifyQuery(channelNow_().constData(),
                                                     pending.toLatin1().constData(), timeout_));
                return;
            }
            if (answer == MasterResult::NoSuchChannel) {
                leaseCode_ = codeForLease(file_);
                ask(Step::Lease, leaseQuery(channelNow_().constData(),
                                            leaseCode_.toLatin1().constData(), timeout_));
                return;
            }
            result_ = answer;
            break;
        }
        case Step::VerifyPending:
            if (answer == MasterResult::Ok)
                settings::storeCode(settings::pendingCode(file_), file_);
            // Between the two checks the channel may have expired: then it
            // is simply not ours.
            result_ = answer == MasterResult::NoSuchChannel ? MasterResult::Taken : answer;
            break;
        case Step::Lease:
            if (answer == MasterResult::Ok)
                settings::storeCode(leaseCode_, file_);
            result_ = answer;
            break;
        case Step::Done:
            return;
    }
    step_ = Step::Done;
}

std::unique_ptr<ChannelLease> channelLeaseFromSettings(std::chrono::milliseconds timeout,
                                                       const settings::File &file) {
    return std::make_unique<ChannelLease>(
        masterEndpointFromSettings(file), file,
        [file] { return settings::channel(file).toLatin1(); }, timeout);
}

namespace {

MasterResult runLease(ChannelLease &lease) {
    lease.start();
    net::runToEnd(lease);
    return lease.result();
}

}  // namespace

MasterResult ensureChannelLease(std::chrono::milliseconds timeout, const settings::File &file) {
    return runLease(*channelLeaseFromSettings(timeout, file));
}

MasterResult ensureChannelLeaseAt(const MasterEndpoint &master, const QByteArray &channel,
                                  std::chrono::milliseconds timeout, const settings::File &file) {
    ChannelLease lease(
        master, file, [channel] { return channel; }, timeout);
    return runLease(lease);
}

}  // namespace brindle
