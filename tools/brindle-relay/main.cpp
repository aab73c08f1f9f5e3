// brindle-relay: the tunnel without a window, for a box next to the consoles.

#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "relay_commands.h"

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    // Status lines are read by people and scripts as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return brindle::relay::runRelay(std::vector<std::string>(argv + 1, argv + argc), stdout,
                                    stderr);
}
