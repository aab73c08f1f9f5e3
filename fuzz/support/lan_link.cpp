/*
 * Wraps a pcap handle so a fuzz target can put raw frames on a device and read the frames that
 * arrive on it. open sets the options that pcap only accepts before activation, then the ones it
 * only accepts after. next polls the non-blocking handle and sleeps on its selectable descriptor
 * until a deadline. drain empties the queue through next.
 */
#include "fuzz/support/lan_link.h"

#include "fuzz/support/udp_endpoint.h"

namespace brindle::fuzz {

std::unique_ptr<LanLink> LanLink::open(const std::string &device, std::string &error) {
    char errorText[PCAP_ERRBUF_SIZE] = {};
    pcap_t *raw = pcap_create(device.c_str(), errorText);
    if (!raw) {
        error = errorText;
        return nullptr;
    }
    std::unique_ptr<LanLink> link(new LanLink(raw));
    // Snap length and immediate mode must be set before pcap_activate, and direction and
    // non-blocking mode after it; on any failure the unique_ptr closes the handle.
    if (pcap_set_snaplen(raw, 65536) != 0 || pcap_set_immediate_mode(raw, 1) != 0 ||
        pcap_activate(raw) < 0 || pcap_setdirection(raw, PCAP_D_IN) != 0 ||
        pcap_setnonblock(raw, 1, errorText) != 0) {
        error = device + ": " + pcap_geterr(raw);
        return nullptr;
    }
    return link;
}

bool LanLink::send(const std::vector<uint8_t> &frame) {
    return pcap_sendpacket(handle_.get(), frame.data(), static_cast<int>(frame.size())) == 0;
}

bool LanLink::next(std::vector<uint8_t> &frame, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        if (pcap_next_ex(handle_.get(), &header, &data) == 1 && header && data) {
            frame.assign(data, data + header->caplen);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A wait of 0 returns false after a single read attempt, which is what drain relies on.
        if (left.count() <= 0)
            return false;
        waitReadable(pcap_get_selectable_fd(handle_.get()), left);
    }
}

void LanLink::drain() {
    std::vector<uint8_t> frame;
    // Bounded: the capture ring holds far fewer frames than this.
    for (int i = 0; i < 100000 && next(frame, std::chrono::milliseconds(0)); ++i) {
    }
}

}  // namespace brindle::fuzz
