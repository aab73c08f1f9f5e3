#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/net/socket_address.h"
#include "tunnel/capture_interface.h"
#include "tunnel/console_table.h"
#include "tunnel/datagram_kind.h"
#include "tunnel/datagram_outcome.h"
#include "tunnel/drop_counters.h"
#include "tunnel/injection_rule.h"
#include "tunnel/mac_address.h"
#include "tunnel/peer.h"
#include "tunnel/peer_table.h"
#include "tunnel/probe_rate_limiter.h"
#include "tunnel/protocol_limits.h"
#include "tunnel/ready_handles.h"
#include "tunnel/secure_session.h"
#include "tunnel/tunnel_result.h"
#include "tunnel/udp_socket.h"

namespace brindle {

namespace secure {
struct HostKey;
}
class SecureLayer;

enum class TunnelMode : int32_t { None = -1, Client = 0, Host = 1 };

constexpr size_t kFrameBufferSize = 65535;
constexpr int kMaxUnansweredPings = 5;
constexpr int kOverMaxMeasurementsBeforeKick = 20;

// The engine of one hosting or connecting run: one UDP socket, the peers, the
// local consoles and the capture interfaces. Single-threaded; every operation
// returns when done and never waits on the network except name and channel
// look-ups.
class Tunnel {
public:
    // clock defaults to the steady clock; it must outlive the Tunnel.
    explicit Tunnel(const Clock *clock = nullptr);
    // Stops (telling active peers "done") and closes every capture interface.
    ~Tunnel();
    Tunnel(const Tunnel &) = delete;
    Tunnel &operator=(const Tunnel &) = delete;

    // Resolves with any family; on success stores the address and sets
    // masterKnown. A failure keeps what was there.
    bool setMasterServer(const char *hostText, uint16_t port);
    // The same with an address already resolved (its port included); an
    // unset address keeps what was there.
    bool setMasterAddress(const SocketAddress &address);
    // The master address in the socket's family (IPv4-mapped for an IPv6
    // socket and an IPv4 master).
    SocketAddress masterAddress() const;

    [[nodiscard]] TunnelResult startHosting(const SocketAddress &address);
    [[nodiscard]] TunnelResult startHostingOn(const char *hostText, uint16_t port);
    [[nodiscard]] TunnelResult connectTo(const SocketAddress &address);
    [[nodiscard]] TunnelResult connectToHost(const char *hostText, uint16_t port);
    // Joins the host that the master server named for channel (as typed,
    // prefix included, lower-cased): connects to host and announces the
    // join. The look-up itself is the caller's, so that nothing here waits.
    [[nodiscard]] TunnelResult connectToChannel(const char *channel, const SocketAddress &host);

    // Socket open and either host or connected client.
    bool isActive() const;

    // No channel (null or empty) empties both; a channel over 16 or a code
    // over 42 characters leaves both unchanged.
    void setChannel(const char *channel, const char *code);
    void setMaxPing(uint32_t milliseconds) { maxPing_ = milliseconds; }
    void setBalancePing(bool on) { balancePing_ = on; }
    // Host: the most clients at once; 0 (the default) for no maximum. Hellos
    // beyond it are turned away; peers already there stay.
    void setMaxClients(uint32_t clients) { maxClients_ = clients; }
    // The UDP ports a frame from a peer may use to reach the LAN; the
    // system-link port alone unless set.
    void setInjectPorts(const PortRanges &ports) { injectionRule_.setPorts(ports); }
    const PortRanges &injectPorts() const { return injectionRule_.ports(); }

    void sendHostAnnouncement(bool hidden);
    // text may be null (no announcement, only the hello). A text too long for
    // the announcement is not sent.
    void sendJoinAnnouncement(const char *text);
    // Sends "nick" with at most the first 16 bytes of nickname to every peer.
    void sendNick(const char *nickname);

    // Index of the peer with the same family and IP address, or -1. Constant
    // time, however many peers there are.
    int findPeer(const SocketAddress &address) const;
    // Removes a peer without telling it anything; an index out of range does
    // nothing.
    void removePeer(size_t index);

