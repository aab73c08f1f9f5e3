/*
 * Serves the two commands that ask the master server. channels drives a ChannelDirectory through a
 * poll loop until it reports finished, then prints one tab-separated row per channel. public-ip
 * fetches the address the master server reports. Both take the endpoint from the settings file
 * with the command-line overrides applied, and report every failure on err under one prefix.
 */
#include "relay_commands.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include <poll.h>

#include <QByteArray>
#include <QString>

#include "app/core/outside_text.h"
#include "master/channel_directory.h"
#include "master/master_client.h"
#include "master/master_wire.h"

namespace brindle::relay {

namespace {

constexpr size_t kPublicIpSize = 256;

void masterError(std::FILE *err, const char *text) {
    std::fprintf(err, "Error contacting master server: %s\n", text);
}

}  // namespace

int listChannelsCommand(const RelayOptions &options, const settings::File &file, std::FILE *out,
                        std::FILE *err) {
    const RelaySettings settings(overridesFrom(options), file);
    const MasterEndpoint master = settings.masterEndpoint();
    // Text that is not a port gives 0 here.
    const uint16_t tcpPort = QString::fromLatin1(master.tcpPort).toUShort(nullptr, 10);
    const Clock &clock = steadyClock();
    ChannelDirectory directory;
    if (!directory.start(master.host.toStdString(), tcpPort, clock.now())) {
        masterError(err, "Master server IP or hostname may be invalid.");
        return kExitFailure;
    }
    while (!directory.finished()) {
        std::vector<pollfd> set = directory.pollSet();
        const auto now = clock.now();
        // With no pending deadline, poll blocks until a socket is ready (-1).
        int wait = -1;
        if (const auto deadline = directory.deadline()) {
            // Rounded up, so a deadline 0.4 ms away waits 1 ms rather than 0 and a busy loop; a
            // deadline already past gives 0, so poll returns at once.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            wait = left < 0 ? 0 : static_cast<int>(left);
        }
        // EINTR only loops again; any other poll failure leaves the loop, and whatever error the
        // directory holds then decides the outcome below.
        if (::poll(set.data(), set.size(), wait) < 0 && errno != EINTR)
            break;
        // Called after a timeout too, so the directory can act on its deadline.
        directory.handle(set, clock.now());
    }
    switch (directory.error()) {
        case DirectoryError::None:
            break;
        case DirectoryError::ListTooLong:
            masterError(err, "That's about all I know.");
            return kExitFailure;
        case DirectoryError::MasterUnresolved:
            // A name the resolver had to look up ends here, as one that
            // could not be looked up at all ends at the start.
            masterError(err, "Master server IP or hostname may be invalid.");
            return kExitFailure;
        case DirectoryError::NoConnection:
            masterError(err, "A connection couldn't be made.");
            return kExitFailure;
    }
    // In the master server's order; a channel whose host cannot be found has
    // no row, as in the window.
    for (const DirectoryRow &row : directory.rows())
        std::fprintf(out, "%s\t%d\t%s\n",
                     printableLatin1(row.name.c_str()).toLocal8Bit().constData(),
                     static_cast<int>(row.clients), directoryPingText(row.ping).c_str());
    std::fflush(out);
    return kExitOk;
}

int publicIpCommand(const RelayOptions &options, const settings::File &file, std::FILE *out,
                    std::FILE *err) {
    const RelaySettings settings(overridesFrom(options), file);
    char address[kPublicIpSize] = {};
    // Passing one byte less than the zero-filled buffer keeps its last byte zero, so the address
    // text is always terminated.
    if (getPublicIpAt(settings.masterEndpoint(), address, sizeof address - 1) != MasterResult::Ok) {
        masterError(err, "it could not tell the public address.");
        return kExitFailure;
    }
    std::fprintf(out, "%s\n", printableLatin1(address).toLocal8Bit().constData());
    return kExitOk;
}

}  // namespace brindle::relay
