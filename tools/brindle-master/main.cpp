// brindle-master: the master server Brindle clients talk to.

#include <csignal>
#include <cstdio>

#include "event_log.h"
#include "master_server.h"
#include "server_options.h"
#include "stop_signals.h"

using namespace brindle::server;

int main(int argc, char **argv) {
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
    EventLog log(stderr);
    // A peer that goes away shows as a failed send, not as the end of the
    // server.
    std::signal(SIGPIPE, SIG_IGN);
    brindle::cli::StopSignals stop;
    if (!stop.isActive()) {
        log.write("cannot start: no signal descriptor");
        return kExitFailure;
    }
    MasterServer server(parsed.options, log);
    if (!server.start())
        return kExitFailure;
    return server.run(stop.descriptor());
}
