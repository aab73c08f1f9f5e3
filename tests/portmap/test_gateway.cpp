/*
 * Fakes a UPnP internet gateway that grants only permanent leases. It answers SSDP searches on the
 * LAN, serves a device description over HTTP, and answers SOAP control actions against an
 * in-memory mapping table. start() opens both sockets inside the given namespace, then starts
 * serve() on its own thread. serve() answers discovery inline and gives each HTTP connection a
 * thread of its own. mutex_ guards the table, the action log, the search count and the one-time
 * delay flag, because the connection threads and the test's calls all touch them. The destructor
 * signals the eventfd and joins serve() before it joins the connection threads.
 */
#include "test_gateway.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/netns.h"

namespace brindle::test {

namespace {

constexpr char kService[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr size_t kMaxRequest = 16384;

// Returns the text of the first element with this tag. Example:
// "<NewExternalPort>4000</NewExternalPort>" gives "4000". A missing element and an empty element
// both come back as an empty string.
std::string field(const std::string &body, const std::string &tag) {
    const std::string open = "<" + tag + ">";
    const size_t start = body.find(open);
    if (start == std::string::npos)
        return std::string();
    const size_t end = body.find("</" + tag + ">", start);
    if (end == std::string::npos)
        return std::string();
    return body.substr(start + open.size(), end - start - open.size());
}

std::string envelope(const std::string &inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

std::string answer(const std::string &action, const std::string &arguments) {
    return envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + arguments +
                    "</u:" + action + "Response>");
}

// The leading '!' is an in-band marker. answerHttp strips it and sends the fault with status 500
// instead of 200.
std::string fault(int code, const std::string &description) {
    return "!" + envelope(
                     "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError"
                     "</faultstring><detail><UPnPError "
                     "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                     std::to_string(code) + "</errorCode><errorDescription>" + description +
                     "</errorDescription></UPnPError></detail></s:Fault>");
}

// Always reports UDP and a lease of 0, whatever protocol the mapping was added with.
std::string entry(const TestGateway::Mapping &m) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + m.external +
           "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>" + m.internal +
           "</NewInternalPort><NewInternalClient>" + m.client +
           "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
           m.description + "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>";
}

// URLBase carries the LAN address and the actual HTTP port, so clients send control requests to
// /ctl on this same listener.
std::string description(const std::string &lan, uint16_t port) {
    const std::string base = "http://" + lan + ":" + std::to_string(port);
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>"
           "<URLBase>" +
           base +
           "</URLBase><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<friendlyName>Permanent-only test gateway</friendlyName>"
           "<UDN>uuid:00000000-0000-0000-0000-000000000027</UDN><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
           "<UDN>uuid:00000000-0000-0000-0000-000000000028</UDN><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
           "<controlURL>/cif</controlURL><eventSubURL>/cifevt</eventSubURL>"
           "<SCPDURL>/cif.xml</SCPDURL></service></serviceList><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
           "<UDN>uuid:00000000-0000-0000-0000-000000000029</UDN><serviceList><service>"
           "<serviceType>" +
           std::string(kService) +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL>"
           "<SCPDURL>/scpd.xml</SCPDURL></service></serviceList></device></deviceList>"
           "</device></deviceList></device></root>";
}

}  // namespace

std::unique_ptr<TestGateway> TestGateway::start(const std::string &ns, const std::string &lan,
                                                const std::string &outside, std::string &error,
                                                const GatewayBehaviour &behaviour) {
    std::unique_ptr<TestGateway> gateway(new TestGateway);
    gateway->behaviour_ = behaviour;
    gateway->lan_ = lan;
    gateway->outside_ = outside;
    bool opened = false;
    // Sockets keep the namespace they were created in, so both are opened inside ns and then
    // served from a thread of this process that runs outside it.
    const bool entered = runInNamespace(ns, [&] {
        in_addr lanAddress{};
        inet_pton(AF_INET, lan.c_str(), &lanAddress);
        UniqueFd ssdp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        // SO_REUSEADDR lets this socket bind port 1900 even when another socket in the namespace
        // already holds it.
        setsockopt(ssdp.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1900);
        ip_mreq group{};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        // Joins the multicast group on the LAN address's interface, so searches sent from the LAN
        // reach the socket.
        group.imr_interface = lanAddress;
        UniqueFd http(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in web{};
        web.sin_family = AF_INET;
        web.sin_addr = lanAddress;
        // web.sin_port is still zero, so the kernel picks the port, and getsockname reads it back
        // into httpPort_.
        socklen_t length = sizeof web;
        if (bind(ssdp.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
            setsockopt(ssdp.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
            bind(http.get(), reinterpret_cast<sockaddr *>(&web), sizeof web) != 0 ||
            listen(http.get(), 8) != 0 ||
            getsockname(http.get(), reinterpret_cast<sockaddr *>(&web), &length) != 0) {
            error = std::string("gateway sockets: ") + std::strerror(errno);
            return;
        }
        gateway->httpPort_ = ntohs(web.sin_port);
        gateway->ssdp_ = std::move(ssdp);
        gateway->http_ = std::move(http);
        opened = true;
    });
    // error is set inside the lambda only when a socket call fails. Otherwise the failure was
    // entering the namespace.
    if (!entered || !opened) {
        if (error.empty())
            error = "cannot enter namespace " + ns;
        return nullptr;
    }
    gateway->stop_ = UniqueFd(eventfd(0, EFD_CLOEXEC));
    // The raw pointer is safe to use because the destructor joins this thread before the gateway
    // is freed.
    gateway->thread_ = std::thread([raw = gateway.get()] { raw->serve(); });
    return gateway;
}

// serve() is the only code that appends to connections_, so once it has been joined the list no
// longer changes.
TestGateway::~TestGateway() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    for (std::thread &connection : connections_)
        connection.join();
}

void TestGateway::addMapping(const Mapping &mapping) {
    const std::lock_guard<std::mutex> lock(mutex_);
    table_.push_back(mapping);
}

std::vector<TestGateway::Mapping> TestGateway::mappings() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return table_;
}

std::vector<std::string> TestGateway::actions() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return actions_;
}

size_t TestGateway::searches() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return searches_;
}

