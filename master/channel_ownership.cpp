#include "master/channel_ownership.h"

#include <sodium.h>

#include <QByteArray>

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

namespace {

// Verifies with the stored code; when the master server no longer knows the
// channel, leases it with a fresh code and stores that code. channelNow gives
// the channel at each of the two requests.
template <typename ChannelReader>
MasterResult confirmOrLease(const MasterEndpoint &master, const settings::File &file,
                            ChannelReader channelNow, std::chrono::milliseconds timeout) {
    const QByteArray code = settings::code(file).toLatin1();
    const MasterResult verified =
        verifyChannelAt(master, channelNow().constData(), code.constData(), timeout);
    if (verified != MasterResult::NoSuchChannel)
        return verified;

    const QString freshCode = makeChannelCode();
    const MasterResult leased =
        leaseChannelAt(master, channelNow().constData(), freshCode.toLatin1().constData(), timeout);
    if (leased == MasterResult::Ok)
        settings::storeCode(freshCode, file);
    return leased;
}

}  // namespace

MasterResult ensureChannelLease(std::chrono::milliseconds timeout, const settings::File &file) {
    return confirmOrLease(
        masterEndpointFromSettings(file), file,
        [&file] { return settings::channel(file).toLatin1(); }, timeout);
}

MasterResult ensureChannelLeaseAt(const MasterEndpoint &master, const QByteArray &channel,
                                  std::chrono::milliseconds timeout, const settings::File &file) {
    return confirmOrLease(
        master, file, [&channel] { return channel; }, timeout);
}

}  // namespace brindle
