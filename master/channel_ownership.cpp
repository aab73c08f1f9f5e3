/*
 * Makes channel ownership codes from libsodium's random bytes and drives the ownership check as a
 * chain of master server requests. ChannelLease only forwards the loop's reports to its Requests
 * member. Requests begins with a verify of the stored code, and each answer in answered() either
 * asks again (verify the pending code, or lease under codeForLease) or sets result and finishes.
 * The blocking entry points run such a lease to its end on a given clock.
 */
#include "master/channel_ownership.h"

#include <sodium.h>

#include <QByteArray>

#include "common/net/poll_runner.h"
#include "master/master_client.h"
#include "settings/settings.h"

namespace brindle {

QString makeChannelCode() {
    // 20 bytes become 40 hexadecimal characters through toHex below; for example, the bytes 0x0a
    // 0xff give "0aff".
    constexpr size_t kCodeBytes = 20;
    // sodium_init only fails when the random source cannot be opened; the
    // code is then refused rather than made from anything weaker.
    if (sodium_init() < 0)
        qFatal("no cryptographic random source");
    QByteArray bytes(kCodeBytes, '\0');
    randombytes_buf(bytes.data(), kCodeBytes);
    // toHex gives only 0-9 and a-f, so reading the bytes as Latin-1 loses nothing.
    return QString::fromLatin1(bytes.toHex());
}

QString codeForLease(const settings::File &file) {
    const QString pending = settings::pendingCode(file);
    // Reusing the pending code keeps a lease that the master may already have granted under it
    // claimable by the VerifyPending step.
    if (!pending.isEmpty())
        return pending;
    const QString fresh = makeChannelCode();
    // The code is stored as pending before it is returned, and so before the lease request goes
    // out. An answer lost on the way still leaves the code on file.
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

void ChannelLease::start(net::SteadyTime now) {
    requests_.start(now);
}

void ChannelLease::Requests::start(net::SteadyTime now) {
    // The chain always begins by verifying the code stored as the owner's; its answer picks the
    // next step in answered().
    askFor(Step::Verify, settings::code(owner_.file_), now);
}

void ChannelLease::Requests::askFor(Step step, const QString &code, net::SteadyTime now) {
    step_ = step;
    // The channel is read anew for each request, so a lease that follows a verify names the
    // channel as it is at that moment.
    const QByteArray channel = owner_.channelNow_();
    const QByteArray codeText = code.toLatin1();
    ask(owner_.master_,
        step == Step::Lease
            ? leaseQuery(channel.constData(), codeText.constData(), owner_.timeout_)
            : verifyQuery(channel.constData(), codeText.constData(), owner_.timeout_),
        now);
}

void ChannelLease::Requests::answered(net::SteadyTime now) {
    const settings::File &file = owner_.file_;
    // Only the verify steps can see NoSuchChannel. For the lease step, the not-found line counts
    // as Ok.
    const MasterResult answer = ownershipAnswer(step_ != Step::Lease);
    switch (step_) {
        case Step::Verify: {
            const QString pending = settings::pendingCode(file);
            // Taken with a pending code on file means the stored code was refused, so the pending
            // one is tried before the chain gives up.
            if (answer == MasterResult::Taken && !pending.isEmpty()) {
                // A lease whose answer never came may have made us the owner.
                askFor(Step::VerifyPending, pending, now);
                return;
            }
            // The master no longer knows the channel, so it is leased again. leaseCode_ keeps the
            // code so that the lease step can store it on success.
            if (answer == MasterResult::NoSuchChannel) {
                leaseCode_ = codeForLease(file);
                askFor(Step::Lease, leaseCode_, now);
                return;
            }
            result = answer;
            break;
        }
        case Step::VerifyPending:
            // Only an Ok answer makes the pending code the stored one; any other answer changes no
            // setting here.
            if (answer == MasterResult::Ok)
                settings::storeCode(settings::pendingCode(file), file);
            // Between the two checks the channel may have expired: then it
            // is simply not ours.
            result = answer == MasterResult::NoSuchChannel ? MasterResult::Taken : answer;
            break;
        case Step::Lease:
            // Ok stores the code that was leased. Taken drops the pending code. NoExchange and
            // ReplyTooLong leave it pending for the next codeForLease.
            if (answer == MasterResult::Ok)
                settings::storeCode(leaseCode_, file);
            else if (answer == MasterResult::Taken)
                settings::clearPendingCode(file);
            result = answer;
            break;
    }
    // Every branch that does not ask again reaches here and ends the task.
    finish();
}

std::unique_ptr<ChannelLease> channelLeaseFromSettings(std::chrono::milliseconds timeout,
                                                       const settings::File &file) {
    // The lambda holds its own copy of file, so the channel is read from the settings at each
    // request rather than once here.
    return std::make_unique<ChannelLease>(
        masterEndpointFromSettings(file), file,
        [file] { return settings::channel(file).toLatin1(); }, timeout);
}

namespace {

MasterResult runLease(ChannelLease &lease, const Clock &clock) {
    lease.start(clock.now());
    // Returns once the lease has run to its end on clock, so the result() read next is final.
    net::runToEnd(lease, clock);
    return lease.result();
}

}  // namespace

MasterResult ensureChannelLease(std::chrono::milliseconds timeout, const settings::File &file,
                                const Clock &clock) {
    return runLease(*channelLeaseFromSettings(timeout, file), clock);
}

MasterResult ensureChannelLeaseAt(const MasterEndpoint &master, const QByteArray &channel,
                                  std::chrono::milliseconds timeout, const settings::File &file,
                                  const Clock &clock) {
    // The channel is captured by value, so every request in the chain names the same channel.
    ChannelLease lease(
        master, file, [channel] { return channel; }, timeout);
    return runLease(lease, clock);
}

}  // namespace brindle