void TestGateway::serve() {
    for (;;) {
        pollfd entries[] = {
            {stop_.get(), POLLIN, 0}, {ssdp_.get(), POLLIN, 0}, {http_.get(), POLLIN, 0}};
        // The 1 s timeout only bounds each wait. A poll error ends serving for good.
        if (poll(entries, 3, 1000) < 0)
            return;
        // Any event on the eventfd ends serving, error flags included.
        if (entries[0].revents != 0)
            return;
        if (entries[1].revents & POLLIN)
            answerDiscovery();
        if (entries[2].revents & POLLIN) {
            UniqueFd connection(accept4(http_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.isValid())
                connections_.emplace_back([this, accepted = std::move(connection)]() mutable {
                    answerHttp(std::move(accepted));
                });
        }
    }
}

void TestGateway::answerDiscovery() {
    char buffer[2048];
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t got = recvfrom(ssdp_.get(), buffer, sizeof buffer - 1, 0,
                                 reinterpret_cast<sockaddr *>(&source), &length);
    if (got <= 0)
        return;
    const std::string request(buffer, static_cast<size_t>(got));
    if (request.rfind("M-SEARCH", 0) != 0)
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Searches are counted even when answerDiscovery is off, so a test can see that a silent
        // gateway was searched.
        ++searches_;
    }
    if (!behaviour_.answerDiscovery)
        return;
    // When the search has no ST header, "upnp:rootdevice" is used. Whatever ST was searched is
    // echoed in both ST and USN.
    std::string searched = "upnp:rootdevice";
    const size_t st = request.find("\nST:");
    if (st != std::string::npos) {
        const size_t start = request.find_first_not_of(' ', st + 4);
        searched = request.substr(start, request.find('\r', start) - start);
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + searched +
                              "\r\nUSN: uuid:00000000-0000-0000-0000-000000000027::" + searched +
                              "\r\nEXT:\r\nSERVER: Linux UPnP/1.0 TestGateway/1.0\r\nLOCATION: "
                              "http://" +
                              lan_ + ":" + std::to_string(httpPort_) + "/rootDesc.xml\r\n\r\n";
    (void)sendto(ssdp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&source),
                 length);
}

