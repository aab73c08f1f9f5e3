/*
 * Starts Winsock 2.2 and releases it; a failed start returns false.
 */
#include "app/platform/socket_startup.h"

#include <winsock2.h>

namespace brindle {

bool startSocketLibrary() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void releaseSocketLibrary() {
    WSACleanup();
}

}  // namespace brindle
