/* brindle-capture: the one Brindle program that may hold the capture
 * capabilities. Its parent starts it with the devices to open and talks to it
 * over an inherited SOCK_SEQPACKET socket on descriptor 3. It opens only
 * Ethernet devices, filters them down to system-link frames, and then drops
 * every capability before it reads a single frame or message, so that even a
 * user who runs it by hand can neither sniff other traffic nor inject other
 * frames.
 *
 * Messages on descriptor 3 (text, tab-separated, one per message):
 *   to the parent, once at start: "open\tNAME\tMTU" or "fail\tNAME\tREASON"
 *     for each device, then "ready".
 *   from the parent: "reader\tNAME" gives "reader\tNAME" carrying a new
 *     reader socket (SCM_RIGHTS) or "error\tNAME\tREASON"; "close\tNAME"
 *     closes the device with its readers and gives "closed\tNAME";
 *     "ports\tLIST" sets the UDP ports injected frames may use (3074 until
 *     told otherwise) and gives "ports\tLIST" or "error\t?\tREASON".
 * A reader socket carries one captured frame per message to the parent, and
 * one frame to inject per message from it; several messages go in one system
 * call (sendmmsg, recvmmsg) when several frames are ready, and every frame is
 * judged on its own. End of file on descriptor 3 (the parent is gone) ends
 * the program.
 *
 * A frame is injected only when it keeps the injection rule of
 * tunnel/capture_rules.h: shaped like a console's system-link frame, from no
 * machine of the LAN (the device itself, its neighbours), and when unicast,
 * to a console this helper has captured on the device.
 *
 * Started with --watch first, it only looks for consoles: devices stay out
 * of promiscuous mode (console discovery is broadcast), the ring is small,
 * and nothing is ever injected. */

#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/securebits.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tunnel/capture_rules.h"
#include "tunnel/console_free_device.h"
#include "tunnel/neighbour_table.h"

enum {
    kControlFd = 3,
    kMaxDevices = 64,
    kMaxReaders = 8,
    kMaxMessage = 512,
    kSnapshotLength = 65536,
    kReadTimeoutMs = 1,
    /* Frames handled per device before the other descriptors get a turn. */
    kDispatchBatch = 64,
    /* Frames taken from a reader, or handed to one, in one system call. */
    kMessageBatch = 16,
    /* Consoles remembered per device, as many as the relay keeps. */
    kMaxConsoles = 64,
};

/* The capture library's ring per device: a burst, or a parent busy for a few
 * milliseconds, must not lose frames (about 250 slots of 64 KiB when receive
 * offloads are on). */
static const int kBufferBytes = 16 << 20;
/* Frames queued towards each reader; the ring holds the rest. */
static const int kReaderBufferBytes = 4 << 20;
/* More small frames than a reader's socket buffer holds. */
static const int kDrainLimit = 65536;

/* System-link IPv4 frames, in the kernel. The kernel may show the filter a
 * VLAN-tagged frame with its tag taken out; the exact test runs again on the
 * bytes as delivered, which keep the tag. */
static const char kFilter[] = "ether[12:2] = 0x0800 and (ether[26:4] = 1 or ether[30:4] = 1)";

static const char kEveryEthernet[] = "--every-ethernet";
static const char kWatch[] = "--watch";

/* What a watch needs: the first discovery frame of a console. */
static const int kWatchBufferBytes = 1 << 20;
static int watchOnly;

struct device {
    char name[IF_NAMESIZE];
    pcap_t *pcap; /* null when the device failed or was closed */
    int fd;
    int mtu;
    char failure[PCAP_ERRBUF_SIZE];
    int readers[kMaxReaders];
    int readerCount;
    /* Frames captured in this round, packed one after the other, for the
     * readers; a reader whose queue was full takes the rest later from
     * taken[slot] on, and reading the device waits until all have. */
    unsigned char *batch;
    size_t batchUsed;
    size_t frameStart[kMessageBatch];
    size_t frameLength[kMessageBatch];
    int frameCount;
    int taken[kMaxReaders];
    unsigned pendingReaders; /* bit per reader slot */
    int ifindex;
    /* Sources of the system-link frames captured here, ascending. */
    uint64_t consoles[kMaxConsoles];
    size_t consoleCount;
};