void TestGateway::answerHttp(UniqueFd connection) {
    // The 2 s receive timeout keeps a stalled client from pinning its connection thread forever.
    const timeval timeout{2, 0};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    size_t wanted = std::string::npos;
    char buffer[4096];
    while (request.size() < kMaxRequest) {
        const ssize_t got = recv(connection.get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<size_t>(got));
        const size_t headersEnd = request.find("\r\n\r\n");
        if (headersEnd == std::string::npos)
            continue;
        // The first letter is left off so the header matches whether "Content-Length" is written
        // with an upper- or lower-case C.
        const size_t lengthAt = request.find("ontent-Length:");
        const size_t length = lengthAt == std::string::npos || lengthAt > headersEnd
                                  ? 0
                                  : std::stoul(request.substr(lengthAt + 14));
        // Example: headers that end at offset 200 with a Content-Length of 300 give wanted = 200 +
        // 4 + 300 = 504 bytes.
        wanted = headersEnd + 4 + length;
        if (request.size() >= wanted)
            break;
    }
    // If the headers never arrived complete (the peer closed, the timeout hit or the 16 KiB cap
    // was reached), the connection gets no reply at all.
    if (wanted == std::string::npos)
        return;
    std::string body;
    bool failed = false;
    // Every GET gets the device description, whatever path it asks for.
    if (request.rfind("GET ", 0) == 0) {
        body = description(lan_, httpPort_);
    } else {
        // The action is taken from text such as "…WANIPConnection:1#AddPortMapping\"", up to the
        // closing quote or the end of the line. If the service name is missing, the action is
        // empty and control() answers it with fault 401.
        const size_t actionAt = request.find(std::string(kService) + "#");
        const std::string action = actionAt == std::string::npos
                                       ? std::string()
                                       : request.substr(actionAt + std::strlen(kService) + 1,
                                                        request.find_first_of("\"\r", actionAt) -
                                                            actionAt - std::strlen(kService) - 1);
        body = control(action, request.substr(request.find("\r\n\r\n") + 4));
        failed = !body.empty() && body[0] == '!';
        if (failed)
            body.erase(0, 1);
        // Only the first successful add across all connections is delayed. The flag is set under
        // the lock, but the sleep happens outside it, so other requests go on meanwhile and the
        // table already holds the new mapping.
        if (action == "AddPortMapping" && !failed) {
            bool first = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                first = !delayedAnAdd_;
                delayedAnAdd_ = true;
            }
            if (first)
                std::this_thread::sleep_for(behaviour_.firstAddAnswerDelay);
        }
    }
    const std::string reply =
        std::string(failed ? "HTTP/1.1 500 Internal Server Error\r\n" : "HTTP/1.1 200 OK\r\n") +
        "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
}

// The whole action runs under mutex_, so concurrent connection threads see the table change one
// action at a time. Mappings are found by external port alone.
std::string TestGateway::control(const std::string &action, const std::string &body) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string external = field(body, "NewExternalPort");
    auto at = std::find_if(table_.begin(), table_.end(),
                           [&](const Mapping &m) { return m.external == external; });
    if (action == "AddPortMapping") {
        const std::string lease = field(body, "NewLeaseDuration");
        // Adds are logged as, for example, "AddPortMapping 4000 lease 3600", even when they are
        // then refused.
        actions_.push_back(action + " " + external + " lease " + lease);
        // Any lease other than "0" is refused with fault 725, and the table is left unchanged.
        if (lease != "0")
            return fault(725, "OnlyPermanentLeasesSupported");
        const Mapping wanted{external, field(body, "NewInternalClient"),
                             field(body, "NewInternalPort"),
                             field(body, "NewPortMappingDescription")};
        // Re-adding an existing external port from the same client replaces its entry. From a
        // different client it is refused with fault 718.
        if (at != table_.end() && at->client != wanted.client)
            return fault(718, "ConflictInMappingEntry");
        if (at != table_.end())
            *at = wanted;
        else
            table_.push_back(wanted);
        return answer(action, "");
    }
    actions_.push_back(action + (external.empty() ? std::string() : " " + external));
    if (action == "GetStatusInfo")
        return answer(action,
                      "<NewConnectionStatus>Connected</NewConnectionStatus>"
                      "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                      "<NewUptime>100</NewUptime>");
    if (action == "GetExternalIPAddress")
        return answer(action, "<NewExternalIPAddress>" + outside_ + "</NewExternalIPAddress>");
    if (action == "GetGenericPortMappingEntry") {
        const std::string index = field(body, "NewPortMappingIndex");
        // A missing index becomes the table size, which then fails the bounds check. Indexes count
        // from 0 in the order mappings were added.
        const size_t i = index.empty() ? table_.size() : std::stoul(index);
        if (i >= table_.size())
            return fault(713, "SpecifiedArrayIndexInvalid");
        return answer(action, entry(table_[i]));
    }
    if (at == table_.end() &&
        (action == "GetSpecificPortMappingEntry" || action == "DeletePortMapping"))
        return fault(714, "NoSuchEntryInArray");
    if (action == "GetSpecificPortMappingEntry")
        return answer(action, "<NewInternalPort>" + at->internal + "</NewInternalPort>" +
                                  "<NewInternalClient>" + at->client + "</NewInternalClient>" +
                                  "<NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
                                  at->description +
                                  "</NewPortMappingDescription><NewLeaseDuration>0"
                                  "</NewLeaseDuration>");
    if (action == "DeletePortMapping") {
        table_.erase(at);
        return answer(action, "");
    }
    // Any other action, including an empty one, is answered with fault 401.
    return fault(401, "Invalid Action");
}

}  // namespace brindle::test