    // Tells active peers "done", closes the socket and forgets the peers;
    // the mode goes back to None. Nothing when the socket is closed.
    void stop();

    // Reads up to maxDatagrams (0: all pending) and handles each. Gives the
    // number of frame datagrams injected, or -1 when the socket is closed.
    // A socket that ready says has nothing is not read.
    int receive(int maxDatagrams, const ReadyHandles &ready = {});
    // Handles one datagram as if it had just arrived from source. This is
    // what receive does per datagram; fuzzers and benchmarks call it directly.
    DatagramOutcome processDatagram(const uint8_t *data, size_t size, const SocketAddress &source);
    // Reads up to maxFrames per interface (0: all pending) and sends every
    // system-link frame to the peers. Gives the number of such frames whose
    // source is no remote console.
    // Interfaces that ready says have nothing are not read.
    int captureAndForward(int maxFrames, bool lockToActiveInterface,
                          const ReadyHandles &ready = {});

    // Host: pings every peer, removing those that missed too many.
    void pingPeers();
    // Reads the LAN's own and neighbour addresses for the injection rule
    // again. The run calls it once a second, so that no frame from a peer
    // waits for the kernel's tables; a frame that finds them stale reads
    // them itself.
    void refreshLanMachines();
    void flushDelayQueues();
    // The earliest time at which flushDelayQueues has a datagram to send;
    // none while every delay queue is empty.
    std::optional<TimePoint> nextDelayDue() const;
    uint32_t balanceTarget() const;

    bool isRemoteConsole(const MacAddress &mac) const;
    bool isLocalConsole(const MacAddress &mac) const;

    // Appends a copy, which opens the device anew; true when that copy is
    // open. The rvalue form takes the interface over as it is.
    bool addInterface(const CaptureInterface &captureInterface);
    bool addInterface(CaptureInterface &&captureInterface);

    // Secured sessions; both calls come before the start. A secured host
    // answers only secured hellos and admits only clients that prove its
    // key; a secured client also offers a secured hello and answers a
    // host's challenge from security.
    void secureHosting(const secure::HostKey &hostKey);
    void secureJoining(ClientSecurity security);
    // After PasswordNeeded: answers the waiting challenge with password.
    void providePassword(const std::string &password, bool remember);
    SecureStatus secureStatus() const;
    // At the connect time-out: a client that remembers a key for its host
    // and has seen no secured answer ends with HostNowOpen, not silence.
    void refuseDowngrade();
    // Null unless the session is secured or the client may become so.
    const SecureCounters *secureCounters() const;
    void setSecureEvents(std::function<void(SecureEvent, const SocketAddress &)> sink);

    const std::vector<Peer> &peers() const { return peers_.entries(); }
    // At most kConsoleLimit, in the order first seen.
    const std::vector<MacAddress> &localConsoles() const { return localConsoles_.entries(); }
    const std::vector<CaptureInterface> &interfaces() const { return interfaces_; }
    std::vector<CaptureInterface> &interfaces() { return interfaces_; }

    bool socketOpen() const { return socketOpen_; }
    bool isConnected() const { return connected_; }
    // AF_UNSPEC, AF_INET or AF_INET6.
    int family() const { return family_; }
    TunnelMode mode() const { return mode_; }
    uint32_t maxPing() const { return maxPing_; }
    bool balancePing() const { return balancePing_; }
    bool masterKnown() const { return masterKnown_; }
    uint32_t maxClients() const { return maxClients_; }
    // Peers welcomed that have not answered a ping yet.
    size_t unprovenPeers() const { return peers_.unprovenCount(); }
    const DropCounters &drops() const { return drops_; }
    // Frames from peers kept off the LAN by the injection rule.
    const InjectRefusals &injectRefusals() const { return refusals_; }
    const char *channel() const { return channel_; }
    const char *code() const { return code_; }
    // The socket to poll for incoming datagrams, or -1.
    int socketDescriptor() const { return socket_.descriptor(); }
    // The bound port, or 0 without a socket.
    uint16_t localPort() const { return socket_.localAddress().port(); }

private:
    // tunnel.cpp: the socket, the peer table and the dispatch every role
    // shares.
    [[nodiscard]] TunnelResult openSocket(const SocketAddress &bindAddress);
    // Ends the session: "done" to every peer while active, then no socket
    // and no peers. The mode, the master, the channel, the settings, the
    // local consoles and the interfaces stay, as a client ended by its host
    // shows.
    void teardown();
    void sendTo(const uint8_t *data, size_t length, const SocketAddress &destination) const;
    void appendPeer(const SocketAddress &address);
    // Makes room by removing up to count of the oldest unproven peers.
    void evictUnproven(size_t count);
    DatagramOutcome dispatchDatagram(const uint8_t *data, size_t size, const SocketAddress &source);
    DatagramOutcome handleDone(size_t peer);
    DatagramOutcome handleBnat(const uint8_t *data, size_t size, const SocketAddress &source);

