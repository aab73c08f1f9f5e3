#pragma once

// The public channels with where their hosts are and how far away: the
// list from the master server, a look-up per channel, and one PING per
// host. Nothing here blocks: the owner polls the descriptors it is given
// and hands back what poll reported, from whatever event loop it runs, so a
// window stays responsive and a terminal tool needs no threads.
//
// Look-ups run a few at a time, well within the connections the master
// server allows one address. Every host is probed from one UDP socket as
// soon as its look-up answers, and all probes share one deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "common/clock.h"
#include "common/net/name_resolver.h"
#include "common/net/socket_address.h"
#include "common/unique_fd.h"
#include "master/master_exchange.h"
#include "master/master_wire.h"

namespace brindle {

// Results of a probe besides the measured milliseconds.
constexpr int kDirectoryNoAnswer = -256;
constexpr int kDirectoryProbeFailed = -255;

// The channel list's text for a probe result: "???", "Error", "N ms" or
// "<1 ms".
std::string directoryPingText(int probe);

struct DirectoryRow {
    std::string name;
    int32_t clients = 0;
    int ping = kDirectoryNoAnswer;  // milliseconds or one of the results above
};

enum class DirectoryError {
    None,
    MasterUnresolved,  // the master server's name gives no address
    NoConnection,      // the list could not be had
    ListTooLong,       // a record or the whole list was too long
};

struct DirectoryLimits {
    // Look-ups open at once: half of what the master server lets one address
    // hold by default, so a second window or tool still gets through.
    size_t concurrency = 8;
    // Each exchange with the master server, from connect to its last byte.
    std::chrono::milliseconds exchangeTimeout = kMasterTimeout;
    // How long the probes wait after the last PING went out.
    std::chrono::milliseconds probeWait{1000};
};

class ChannelDirectory {
public:
    explicit ChannelDirectory(DirectoryLimits limits = {});
    ~ChannelDirectory();
    ChannelDirectory(const ChannelDirectory &) = delete;
    ChannelDirectory &operator=(const ChannelDirectory &) = delete;

    // Asks host (a name or address) at port for the list. False, with
    // error() MasterUnresolved, when the host gives no address at once (an
    // empty name, a malformed address); a name the resolver must look up
    // can still end so later.
    bool start(const std::string &host, uint16_t port, TimePoint now);

    // The descriptors to wait on, with their events.
    std::vector<pollfd> pollSet() const;
    // When handle must run even if nothing is ready.
    std::optional<TimePoint> deadline() const;
    // Acts on what poll reported (matched by descriptor) and on deadlines
    // that passed. Does a bounded amount of work.
    void handle(const std::vector<pollfd> &ready, TimePoint now);

    bool finished() const { return finished_; }
    DirectoryError error() const { return error_; }
    // Rows finished since the last call, in no particular order.
    std::vector<DirectoryRow> takeRows();
    // Every row so far, in list order (channels without a host left out).
    std::vector<DirectoryRow> rows() const;

private:
    struct Exchange;
    struct Probe;

    void startList(TimePoint now);
    void startLookups(TimePoint now);
    void serveExchange(Exchange &exchange, TimePoint now);
    void finishList(MasterResult result);
    void probe(size_t entry, const SocketAddress &host, TimePoint now);
    void receivePongs(TimePoint now);
    void complete(size_t entry, int ping);
    void finish(DirectoryError error);
    void checkDone();

    DirectoryLimits limits_;
    net::NameResolver resolver_;
    bool resolving_ = false;
    uint16_t masterPort_ = 0;
    sockaddr_storage master_{};
    socklen_t masterLength_ = 0;
    std::vector<ChannelListEntry> entries_;
    std::vector<std::unique_ptr<Exchange>> exchanges_;
    size_t nextLookup_ = 0;
    bool listDone_ = false;
    UniqueFd udp_;
    // One probe per host address and port, shared by its channels.
    std::map<std::string, Probe> probes_;
    std::vector<std::optional<DirectoryRow>> rows_;  // by entry
    std::vector<size_t> fresh_;
    size_t pending_ = 0;  // rows waiting for their ping
    std::optional<TimePoint> probeDeadline_;
    TimePoint lastPing_{};
    bool finished_ = false;
    DirectoryError error_ = DirectoryError::None;
};

}  // namespace brindle
