/*
 * Runs the doctor's checks as one poll task made of four parts: frame capture, the UDP port
 * listener, port mapping and the master server checks. Each readiness or time event goes to all
 * four in turn. The combined deadline is the earliest of theirs, and the task finishes when all
 * four have. settle links the parts: the port listener accepts senders once the master's addresses
 * are known, and it closes once the master checks end.
 */
#include "doctor/doctor.h"

#include <algorithm>

#include "doctor/capture_checks.h"

namespace brindle::doctor {

Doctor::Doctor(DoctorConfig config)
    : config_(std::move(config)), frames_(config_.listDevices, config_.isWireless) {}

// The port is opened before port mapping and the master checks start, because both depend on
// whether it is Open: otherwise mapping is skipped and the master is given no port to probe.
void Doctor::start(SteadyTime now) {
    started_ = true;
    allowedSet_ = false;
    frames_.start(config_.watchTime, now);
    port_.start(config_.port, now);
    const std::string port = std::to_string(config_.port);
    if (!config_.portMapping)
        portMap_.skip("port mapping is switched off (port_mapping in settings.ini)");
    else if (port_.state() == PortListener::State::Open)
        portMap_.start(config_.port, now);
    else
        portMap_.skip("port " + port + " is in use, and only a port the doctor holds is mapped");
    master_.start(config_.master,
                  port_.state() == PortListener::State::Open ? std::optional<uint16_t>(config_.port)
                                                             : std::nullopt,
                  now);
    settle();
}

void Doctor::addWatches(std::vector<Watch> &watches) const {
    frames_.addWatches(watches);
    port_.addWatches(watches);
    portMap_.addWatches(watches);
    master_.addWatches(watches);
}

SteadyTime Doctor::deadline() const {
    return std::min(
        {frames_.deadline(), port_.deadline(), master_.deadline(), portMap_.deadline()});
}

void Doctor::onReady(int fd, unsigned events, SteadyTime now) {
    // Every part is offered every readiness event, whichever part owns fd.
    frames_.onReady(fd, events, now);
    port_.onReady(fd, events, now);
    portMap_.onReady(fd, events, now);
    master_.onReady(fd, events, now);
    settle();
}

void Doctor::onTime(SteadyTime now) {
    frames_.onTime(now);
    port_.onTime(now);
    portMap_.onTime(now);
    master_.onTime(now);
    settle();
}

bool Doctor::finished() const {
    // started_ keeps a task that was never started from counting as finished.
    return started_ && frames_.finished() && port_.finished() && master_.finished() &&
           portMap_.finished();
}

void Doctor::settle() {
    // The probe's PING comes from the master server's host.
    if (!allowedSet_ && master_.resolved()) {
        port_.allowSenders(master_.addresses());
        allowedSet_ = true;
    }
    // Closed on each settle once the master checks are done, so the port is not held after they
    // end.
    if (master_.finished())
        port_.close();
}

CheckLine Doctor::portLine() const {
    const std::string port = std::to_string(config_.port);
    CheckLine line;
    line.name = "UDP port " + port;
    // Any state other than Open ends the line here, without consulting the probe.
    switch (port_.state()) {
        case PortListener::State::Idle:
        case PortListener::State::AskingHolder:
            line.verdict = Verdict::Warn;
            line.found = "not checked yet";
            return line;
        case PortListener::State::HeldByBrindle:
            line.verdict = Verdict::Warn;
            line.found = "a running Brindle holds port " + port + "; not probed";
            line.remedy = "stop it to have the port checked, or check another port with --port";
            return line;
        case PortListener::State::HeldByOther:
            line.verdict = Verdict::Fail;
            line.found = "port " + port + " is in use by another program";
            line.remedy = "close that program, or host on another port";
            return line;
        case PortListener::State::Failed:
            line.verdict = Verdict::Fail;
            line.found = "cannot open port " + port + ": " + port_.error();
            line.remedy = "host on another port";
            return line;
        case PortListener::State::Open:
            break;
    }
    // With the port open, the verdict comes from the master's probe, and it stays ok only for
    // Reachable.
    switch (master_.probe()) {
        case MasterChecks::Probe::Reachable:
            line.found = "reachable from the Internet: the master server's PING got its PONG";
            break;
        case MasterChecks::Probe::NoReply:
            line.verdict = Verdict::Fail;
            line.found = "not reachable from the Internet: the master server's PING got no PONG";
            line.remedy = "forward UDP port " + port +
                          " on the router to this machine and allow it in the firewall; hosting "
                          "needs it, joining others does not";
            break;
        case MasterChecks::Probe::NotAsked:
        case MasterChecks::Probe::Unknown:
            line.verdict = Verdict::Warn;
            line.found = "unknown: " + master_.probeNote();
            break;
    }
    return line;
}

std::vector<CheckLine> Doctor::lines() const {
    std::vector<CheckLine> lines;
    // Parts still running add nothing yet, so the report grows as each one finishes; the master
    // lines are added whatever their state.
    if (frames_.finished())
        lines = captureLines(frames_, config_.watchTime);
    const std::vector<CheckLine> master = master_.lines();
    lines.insert(lines.end(), master.begin(), master.end());
    if (master_.finished() && port_.finished())
        lines.push_back(portLine());
    // The mapping line takes master_.seenAs(), so it waits for both the master checks and the
    // mapping.
    if (master_.finished() && portMap_.finished())
        lines.push_back(portMap_.line(master_.seenAs()));
    return lines;
}

}  // namespace brindle::doctor
