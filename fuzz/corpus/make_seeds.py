#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/.

The seeds are the protocol's own datagrams and replies, arranged in the
input format each target reads (see the comment at the top of each target).
Run it again after changing a format; the files it writes are kept in the
repository.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

HELLO = bytes.fromhex("01234567")
WELCOME = bytes.fromhex("89abcdef")
CODE = b"0123456789abcdef0123456789abcdef01234567"


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def frame(source_last, size=64, ip_source=b"\x00\x00\x00\x01", ip_dest=b"\xff\xff\xff\xff",
          lead=None):
    """A system-link frame: broadcast, console source MAC, IPv4 from 0.0.0.1."""
    head = (lead if lead is not None else b"\xff" * 6) + bytes([0x00, 0x50, 0xF2, 0, 0, source_last])
    # The IPv4 total length covers the rest of the frame, as a console's does.
    total = min(max(size - 14, 0), 0xFFFF)
    ip = bytes([0x45, 0]) + struct.pack(">H", total) + bytes([0, 0, 0, 0, 64, 17, 0, 0]) + \
        ip_source + ip_dest
    udp = struct.pack(">HHHH", 3074, 3074, 0, 0)
    body = head + b"\x08\x00" + ip + udp
    return (body + bytes(range(256)) * 300)[:size]


# --- tunnel rig operations (tunnel_datagrams and capture_relay) -------------

CLIENT, MASTER, TWO_INTERFACES, BALANCE = 0x01, 0x02, 0x04, 0x08


def dg(source, payload):
    assert len(payload) < 256
    return bytes([source << 4, len(payload)]) + payload


def big(source, payload):
    return bytes([source << 4 | 1]) + struct.pack("<H", len(payload)) + payload


def burst(datagrams, limit):
    out = bytes([(len(datagrams) - 1) << 4 | 2])
    for source, payload in datagrams:
        out += bytes([source, len(payload)]) + payload
    return out + bytes([limit])


def lan(frames):
    out = bytes([(len(frames) - 1) << 4 | 3])
    for f in frames:
        out += bytes([len(f) - 14]) + f
    return out


def capture(max_frames=0):
    return bytes([max_frames << 4 | 4])


def clock(tens_of_ms):
    return bytes([5, tens_of_ms])


PING, FLUSH = b"\x06", b"\x07"


def nick(text):
    return bytes([8, len(text)]) + text


def max_ping(units_of_8ms):
    return bytes([9, units_of_8ms])


def balance(on):
    return bytes([(1 if on else 0) << 4 | 10])


def host_announcement(hidden=False):
    return bytes([(1 if hidden else 0) << 4 | 11])


def join(text):
    return bytes([12, len(text)]) + text


def remove(index):
    return bytes([index << 4 | 13])


def channel(name, code):
    return bytes([14, len(name)]) + name + bytes([len(code)]) + code


TEARDOWN, STOP = b"\x0f", b"\x1f"


def receive(limit):
    return bytes([limit << 4 | 15])


def console_burst(source, extra, seed):
    """Frames from 64 + extra distinct console addresses, from one source."""
    return bytes([15 << 4 | 13, source, extra, seed])


def lan_console_burst(extra, seed):
    """Frames from 64 + extra distinct consoles on the LAN, then a capture."""
    return bytes([15 << 4 | 13, 0x80, extra, seed])