    // tunnel_host.cpp. index is the sender's peer index or -1.
    DatagramOutcome hostDatagram(DatagramKind kind, int index, const SocketAddress &source);
    DatagramOutcome answerProbe(const SocketAddress &source);
    DatagramOutcome admitPeer(const SocketAddress &source);
    // A client that proved the secured host's password: its place in the
    // peer table, new when the client limit leaves room; none when not.
    std::optional<size_t> admitProvenPeer(const SocketAddress &source);
    void handleAcknowledge(size_t index);
    int32_t balancingDelay(const Peer &peer) const;

    // tunnel_client.cpp.
    DatagramOutcome clientDatagram(DatagramKind kind, int index);
    void sendJoin(const char *text);
    // The host's "ping", answered at once and timed for its "cool".
    DatagramOutcome answerPing(size_t peer);

    // tunnel_lan.cpp: the capture interfaces.
    DatagramOutcome relayFromPeer(size_t index, const uint8_t *frame, size_t length);
    void forwardToPeers(const uint8_t *frame, size_t length);
    // One frame read from interface from: learnt and sent on. True when it
    // counts as a system-link frame from this side.
    bool handleCapturedFrame(size_t from, const uint8_t *frame, size_t size);
    // Lets the interfaces keep injected frames until released, so that a
    // batch of datagrams reaches each in one hand-over.
    void holdInjections(bool hold);
    void lockToInterface(size_t index);
    size_t deviceCount() const;
    // Hands a captured frame to the run's other interfaces where one side
    // is an emulator endpoint.
    void bridgeToEndpoints(size_t from, const uint8_t *frame, size_t length);
    // The kernel names of the capture devices (not endpoints) of the run.
    std::vector<std::string> captureDeviceNames() const;

    // tunnel_secure.cpp: what a secured session's layer may do to the
    // Tunnel (send, the peer table, admission, the end of the session). The
    // rest of the engine calls the layer (secure_layer.h) at its input,
    // every receive and the client's hellos.
    class LayerSession;

    SteadyClock steady_;
    // Before the peers, which it outlives.
    std::unique_ptr<SecureLayer> secure_;
    const Clock *clock_;

    UdpSocket socket_;
    bool socketOpen_ = false;
    bool connected_ = false;
    int family_ = AF_UNSPEC;
    TunnelMode mode_ = TunnelMode::None;
    SocketAddress master_;
    uint32_t maxPing_ = 0;
    bool balancePing_ = false;
    bool masterKnown_ = false;
    char channel_[kChannelMaxLength + 1] = {};
    char code_[kCodeMaxLength + 1] = {};
    uint32_t maxClients_ = 0;
    PeerTable peers_;
    ProbeRateLimiter probeAnswers_;
    ConsoleTable localConsoles_;
    DropCounters drops_;
    InjectionRule injectionRule_;
    InjectRefusals refusals_;
    std::vector<CaptureInterface> interfaces_;
    // Shared by capture and receive, which never run at the same time.
    std::unique_ptr<PacketBatch> batch_;
    // Captured frames on their way to the peers, sent once per batch read.
    SendBatch outgoing_;
};

}  // namespace brindle
