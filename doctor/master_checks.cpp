/*
 * Runs the master server checks in a fixed order as one poll task: resolve the name, ask for this
 * machine's address on the TCP port, ask the same over TCP on the UDP port number, then optionally
 * have the server probe a local port. step_ decides whether resolver_ or exchange_ gets the loop's
 * watches, deadline and events, and after each event advance moves through every step that has
 * already settled. Each of the first three steps to run appends one CheckLine to lines_; the
 * probe's result goes to probe_ and probeNote_ instead. The probe is skipped when no probe port
 * was given or the TCP port did not answer.
 */
#include "doctor/master_checks.h"

#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/master_protocol.h"
#include "common/net/socket_address.h"
#include "common/printable.h"

namespace brindle::doctor {

namespace {

bool isAddressText(const std::string &text) {
    // inet_pton returns 1 only for a valid numeric address; bytes is sized for IPv6 and used only
    // as scratch.
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

constexpr char kNameRemedy[] =
    "check the master server name (ms_ip in settings.ini, --master) and this machine's name "
    "server";

// For a person: what went wrong, or the reply.
std::string describe(const MasterExchange &exchange) {
    switch (exchange.outcome()) {
        case MasterExchange::Outcome::Pending:
            return "still waiting";
        case MasterExchange::Outcome::Replied:
            return "answered " + printableBytes(exchange.line());
        // An unresolved name reads the same as a failed connection.
        case MasterExchange::Outcome::Unresolved:
        case MasterExchange::Outcome::NoConnection:
            return "no connection (" + exchange.error() + ")";
        case MasterExchange::Outcome::ClosedEarly:
            return "closed the connection without an answer";
        case MasterExchange::Outcome::TimedOut:
            // Whole seconds, truncated, as in the resolver's timeout text.
            return "no answer within " + std::to_string(exchange.timeout().count() / 1000) + " s";
        case MasterExchange::Outcome::ReplyTooLong:
            return "answered with a line longer than " + std::to_string(kReplyCapacity) + " bytes";
    }
    return {};
}

}  // namespace

void MasterChecks::start(const MasterTarget &target, std::optional<uint16_t> probePort,
                         SteadyTime now) {
    // All results of a previous run are cleared before the resolver starts, and advance runs at
    // once in case resolution is already settled.
    target_ = target;
    probePort_ = probePort;
    lines_.clear();
    resolved_ = false;
    addresses_.clear();
    tcpAnswered_ = false;
    seenAs_.clear();
    probe_ = Probe::NotAsked;
    probeNote_.clear();
    step_ = Step::Resolving;
    // The name deadline is kept here and checked in advance, not only by the resolver.
    nameDeadline_ = now + kNameTimeout;
    resolver_.start(masterServerQuery(target.host, std::to_string(target.tcpPort)));
    advance(now);
}

void MasterChecks::addWatches(std::vector<Watch> &watches) const {
    // Idle and Done offer nothing to watch.
    if (step_ == Step::Resolving)
        resolver_.addWatches(watches);
    else if (step_ != Step::Done && step_ != Step::Idle)
        exchange_.addWatches(watches);
}

SteadyTime MasterChecks::deadline() const {
    if (step_ == Step::Resolving)
        return nameDeadline_;
    if (step_ == Step::Done || step_ == Step::Idle)
        return kNever;
    return exchange_.deadline();
}

void MasterChecks::onReady(int fd, unsigned events, SteadyTime now) {
    if (step_ == Step::Resolving)
        resolver_.onReady(fd, events, now);
    else if (step_ != Step::Done && step_ != Step::Idle)
        exchange_.onReady(fd, events, now);
    // advance acts only when the current step's work has finished, so calling it after every event
    // is harmless.
    advance(now);
}

void MasterChecks::onTime(SteadyTime now) {
    if (step_ == Step::Resolving)
        resolver_.onTime(now);
    else if (step_ != Step::Done && step_ != Step::Idle)
        exchange_.onTime(now);
    advance(now);
}

void MasterChecks::ask(uint16_t port, const std::string &request, std::chrono::milliseconds timeout,
                       SteadyTime now) {
    // Every question goes to the first resolved address with only the port changed; the request
    // and the whole exchange share the one timeout.
    SocketAddress address = SocketAddress::fromStorage(addresses_.front());
    address.setPort(port);
    MasterQuery query;
    query.request = request;
    query.capacity = kReplyCapacity;
    query.timeout = timeout;
    query.wholeTimeout = timeout;
    exchange_.start(address.data(), address.length(), std::move(query), now);
}

// Moves on for as long as steps end without waiting: a refused connection
// ends at once, and so may the next one.
void MasterChecks::advance(SteadyTime now) {
    for (;;) {
        switch (step_) {
            case Step::Idle:
            case Step::Done:
                return;
            case Step::Resolving: {
                // A resolver that finished counts even if now is already past nameDeadline_.
                const bool outOfTime = !resolver_.finished() && now >= nameDeadline_;
                if (!resolver_.finished() && !outOfTime)
                    return;
                const std::string name = "master server name";
                if (outOfTime || !resolver_.resolved()) {
                    const std::string why =
                        outOfTime ? "no answer within " +
                                        std::to_string(kNameTimeout.count() / 1000) + " s"
                                  : resolver_.error();
                    lines_.push_back({Verdict::Fail, name,
                                      target_.host + " does not resolve (" + why + ")",
                                      kNameRemedy});
                    // A failed name ends every later step; probeNote_ says why the probe did not
                    // run.
                    probeNote_ = "the master server's name did not resolve";
                    step_ = Step::Done;
                    return;
                }
                resolved_ = true;
                for (const net::ResolvedAddress &found : resolver_.addresses())
                    addresses_.push_back(found.address);
                const std::string address =
                    SocketAddress::fromStorage(addresses_.front()).unmapped().numericHost();
                lines_.push_back({Verdict::Ok,
                                  name,
                                  address == target_.host
                                      ? target_.host + " is an address"
                                      : target_.host + " resolves to " + address,
                                  {}});
                step_ = Step::TcpPort;
                ask(target_.tcpPort, std::string(kRequestGetIp) + kMasterLineEnd, kRequestTimeout,
                    now);
                // The loop goes round again because the new exchange may already have ended, as
                // when connect fails at once.
                break;
            }
            case Step::TcpPort: {
                if (!exchange_.finished())
                    return;
                const std::string name =
                    "master server TCP port " + std::to_string(target_.tcpPort);
                // Only a reply that parses as an IP address is fully ok; any other reply still
                // counts as answered, which lets the probe run later.
                if (exchange_.outcome() == MasterExchange::Outcome::Replied &&
                    isAddressText(exchange_.line())) {
                    tcpAnswered_ = true;
                    seenAs_ = exchange_.line();
                    lines_.push_back({Verdict::Ok,
                                      name,
                                      "answers; it sees this machine as " + exchange_.line(),
                                      {}});
                } else if (exchange_.outcome() == MasterExchange::Outcome::Replied) {
                    tcpAnswered_ = true;
                    lines_.push_back({Verdict::Warn, name,
                                      "answers, but gives no public address: " +
                                          printableBytes(exchange_.line()),
                                      "check that this is a Brindle master server"});
                } else {
                    lines_.push_back(
                        {Verdict::Fail, name, describe(exchange_),
                         "check that the master server runs and that its TCP port (ms_port_tcp, "
                         "--master-tcp) is right; a firewall may block outgoing TCP to it"});
                }
                // The UDP step runs whatever the TCP step found.
                step_ = Step::UdpPort;
                ask(target_.udpPort, std::string(kRequestGetIp) + kMasterLineEnd, kRequestTimeout,
                    now);
                break;
            }
            case Step::UdpPort: {
                if (!exchange_.finished())
                    return;
                const std::string name =
                    "master server UDP port " + std::to_string(target_.udpPort);
                // Any reply counts here; its content is not checked.
                if (exchange_.outcome() == MasterExchange::Outcome::Replied) {
                    lines_.push_back({Verdict::Ok,
                                      name,
                                      "answers over TCP too, where joining by channel asks",
                                      {}});
                } else {
                    lines_.push_back(
                        {Verdict::Fail, name, "TCP to this port: " + describe(exchange_),
                         "joining by channel asks the master server over TCP on its UDP port "
                         "number: check ms_port_udp (--master-udp) and that TCP to it is not "
                         "blocked"});
                }
                // With no probe port the checks end here and probe_ stays NotAsked.
                if (!probePort_) {
                    step_ = Step::Done;
                    return;
                }
                if (!tcpAnswered_) {
                    probeNote_ = "the master server did not answer";
                    step_ = Step::Done;
                    return;
                }
                step_ = Step::ProbePort;
                probe_ = Probe::Unknown;
                // The probe goes to the TCP port as the request name, a space and the port, so
                // port 5000 adds " 5000" before the line end.
                ask(target_.tcpPort,
                    std::string(kRequestProbePort) + " " + std::to_string(*probePort_) +
                        kMasterLineEnd,
                    kProbeRequestTimeout, now);
                break;
            }
            case Step::ProbePort: {
                if (!exchange_.finished())
                    return;
                // "ok" means reachable and "no-reply" means not; "busy" leaves probe_ Unknown with
                // a note; any other reply or an early close means the server lacks the test.
                if (exchange_.outcome() == MasterExchange::Outcome::Replied &&
                    exchange_.line() == "ok") {
                    probe_ = Probe::Reachable;
                } else if (exchange_.outcome() == MasterExchange::Outcome::Replied &&
                           exchange_.line() == "no-reply") {
                    probe_ = Probe::NoReply;
                } else if (exchange_.outcome() == MasterExchange::Outcome::Replied &&
                           exchange_.line() == "busy") {
                    probeNote_ = "the master server is busy; try again in a minute";
                } else if (exchange_.outcome() == MasterExchange::Outcome::Replied ||
                           exchange_.outcome() == MasterExchange::Outcome::ClosedEarly) {
                    probeNote_ = "the master server does not offer this test";
                } else {
                    probeNote_ = "the master server " + describe(exchange_);
                }
                step_ = Step::Done;
                return;
            }
        }
    }
}

std::vector<CheckLine> MasterChecks::lines() const {
    // A copy, so the caller's list does not change as later steps append.
    return lines_;
}

}  // namespace brindle::doctor
