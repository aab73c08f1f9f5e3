// brindle-master: the master server Brindle clients talk to.

#include <cstdio>

#include "common/unique_fd.h"
#include "event_log.h"
#include "master_server.h"
#include "server_options.h"
#include "stop_signals.h"

using brindle::UniqueFd;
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