def tunnel_seeds():
    seeds = {}
    seeds["host_session"] = bytes([MASTER]) + (
        dg(1, HELLO) + dg(1, b"nick" + b"alice") + lan([frame(1)]) + capture() +
        dg(1, frame(2, 120)) + PING + clock(5) + dg(1, b"ackn") + FLUSH +
        channel(b"#lan", CODE) + host_announcement() + dg(3, b"bnat127.0.0.2 5000") +
        dg(4, b"bnat127.0.0.2 5000") + dg(2, HELLO) + dg(2, frame(3, 90)) +
        lan([frame(1, 70), frame(2, 70)]) + capture(15) + dg(1, b"done") + nick(b"hoster"))
    seeds["host_balance"] = bytes([MASTER | BALANCE]) + (
        dg(1, HELLO) + dg(2, HELLO) + PING + clock(3) + dg(1, b"ackn") + clock(20) +
        dg(2, b"ackn") + lan([frame(1), frame(1, 200)]) + capture() + clock(10) + FLUSH +
        clock(30) + FLUSH + PING + clock(2) + dg(2, b"ackn") + balance(False) + capture())
    kick = max_ping(1) + dg(1, HELLO)
    for _ in range(22):
        kick += PING + clock(6) + dg(1, b"ackn")
    seeds["host_max_ping_kick"] = bytes([0]) + kick
    missed = dg(1, HELLO) + dg(2, HELLO)
    for _ in range(7):
        missed += PING + clock(100) + dg(2, b"ackn")
    seeds["host_missed_pings"] = bytes([0]) + missed
    seeds["host_probe_and_strangers"] = bytes([0]) + (
        dg(0, b"PING") + dg(0, frame(4)) + dg(0, b"nick" + b"x") + dg(0, b"ackn") +
        dg(3, b"bnat::1 5000") + dg(5, b"PONG") + dg(0, b"\x01") + dg(0, b"abc"))
    seeds["host_same_ip_two_ports"] = bytes([0]) + (
        dg(5, HELLO) + dg(0, HELLO) + dg(0, frame(9)) + lan([frame(5)]) + capture() +
        remove(0) + lan([frame(9)]) + capture())
    seeds["host_frames_shaped_like_text"] = bytes([MASTER]) + (
        dg(1, HELLO) + dg(1, frame(1, 38, lead=b"nick\x00\x00")) +
        dg(3, frame(1, 40, lead=b"bnat12")) + dg(1, frame(7, 37)) + dg(1, frame(7, 38)) +
        big(1, frame(8, 1400)) + dg(1, b"nick" + b"a" * 16) + dg(1, b"nick" + b"b" * 17))
    # What a stranger who is a peer would put on the LAN: each frame passes
    # the system-link test and breaks the injection rule in one way; then a
    # unicast reply to a console that is on the LAN, which keeps it.
    def patched(f, at, value):
        return f[:at] + value + f[at + len(value):]
    base = frame(1, 90)
    refused = [
        patched(base, 12, b"\x08\x06"),                       # ARP type
        base[:12] + b"\x81\x00\x00\x05" + base[12:86],          # VLAN tag
        patched(base, 14, b"\x46"),                           # IP options
        patched(base, 14, b"\x55"),                           # IP version 5
        patched(base, 16, b"\x01\x00"),                       # total length past the frame
        patched(base, 20, b"\x20\x00"),                       # more fragments
        patched(base, 23, b"\x06"),                           # TCP
        patched(base, 30, b"\xc0\xa8\x01\x0a"),               # to a LAN address
        patched(base, 26, b"\x0a\x00\x00\x01\x00\x00\x00\x01"),  # from a LAN address
        patched(base, 34, b"\x27\x0f"),                       # from port 9999
        patched(base, 36, b"\x00\x89"),                       # to port 137
        patched(base, 6, b"\x01\x00\x5e\x00\x00\x01"),          # multicast source
        patched(base, 0, b"\x01\x00\x5e\x00\x00\xfb"),          # multicast destination
        patched(base, 0, b"\x00\x50\xf2\x00\x00\x99"),          # unicast to no console
        patched(base, 6, b"\x02\x00\x00\x00\xfa\x01"),          # the LAN device's own
    ]
    seeds["host_refused_frames"] = bytes([MASTER]) + (
        dg(1, HELLO) + lan([frame(5)]) + capture() +
        b"".join(dg(1, f) for f in refused) + big(1, frame(2, 1515)) +
        dg(1, patched(frame(3, 90), 0, b"\x00\x50\xf2\x00\x00\x05")))
    seeds["host_burst"] = bytes([0]) + (
        dg(1, HELLO) + burst([(1, frame(i + 1, 60 + i)) for i in range(8)], 3) + receive(15) +
        burst([(2, HELLO), (2, frame(12)), (2, b"done"), (2, frame(13))], 0))
    seeds["host_console_burst"] = bytes([MASTER]) + (
        dg(1, HELLO) + dg(1, b"ackn") + console_burst(1, 40, 7) + dg(1, frame(2)) +
        lan([frame(1), frame(2)]) + capture() + console_burst(1, 0, 8) + dg(2, HELLO) +
        console_burst(2, 200, 9))
    seeds["host_lan_console_burst"] = bytes([MASTER]) + (
        dg(1, HELLO) + dg(1, b"ackn") + lan_console_burst(16, 3) + dg(2, HELLO) +
        lan([frame(1)]) + capture() + lan_console_burst(0, 4))
    seeds["host_bnat_forms"] = bytes([MASTER]) + (
        dg(3, b"bnat127.0.0.5 5000") + dg(3, b"bnatlocalhost 5000") + dg(4, b"bnat127.0.0.5 6000") +
        dg(1, b"bnat127.0.0.5 7000") + dg(3, b"bnat::1 5001") + dg(3, b"bnat127.1 5002"))
    seeds["host_teardown"] = bytes([MASTER]) + (
        dg(1, HELLO) + TEARDOWN + dg(1, HELLO) + lan([frame(1)]) + capture() + STOP + receive(4))
    seeds["client_session"] = bytes([CLIENT | MASTER]) + (
        lan([frame(1)]) + capture() + join(b"#lan") + dg(0, WELCOME) + dg(0, b"ping") +
        clock(4) + dg(0, b"cool") + dg(0, frame(20)) + lan([frame(1), frame(21)]) + capture() +
        dg(1, frame(22)) + dg(5, frame(23)) + dg(0, b"nick" + b"host") + nick(b"me") +
        dg(3, b"bnat127.0.0.1 9") + dg(0, b"MxPg") + dg(0, frame(24)))
    seeds["client_done"] = bytes([CLIENT]) + (
        dg(0, WELCOME) + dg(0, WELCOME) + dg(1, WELCOME) + dg(0, b"done") + dg(0, b"ping"))
    seeds["client_stranger_welcome"] = bytes([CLIENT]) + (
        dg(1, WELCOME) + dg(4, WELCOME) + dg(0, HELLO) + dg(0, b"PING") + dg(1, b"PING") +
        dg(1, b"ping") + dg(4, b"ping") + dg(5, b"ping"))
    seeds["two_interfaces_lock"] = bytes([TWO_INTERFACES | MASTER]) + (
        dg(1, HELLO) + lan([frame(1), frame(2), frame(3)]) + capture(1) + lan([frame(4)]) +
        capture() + dg(1, frame(30)))
    return seeds


