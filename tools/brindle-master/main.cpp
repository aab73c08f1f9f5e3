// brindle-master: the master server Brindle clients talk to.

#include <csignal>
#include <cstdio>

#include <sys/signalfd.h>

#include "event_log.h"
#include "master_server.h"
#include "server_options.h"
#include "unique_fd.h"

using namespace brindle::server;

namespace {

// SIGTERM and SIGINT become readable data on a descriptor the event loop
// polls, so a stop never lands in the middle of a save.
UniqueFd openStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        return {};
    return UniqueFd(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
}

}  // namespace

int main(int argc, char **argv)
{
    const ParsedOptions parsed = parseServerOptions(argc, argv);
    if (parsed.status == OptionsStatus::Help) {
        std::fputs(usageText().c_str(), stdout);
        return kExitOk;
    }
    if (parsed.status == OptionsStatus::Invalid) {
        std::fprintf(stderr, "brindle-master: %s\nTry brindle-master --help.\n",
                     parsed.error.c_str());
        return kExitUsage;
    }
    std::signal(SIGPIPE, SIG_IGN);
    EventLog log(stderr);
    const UniqueFd stop = openStopSignals();
    if (!stop.isValid()) {
        log.write("cannot start: no signal descriptor");
        return kExitFailure;
    }
    MasterServer server(parsed.options, log);
    if (!server.start())
        return kExitFailure;
    return server.run(stop.get());
}