/* A round's captured frames: room for a full batch of ordinary frames, and
 * always for one more of the largest. */
static const size_t kBatchBytes = kMessageBatch * 2048 + kSnapshotLength;

static struct device devices[kMaxDevices];
static int deviceCount;
/* Frames from a reader, one per slot; a slot's last byte tells a frame that
 * did not fit. Private to this process: each frame is checked here, after it
 * has been copied out of the socket. */
static unsigned char injectSlots[kMessageBatch][kSnapshotLength + 1];

/* What injected frames are checked against. The LAN's machines are the open
 * devices' own addresses and their neighbours, read again at most once a
 * second; a table that cannot be read refuses everything until it can. */
static struct brindle_port_ranges injectPorts;
static uint64_t lanMachines[BRINDLE_MAX_NEIGHBOURS + kMaxDevices];
static size_t lanMachineCount;
static int lanMachinesReadable;
static struct timespec lanMachinesRead;
static int lanMachinesEverRead;

static void fail(const char *text) {
    fprintf(stderr, "brindle-capture: %s\n", text);
    exit(1);
}

static int isSocketPair(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    struct sockaddr_storage address;
    socklen_t addressLength = sizeof address;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
        return 0;
    if (getsockname(fd, (struct sockaddr *)&address, &addressLength) != 0)
        return 0;
    return address.ss_family == AF_UNIX;
}

