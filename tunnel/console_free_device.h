#pragma once

/* Network devices that frame like Ethernet but can never have a console
 * behind them, in C so that the capture helper and the engine share one
 * copy. An ifb device only mirrors another device's traffic for shaping, and
 * a dummy device drops whatever it is given; neither leads to a wire or to
 * another machine. Bridges, veth and tap devices do: containers and
 * emulators sit behind them. Linux only. */

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* 1 for the kernel driver names of such devices. */
static inline int brindleDriverLeadsNowhere(const char *driver) {
    return strcmp(driver, "ifb") == 0 || strcmp(driver, "dummy") == 0;
}

/* 1 when the named device's driver is one of those; 0 otherwise, also when
 * the device cannot be asked (the kernel answers any user). */
static inline int brindleDeviceLeadsNowhere(const char *name) {
    struct ifreq request;
    struct ethtool_drvinfo info;
    int descriptor;
    int asked;
    if (strlen(name) >= sizeof request.ifr_name)
        return 0;
    memset(&request, 0, sizeof request);
    memset(&info, 0, sizeof info);
    strcpy(request.ifr_name, name);
    info.cmd = ETHTOOL_GDRVINFO;
    request.ifr_data = (char *)&info;
    descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return 0;
    asked = ioctl(descriptor, SIOCETHTOOL, &request);
    close(descriptor);
    info.driver[sizeof info.driver - 1] = '\0';
    return asked == 0 && brindleDriverLeadsNowhere(info.driver);
}
