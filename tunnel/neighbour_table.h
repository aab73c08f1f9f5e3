#pragma once

/* The kernel's neighbour table (ARP and IPv6 neighbours) read over netlink,
 * in C so that the capture helper and the engine share one copy. Linux only.
 * Reading needs no privilege. */

#include <errno.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tunnel/capture_rules.h"

/* More than the kernel keeps per family by default (1024). */
#define BRINDLE_MAX_NEIGHBOURS 4096u

/* Whether ifindex is one of the count in ifindexes. */
static inline int brindle_neighbour_wanted(int ifindex, const int *ifindexes, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i) {
        if (ifindexes[i] == ifindex)
            return 1;
    }
    return 0;
}

/* Adds the hardware addresses of one netlink reply to keys (capacity
 * entries, *count used): 1 at the end of the dump, 0 when more follow, -1
 * on an error reply. */
static inline int brindle_neighbour_parse(const unsigned char *reply, size_t length,
                                          const int *ifindexes, size_t ifindexCount, uint64_t *keys,
                                          size_t capacity, size_t *count) {
    const struct nlmsghdr *header = (const struct nlmsghdr *)(const void *)reply;
    size_t left = length;
    while (NLMSG_OK(header, left)) {
        const struct ndmsg *neighbour;
        const struct rtattr *attribute;
        size_t attributes;
        if (header->nlmsg_type == NLMSG_DONE)
            return 1;
        if (header->nlmsg_type == NLMSG_ERROR)
            return -1;
        if (header->nlmsg_type == RTM_NEWNEIGH &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(struct ndmsg))) {
            neighbour = (const struct ndmsg *)NLMSG_DATA(header);
            attribute = (const struct rtattr *)(const void *)((const unsigned char *)neighbour +
                                                              NLMSG_ALIGN(sizeof *neighbour));
            attributes = header->nlmsg_len - NLMSG_LENGTH(sizeof *neighbour);
            if (brindle_neighbour_wanted(neighbour->ndm_ifindex, ifindexes, ifindexCount)) {
                while (RTA_OK(attribute, attributes)) {
                    if (attribute->rta_type == NDA_LLADDR && RTA_PAYLOAD(attribute) == 6 &&
                        *count < capacity)
                        keys[(*count)++] =
                            brindle_mac_key((const unsigned char *)RTA_DATA(attribute));
                    attribute = RTA_NEXT(attribute, attributes);
                }
            }
        }
        header = NLMSG_NEXT(header, left);
    }
    return 0;
}

/* The hardware addresses the kernel lists as neighbours on these devices,
 * both families, sorted ascending into keys. The count, or -1 when the table
 * could not be read. Waits at most a second for the kernel. */
static inline long brindle_read_neighbours(const int *ifindexes, size_t ifindexCount,
                                           uint64_t *keys, size_t capacity) {
    struct {
        struct nlmsghdr header;
        struct ndmsg body;
    } request;
    struct sockaddr_nl kernel;
    struct timeval limit = {1, 0};
    unsigned char reply[32768];
    size_t count = 0;
    int done = 0;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ndm_family = AF_UNSPEC;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0) {
        close(fd);
        return -1;
    }
    while (!done) {
        const ssize_t got = recv(fd, reply, sizeof reply, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            close(fd);
            return -1;
        }
        done = brindle_neighbour_parse(reply, (size_t)got, ifindexes, ifindexCount, keys, capacity,
                                       &count);
        if (done < 0) {
            close(fd);
            return -1;
        }
    }
    close(fd);
    brindle_mac_sort(keys, count);
    return (long)count;
}