static int validName(const char *name) {
    size_t length = strlen(name);
    return length > 0 && length < IF_NAMESIZE && strchr(name, '/') == NULL &&
           strchr(name, '\t') == NULL && strchr(name, '\n') == NULL && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

/* The kernel's view of the device: hardware type and MTU, and its hardware
 * address when address is not null. */
static int deviceFacts(const char *name, int *hardwareType, int *mtu, uint64_t *address) {
    struct ifreq request;
    int ok = 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    memset(&request, 0, sizeof request);
    memcpy(request.ifr_name, name, strlen(name) + 1);
    if (ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        *hardwareType = request.ifr_hwaddr.sa_family;
        if (address != NULL)
            *address = brindle_mac_key((const unsigned char *)request.ifr_hwaddr.sa_data);
        if (ioctl(fd, SIOCGIFMTU, &request) == 0) {
            *mtu = request.ifr_mtu;
            ok = 1;
        }
    }
    close(fd);
    return ok;
}

/* The device's reason for failing, as "NAME: what". */
static void setFailure(struct device *device, const char *what) {
    char name[IF_NAMESIZE];
    memcpy(name, device->name, sizeof name);
    snprintf(device->failure, sizeof device->failure, "%.15s: %s", name, what);
}

static void openDevice(struct device *device) {
    int hardwareType = -1;
    struct bpf_program program;
    pcap_t *pcap;

    if (!deviceFacts(device->name, &hardwareType, &device->mtu, NULL)) {
        setFailure(device, "no such network device");
        return;
    }
    if (hardwareType != ARPHRD_ETHER) {
        setFailure(device, "not an Ethernet device");
        return;
    }
    pcap = pcap_create(device->name, device->failure);
    if (pcap == NULL)
        return;
    /* Immediate mode: with only a read time-out, Linux hands frames over in
     * blocks and every frame waits for its block. */
    if (pcap_set_snaplen(pcap, kSnapshotLength) != 0 ||
        pcap_set_promisc(pcap, watchOnly ? 0 : 1) != 0 ||
        pcap_set_timeout(pcap, kReadTimeoutMs) != 0 ||
        pcap_set_buffer_size(pcap, watchOnly ? kWatchBufferBytes : kBufferBytes) != 0 ||
        pcap_set_immediate_mode(pcap, 1) != 0 || pcap_activate(pcap) < 0) {
        snprintf(device->failure, sizeof device->failure, "%s", pcap_geterr(pcap));
        pcap_close(pcap);
        return;
    }
    if (pcap_datalink(pcap) != DLT_EN10MB) {
        setFailure(device, "not an Ethernet device");
        pcap_close(pcap);
        return;
    }
    if (pcap_compile(pcap, &program, kFilter, 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(pcap, &program) != 0) {
        snprintf(device->failure, sizeof device->failure, "%s", pcap_geterr(pcap));
        pcap_close(pcap);
        return;
    }
    pcap_freecode(&program);
    device->fd = pcap_get_selectable_fd(pcap);
    device->batch = malloc(kBatchBytes);
    if (device->fd < 0 || device->batch == NULL ||
        pcap_setnonblock(pcap, 1, device->failure) != 0) {
        setFailure(device, "cannot poll the device");
        pcap_close(pcap);
        return;
    }
    device->ifindex = (int)if_nametoindex(device->name);
    device->pcap = pcap;
}

static void addDevice(const char *name) {
    struct device *device;
    if (deviceCount == kMaxDevices)
        fail("too many devices");
    device = &devices[deviceCount++];
    memset(device, 0, sizeof *device);
    device->fd = -1;
    if (!validName(name)) {
        snprintf(device->failure, sizeof device->failure, "not a device name");
        snprintf(device->name, sizeof device->name, "?");
        return;
    }
    memcpy(device->name, name, strlen(name) + 1);
    openDevice(device);
}

/* Automatic detection: every Ethernet device the kernel has that can lead to
 * a console. Devices that are not Ethernet, or lead nowhere (ifb, dummy),
 * are not even reported. */
static void addEveryEthernetDevice(void) {
    DIR *directory = opendir("/sys/class/net");
    struct dirent *entry;
    if (directory == NULL)
        return;
    while ((entry = readdir(directory)) != NULL) {
        int hardwareType = -1;
        int mtu = 0;
        if (!validName(entry->d_name) || !deviceFacts(entry->d_name, &hardwareType, &mtu, NULL) ||
            hardwareType != ARPHRD_ETHER || brindleDeviceLeadsNowhere(entry->d_name))
            continue;
        if (deviceCount == kMaxDevices)
            break;
        addDevice(entry->d_name);
    }
    closedir(directory);
}

/* Effective, permitted, inheritable, ambient; the bounding set when this
 * process may still change it. Locked securebits keep a root parent from
 * getting any of them back through this process. */
static void dropCapabilities(void) {
    cap_t empty;
    cap_t now;
    cap_value_t capability;
    const cap_value_t last = (cap_value_t)cap_max_bits();
    int held = 0;

    for (capability = 0; capability < last; ++capability)
        (void)cap_drop_bound(capability);
    (void)prctl(PR_SET_SECUREBITS,
                SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                    SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                    SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
                0, 0, 0);
    if (cap_reset_ambient() != 0)
        fail("cannot clear the ambient capabilities");
    empty = cap_init();
    if (empty == NULL || cap_set_proc(empty) != 0)
        fail("cannot drop the capabilities");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail("cannot forbid new privileges");

    now = cap_get_proc();
    if (now == NULL || cap_compare(now, empty) != 0)
        fail("capabilities still held");
    for (capability = 0; capability < last; ++capability)
        held |= cap_get_ambient(capability) == 1;
    if (held)
        fail("ambient capabilities still held");
    cap_free(now);
    cap_free(empty);
}

static void sendText(const char *text) {
    /* The parent reads every reply; a full socket means it is gone. */
    if (send(kControlFd, text, strlen(text), MSG_NOSIGNAL) < 0)
        exit(0);
}

static void report(void) {
    char line[kMaxMessage];
    int i;
    for (i = 0; i < deviceCount; ++i) {
        const struct device *device = &devices[i];
        if (device->pcap != NULL)
            snprintf(line, sizeof line, "open\t%.15s\t%d", device->name, device->mtu);
        else
            snprintf(line, sizeof line, "fail\t%.15s\t%.255s", device->name, device->failure);
        /* A reason must stay on one field. */
        for (char *c = line; *c != '\0'; ++c) {
            if (*c == '\n')
                *c = ' ';
        }
        sendText(line);
    }
    sendText("ready");
}

static struct device *findOpenDevice(const char *name) {
    int i;
    for (i = 0; i < deviceCount; ++i) {
        if (devices[i].pcap != NULL && strcmp(devices[i].name, name) == 0)
            return &devices[i];
    }
    return NULL;
}

static void removeReader(struct device *device, int slot) {
    const int last = device->readerCount - 1;
    close(device->readers[slot]);
    device->readers[slot] = device->readers[last];
    device->taken[slot] = device->taken[last];
    if (device->pendingReaders & (1u << last))
        device->pendingReaders |= 1u << slot;
    else
        device->pendingReaders &= ~(1u << slot);
    device->pendingReaders &= ~(1u << last);
    device->readerCount = last;
}

static void closeDevice(struct device *device) {
    while (device->readerCount > 0)
        removeReader(device, device->readerCount - 1);
    pcap_close(device->pcap);
    device->pcap = NULL;
    device->fd = -1;
    device->pendingReaders = 0;
    device->frameCount = 0;
    device->batchUsed = 0;
}

static void giveReader(const char *name) {
    struct device *device = findOpenDevice(name);
    char reply[kMaxMessage];
    int pair[2];
    struct msghdr message;
    struct iovec part;
    union {
        struct cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    struct cmsghdr *header;

    if (device == NULL) {
        snprintf(reply, sizeof reply, "error\t%.15s\tnot open in the capture helper", name);
        sendText(reply);
        return;
    }
    if (device->readerCount == kMaxReaders) {
        snprintf(reply, sizeof reply, "error\t%.15s\ttoo many readers", name);
        sendText(reply);
        return;
    }
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        snprintf(reply, sizeof reply, "error\t%.15s\tcannot make a reader: %.200s", name,
                 strerror(errno));
        sendText(reply);
        return;
    }
    (void)setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &kReaderBufferBytes,
                     sizeof kReaderBufferBytes);
    (void)setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &kReaderBufferBytes,
                     sizeof kReaderBufferBytes);
    (void)fcntl(pair[0], F_SETFL, O_NONBLOCK);

    snprintf(reply, sizeof reply, "reader\t%.15s", name);
    part.iov_base = reply;
    part.iov_len = strlen(reply);
    memset(&message, 0, sizeof message);
    memset(&control, 0, sizeof control);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.space;
    message.msg_controllen = sizeof control.space;
    header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &pair[1], sizeof(int));
    if (sendmsg(kControlFd, &message, MSG_NOSIGNAL) < 0)
        exit(0);
    close(pair[1]);
    /* A new reader gets only what arrives after it. */
    device->taken[device->readerCount] = device->frameCount;
    device->readers[device->readerCount++] = pair[0];
}

