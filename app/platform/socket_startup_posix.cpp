#include "app/platform/socket_startup.h"

namespace brindle {

// POSIX sockets need no start-up or release.
bool startSocketLibrary() {
    return true;
}
void releaseSocketLibrary() {}

}  // namespace brindle
