/*
 * Runs a portmap::PortMapper for one port as a DoctorTask and turns its first outcome into a check
 * line. start creates the mapper and sets a give-up time kPortMapWait ahead. The loop watches the
 * mapper's descriptors and wakes at the mapper's due time or at the give-up time. Every wake-up
 * goes through settle, which services the mapper and keeps the first event. Destroying the mapper
 * ends the check, whether that comes from an event, the give-up time or skip.
 */
#include "doctor/port_map_check.h"

#include "portmap/port_mapper.h"

namespace brindle::doctor {

namespace {

constexpr char kName[] = "router port mapping";

}  // namespace

// Defined here, where PortMapper is a complete type, because the unique_ptr member must be able to
// destroy it.
PortMapCheck::PortMapCheck() = default;

PortMapCheck::~PortMapCheck() = default;

void PortMapCheck::start(uint16_t port, SteadyTime now) {
    port_ = port;
    result_.reset();
    skipped_.clear();
    done_ = false;
    portmap::PortMapConfig config;
    config.port = port;
    mapper_ = std::make_unique<portmap::PortMapper>(std::move(config));
    mapper_->start(std::chrono::steady_clock::now());
    giveUpAt_ = now + kPortMapWait;
    // Settled at once, so an event that is ready right after start already finishes the check.
    settle(now);
}

void PortMapCheck::skip(const std::string &why) {
    finish();
    // A non-empty reason makes line report Ok with "not tried", whatever else is stored.
    skipped_ = why;
}

void PortMapCheck::addWatches(std::vector<Watch> &watches) const {
    if (!mapper_)
        return;
    std::vector<int> descriptors;
    mapper_->addDescriptors(descriptors);
    for (int descriptor : descriptors)
        watches.push_back({descriptor, kReadable});
}

SteadyTime PortMapCheck::deadline() const {
    if (!mapper_)
        return kNever;
    // The earlier of the give-up time and the mapper's own next due time is taken, so the mapper's
    // retries are not delayed.
    SteadyTime due = giveUpAt_;
    if (const std::optional<portmap::SteadyTime> next = mapper_->due())
        due = std::min(due, *next);
    return due;
}

// The descriptor is not needed: settle services all of the mapper's sockets.
void PortMapCheck::onReady(int, unsigned, SteadyTime now) {
    settle(now);
}

void PortMapCheck::onTime(SteadyTime now) {
    settle(now);
}

void PortMapCheck::settle(SteadyTime now) {
    if (!mapper_)
        return;
    mapper_->service(std::chrono::steady_clock::now());
    for (portmap::MappingEvent &event : mapper_->takeEvents()) {
        // Only the first event is kept; later ones are still taken and then dropped.
        if (!result_)
            result_ = std::move(event);
    }
    if (result_ || now >= giveUpAt_)
        finish();
}

void PortMapCheck::finish() {
    // The test mapping goes with the mapper, before the doctor ends.
    mapper_.reset();
    done_ = true;
}

CheckLine PortMapCheck::line(const std::string &masterSeen) const {
    const std::string port = std::to_string(port_);
    CheckLine line;
    line.name = kName;
    if (!skipped_.empty()) {
        line.verdict = Verdict::Ok;
        line.found = "not tried: " + skipped_;
        return line;
    }
    // No event came before the give-up time, so the router is taken as silent.
    if (!result_) {
        line.verdict = Verdict::Warn;
        line.found = "the router did not answer in time";
        line.remedy = "forward UDP port " + port + " on the router to this machine by hand";
        return line;
    }
    // The event is judged against the address the master server saw, and its state then picks the
    // line.
    const portmap::MappingEvent event = portmap::judgeOutside(*result_, masterSeen);
    const std::string protocol = portmap::protocolName(event.protocol);
    const std::string outside = event.outsideAddress.empty() ? "unknown" : event.outsideAddress;
    switch (event.state) {
        case portmap::MappingState::Opened:
            line.found = protocol + " answered; outside address " + outside +
                         "; a test mapping of UDP port " + port +
                         " succeeded and was removed again";
            return line;
        case portmap::MappingState::NotEnough:
            line.verdict = Verdict::Warn;
            line.found = protocol + " answered; outside address " + outside +
                         "; a test mapping of UDP port " + port + " succeeded, but " + event.note;
            line.remedy = "a mapping on this router is not enough: forward UDP port " + port +
                          " on the router in front of it too, or let a friend with a public "
                          "address host";
            return line;
        case portmap::MappingState::NoAnswer:
            line.verdict = Verdict::Warn;
            line.found = "no router answered NAT-PMP or UPnP IGD";
            line.remedy = "hosting cannot open the port itself: forward UDP port " + port +
                          " on the router to this machine by hand, or switch UPnP or NAT-PMP "
                          "on in the router";
            return line;
        case portmap::MappingState::Refused:
            line.verdict = Verdict::Warn;
            line.found = protocol + " answered; outside address " + outside +
                         "; the test mapping was refused: " + event.note;
            line.remedy = "forward UDP port " + port + " on the router to this machine by hand";
            return line;
        case portmap::MappingState::Conflict:
            line.verdict = Verdict::Fail;
            line.found = protocol + " answered; outside address " + outside + "; UDP port " + port +
                         " is already forwarded to another machine, " + event.note;
            line.remedy = "host on another port, or remove that forwarding on the router";
            return line;
    }
    // Reached only for a state outside the cases above, with only the name set.
    return line;
}

}  // namespace brindle::doctor