static void leave(void);
static void injectQueued(struct device *device);

static void handleCommand(void) {
    char text[kMaxMessage];
    ssize_t got = recv(kControlFd, text, sizeof text - 1, MSG_DONTWAIT | MSG_TRUNC);
    if (got == 0)
        leave(); /* the parent is done */
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        leave();
    }
    if ((size_t)got >= sizeof text) {
        sendText("error\t?\tcommand too long");
        return;
    }
    text[got] = '\0';
    if ((strncmp(text, "reader\t", 7) == 0 && !validName(text + 7)) ||
        (strncmp(text, "close\t", 6) == 0 && !validName(text + 6))) {
        sendText("error\t?\tnot a device name");
    } else if (strncmp(text, "reader\t", 7) == 0) {
        giveReader(text + 7);
    } else if (strncmp(text, "ports\t", 6) == 0) {
        struct brindle_port_ranges ports;
        char reply[kMaxMessage];
        if (got - 6 > (ssize_t)BRINDLE_PORTS_TEXT_MAX || !brindle_parse_ports(text + 6, &ports)) {
            sendText("error\t?\tnot a port list");
            return;
        }
        injectPorts = ports;
        snprintf(reply, sizeof reply, "ports\t%.200s", text + 6);
        sendText(reply);
    } else if (strncmp(text, "close\t", 6) == 0) {
        struct device *device = findOpenDevice(text + 6);
        char reply[kMaxMessage];
        if (device != NULL) {
            injectQueued(device);
            closeDevice(device);
        }
        snprintf(reply, sizeof reply, "closed\t%.15s", text + 6);
        sendText(reply);
    } else {
        sendText("error\t?\tunknown command");
    }
}