# --- master replies ------------------------------------------------------

def master_reply_seeds():
    line, lookup, listing = 0, 1, 2
    seeds = {
        "line_ok": (line, 0, b"ok\r\n"),
        "line_taken": (line, 0, b"taken\r\n"),
        "line_not_found_lf": (line, 0, b"not-found\n"),
        "line_cr_only": (line, 0, b"203.0.113.7\r"),
        "line_unterminated": (line, 0, b"taken"),
        "line_small_buffer": (line, 2, b"0123456789abcdefXYZ\r\n"),
        "line_zero_buffer": (line, 4, b"\r\n"),
        "lookup_found": (lookup, 0, b"203.0.113.7 5000\r\n"),
        "lookup_ipv6": (lookup, 0, b"2001:db8::1 3074\r\n"),
        "lookup_not_found": (lookup, 0, b"not-found\r\n"),
        "lookup_empty_host": (lookup, 0, b" 5000\r\n"),
        "lookup_port_zero": (lookup, 0, b"203.0.113.7 0\r\n"),
        "lookup_port_too_big": (lookup, 0, b"203.0.113.7 65536\r\n"),
        "lookup_no_blank": (lookup, 0, b"203.0.113.7\r\n"),
        "lookup_one_byte": (lookup, 0, b"x"),
        "lookup_long_host": (lookup, 1, b"a" * 40 + b" 5000\r\n"),
        "list_two": (listing, 0, b"#alpha 3;#beta 0;\r\n"),
        "list_empty": (listing, 0, b"\r\n"),
        "list_unterminated_record": (listing, 0, b"#alpha 3;#beta 0\r\n"),
        "list_name_only": (listing, 0, b"#nameonly;#ok 1;\n"),
        "list_long_name": (listing, 0, b"#" + b"n" * 39 + b" 7;\r\n"),
        "list_record_254": (listing, 0, b"#" + b"r" * 250 + b" 12;\r\n"),
        "list_record_255": (listing, 0, b"#" + b"r" * 251 + b" 12;\r\n"),
        "list_big_count": (listing, 0, b"#big 99999999999;\r\n"),
    }
    return {name: bytes([reader, size]) + reply for name, (reader, size, reply) in seeds.items()}


# --- bnat ------------------------------------------------------------------

def bnat_seeds():
    return {
        "ipv4": b"bnat203.0.113.7 5000",
        "ipv6": b"bnat2001:db8::1 3074",
        "name": b"bnathost.example 62000",
        "trailing": b"bnat198.51.100.2 5000 extra",
        "empty_host": b"bnat 5000",
        "port_zero": b"bnat203.0.113.7 0",
        "port_max": b"bnat203.0.113.7 65535",
        "port_over": b"bnat203.0.113.7 65536",
        "no_space": b"bnat203.0.113.7",
        "host_63": b"bnat" + b"h" * 63 + b" 1",
        "host_64": b"bnat" + b"h" * 64 + b" 1",
        "zero_byte": b"bnat203.0\x00.113.7 5000",
        "tag_only": b"bnat",
    }


# --- master server -----------------------------------------------------------

def master_server_seeds():
    def request(source, text):
        return bytes([source << 2, len(text)]) + text

    def datagram(source, data):
        return bytes([source << 2 | 1, len(data)]) + data

    def step(seconds, wall_jump=False):
        return bytes([(0x80 if wall_jump else 0) | 2, seconds])

    host = b"host #lan " + CODE + b" -public 1 -players 2"
    seeds = {
        "lease_host_join": (
            request(0, b"lease-channel #lan " + CODE + b"\r\n") + datagram(0, host) +
            datagram(2, b"join #lan") + request(2, b"lookup-channel #lan\r\n") +
            request(3, b"list-channels\r\n") + request(1, b"get-ip\r\n") +
            request(1, b"verify-channel #lan " + CODE + b"\r\n") +
            request(3, b"verify-channel #lan wrong\r\n") + step(31) +
            request(2, b"lookup-channel #lan\r\n")),
        "hidden_and_taken": (
            request(0, b"lease-channel #Lan " + CODE + b"\n") +
            request(1, b"lease-channel #lan " + CODE[::-1] + b"\r\n") +
            datagram(0, b"host #lan " + CODE + b" -public 0 -players 1") +
            request(3, b"list-channels\r\n") + step(200, True) + request(3, b"list-channels\r\n")),
        "malformed": (
            request(0, b"lease-channel #lan\r\n") + request(0, b"verify-channel #lan \r\n") +
            request(0, b"lookup-channel\r\n") + request(0, b"nonsense\r\n") +
            datagram(1, b"host #lan") + datagram(1, b"join 192.0.2.10") + datagram(1, b"x")),
    }
    return seeds


def main():
    for name, data in tunnel_seeds().items():
        write("tunnel_datagrams", name, data)
        write("capture_relay", name, data)
    for name, data in master_reply_seeds().items():
        write("master_replies", name, data)
    for name, data in bnat_seeds().items():
        write("bnat", name, data)
    for name, data in master_server_seeds().items():
        write("master_server", name, data)


if __name__ == "__main__":
    main()