/* Hands the round's frames to every reader that has not taken them all,
 * several per system call. A reader whose queue is full keeps its place and
 * is served when it polls writable; reading the device waits for it. */
static void deliver(struct device *device) {
    struct mmsghdr messages[kMessageBatch];
    struct iovec parts[kMessageBatch];
    unsigned waiting = 0;
    unsigned dead = 0;
    int slot;
    int i;
    memset(messages, 0, sizeof messages);
    for (i = 0; i < device->frameCount; ++i) {
        parts[i].iov_base = device->batch + device->frameStart[i];
        parts[i].iov_len = device->frameLength[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (slot = 0; slot < device->readerCount; ++slot) {
        while (device->taken[slot] < device->frameCount) {
            const int first = device->taken[slot];
            const int sent =
                sendmmsg(device->readers[slot], messages + first,
                         (unsigned)(device->frameCount - first), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                device->taken[slot] += sent;
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                waiting |= 1u << slot;
            else if (sent < 0 && errno != EINTR)
                dead |= 1u << slot;
            else
                continue;
            break;
        }
    }
    device->pendingReaders = waiting;
    /* Highest first, so that the reader moved into a freed slot is never one
     * still to be removed. */
    for (slot = device->readerCount - 1; slot >= 0; --slot) {
        if (dead & (1u << slot))
            removeReader(device, slot);
    }
    if (device->pendingReaders == 0) {
        device->frameCount = 0;
        device->batchUsed = 0;
        for (slot = 0; slot < device->readerCount; ++slot)
            device->taken[slot] = 0;
    }
}

/* Remembers the source of a captured system-link frame as a console of the
 * device until the table is full. */
static void learnConsole(struct device *device, const unsigned char *frame) {
    const uint64_t key = brindle_mac_key(frame + 6);
    size_t at = device->consoleCount;
    if (device->consoleCount == kMaxConsoles ||
        brindle_mac_listed(device->consoles, device->consoleCount, key))
        return;
    while (at > 0 && device->consoles[at - 1] > key) {
        device->consoles[at] = device->consoles[at - 1];
        --at;
    }
    device->consoles[at] = key;
    ++device->consoleCount;
}

static void onFrame(unsigned char *user, const struct pcap_pkthdr *header,
                    const unsigned char *frame) {
    struct device *device = (struct device *)user;
    if (!brindle_capture_may_deliver(frame, header->caplen))
        return;
    learnConsole(device, frame);
    memcpy(device->batch + device->batchUsed, frame, header->caplen);
    device->frameStart[device->frameCount] = device->batchUsed;
    device->frameLength[device->frameCount] = header->caplen;
    device->batchUsed += header->caplen;
    ++device->frameCount;
    /* The ring keeps the rest until the readers have taken these. */
    if (device->frameCount == kMessageBatch || kBatchBytes - device->batchUsed < kSnapshotLength)
        pcap_breakloop(device->pcap);
}

/* Every frame the device holds, a batch at a time, as long as the readers
 * keep up; a reader that falls behind makes the rest wait in the ring. */
static void readDevice(struct device *device) {
    int round;
    for (round = 0; round < kDispatchBatch; ++round) {
        const int got =
            pcap_dispatch(device->pcap, kMessageBatch, onFrame, (unsigned char *)device);
        if (got == PCAP_ERROR) {
            /* The device went away under the handle. */
            closeDevice(device);
            return;
        }
        if (device->frameCount == 0) {
            if (got == 0)
                return;
            continue; /* only frames the filter should have kept out */
        }
        deliver(device);
        if (device->pendingReaders != 0 || device->pcap == NULL)
            return;
        /* A short batch means the ring had no more. */
        if (got >= 0 && got < kMessageBatch)
            return;
    }
}

static long millisecondsSince(const struct timespec *then) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(now.tv_sec - then->tv_sec) * 1000 + (now.tv_nsec - then->tv_nsec) / 1000000;
}

static void readLanMachines(void) {
    int indexes[kMaxDevices];
    size_t count = 0;
    long read;
    int d;
    for (d = 0; d < deviceCount; ++d) {
        if (devices[d].pcap != NULL && devices[d].ifindex > 0)
            indexes[count++] = devices[d].ifindex;
    }
    clock_gettime(CLOCK_MONOTONIC, &lanMachinesRead);
    lanMachinesEverRead = 1;
    read = brindle_read_neighbours(indexes, count, lanMachines, BRINDLE_MAX_NEIGHBOURS);
    lanMachinesReadable = read >= 0;
    lanMachineCount = read >= 0 ? (size_t)read : 0;
    /* Read each time: an address can change while the device is open. */
    for (d = 0; d < deviceCount; ++d) {
        int hardwareType = -1;
        int mtu = 0;
        uint64_t address = 0;
        if (devices[d].pcap != NULL && deviceFacts(devices[d].name, &hardwareType, &mtu, &address))
            lanMachines[lanMachineCount++] = address;
    }
    brindle_mac_sort(lanMachines, lanMachineCount);
}

static int mayInject(const struct device *device, const unsigned char *frame, size_t length) {
    if (!lanMachinesEverRead || millisecondsSince(&lanMachinesRead) >= 1000)
        readLanMachines();
    return lanMachinesReadable &&
           brindle_inject_check(frame, length, device->mtu, &injectPorts, lanMachines,
                                lanMachineCount, device->consoles,
                                device->consoleCount) == BRINDLE_INJECT_OK;
}

/* Takes the messages waiting on a reader, up to a batch in one system call,
 * and injects each that the rules allow. Gives how many were taken (injected
 * or refused); fewer than a batch means none is left, or the reader is gone. */
static int injectFrom(struct device *device, int slot) {
    struct mmsghdr messages[kMessageBatch];
    struct iovec parts[kMessageBatch];
    const int reader = device->readers[slot];
    int got;
    int i;
    memset(messages, 0, sizeof messages);
    for (i = 0; i < kMessageBatch; ++i) {
        parts[i].iov_base = injectSlots[i];
        parts[i].iov_len = sizeof injectSlots[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    /* MSG_TRUNC gives each message's whole length, so one too large for its
     * slot is known and refused. */
    got = recvmmsg(reader, messages, kMessageBatch, MSG_DONTWAIT | MSG_TRUNC, NULL);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            removeReader(device, slot);
        return 0;
    }
    for (i = 0; i < got; ++i) {
        const unsigned char *frame = injectSlots[i];
        const size_t length = messages[i].msg_len;
        int other;
        /* The parent never sends an empty message: one is end of file. */
        if (length == 0) {
            removeReader(device, slot);
            return i;
        }
        if (watchOnly || length > kSnapshotLength ||
            (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || !mayInject(device, frame, length))
            continue;
        if (pcap_sendpacket(device->pcap, frame, (int)length) != 0)
            continue;
        /* Every other reader would have seen this frame on a handle of its
         * own; the handle that sent it never does. */
        for (other = device->readerCount - 1; other >= 0; --other) {
            if (other != slot)
                (void)send(device->readers[other], frame, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    return got;
}

/* A parent that sends a burst and finishes closes its sockets while frames
 * still wait in them; those were accepted by its send calls and go out before
 * the device is closed or the helper leaves. Bounded per reader, like the
 * socket buffer itself. */
static void injectQueued(struct device *device) {
    int slot;
    for (slot = device->readerCount - 1; slot >= 0; --slot) {
        int taken = 0;
        int got = kMessageBatch;
        while (got == kMessageBatch && device->pcap != NULL && slot < device->readerCount &&
               taken < kDrainLimit) {
            got = injectFrom(device, slot);
            taken += got;
        }
    }
}

static void leave(void) {
    int d;
    for (d = 0; d < deviceCount; ++d)
        injectQueued(&devices[d]);
    exit(0);
}

static void serve(void) {
    struct pollfd descriptors[1 + kMaxDevices * (1 + kMaxReaders)];
    struct device *owners[1 + kMaxDevices * (1 + kMaxReaders)];
    int slots[1 + kMaxDevices * (1 + kMaxReaders)];

    for (;;) {
        nfds_t count = 0;
        nfds_t i;
        int d;
        descriptors[count].fd = kControlFd;
        descriptors[count].events = POLLIN;
        owners[count] = NULL;
        slots[count++] = -1;
        for (d = 0; d < deviceCount; ++d) {
            struct device *device = &devices[d];
            int slot;
            if (device->pcap == NULL)
                continue;
            /* Without readers frames are read and dropped, so that a new
             * reader gets only what arrives after it. */
            if (device->pendingReaders == 0) {
                descriptors[count].fd = device->fd;
                descriptors[count].events = POLLIN;
                owners[count] = device;
                slots[count++] = -1;
            }
            for (slot = 0; slot < device->readerCount; ++slot) {
                descriptors[count].fd = device->readers[slot];
                descriptors[count].events =
                    POLLIN | ((device->pendingReaders & (1u << slot)) ? POLLOUT : 0);
                owners[count] = device;
                slots[count++] = slot;
            }
        }
        if (poll(descriptors, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll failed");
        }
        if (descriptors[0].revents != 0) {
            handleCommand();
            continue; /* the descriptor table may have changed */
        }
        for (i = 1; i < count; ++i) {
            struct device *device = owners[i];
            const short events = descriptors[i].revents;
            if (events == 0 || device->pcap == NULL)
                continue;
            if (slots[i] < 0) {
                readDevice(device);
                continue;
            }
            if (slots[i] >= device->readerCount || device->readers[slots[i]] != descriptors[i].fd)
                continue; /* removed earlier in this round */
            if (events & POLLOUT)
                deliver(device);
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                /* A burst goes out in one round rather than one poll each;
                 * a short batch means the reader has no more. */
                int taken = 0;
                int got = kMessageBatch;
                while (got == kMessageBatch && taken < kDispatchBatch && device->pcap != NULL &&
                       slots[i] < device->readerCount &&
                       device->readers[slots[i]] == descriptors[i].fd) {
                    got = injectFrom(device, slots[i]);
                    taken += got;
                }
            }
        }
    }
}

int main(int argc, char **argv) {
    int first = 1;
    int i;
    /* First of all: a process of the parent's user may neither read nor
     * write this one's memory, nor take its descriptors, even while it
     * holds the capabilities it was started with. */
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        fail("cannot seal the process");
    injectPorts = brindle_default_ports();
    if (argc > 1 && strcmp(argv[1], kWatch) == 0) {
        watchOnly = 1;
        first = 2;
    }
    if (argc <= first || !isSocketPair(kControlFd)) {
        fprintf(stderr,
                "usage: brindle-capture [%s] DEVICE... | brindle-capture %s\n"
                "Started by Brindle with its socket on descriptor 3.\n",
                kWatch, kEveryEthernet);
        return 2;
    }
    /* Nothing else of the parent's is needed here. */
    if (close_range(kControlFd + 1, ~0u, 0) != 0)
        fail("cannot close inherited descriptors");

    if (argc == first + 1 && strcmp(argv[first], kEveryEthernet) == 0) {
        addEveryEthernetDevice();
    } else {
        for (i = first; i < argc; ++i)
            addDevice(argv[i]);
    }
    dropCapabilities();
    /* Executing a file with capabilities clears the parent-death signal, so
     * it is set here; end of file on descriptor 3 covers a parent that died
     * before this line. */
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        fail("cannot follow the parent");
    report();
    serve();
    return 0;
}
