#!/usr/bin/env python3
"""A loopback name server for the probe tests, started by the tests themselves.

  dnsd.py --zone FILE --log FILE [--address 127.0.0.1] [--port 0]

It answers UDP queries on ADDRESS:PORT (a free port when 0), prints
"ready <port>" once it listens, and stops when its standard input closes, so a
test that dies never leaves it behind. Every query is appended to the log as
one JSON line (name, type) before it is answered.

The zone file is a JSON object from a lower-case name (no trailing dot) to how
that name is answered:
  {"a": ["192.0.2.1"], "aaaa": ["2001:db8::1"]}  these addresses (either list
                                                  may be missing: no records of
                                                  that type, NOERROR)
  {"rcode": "NXDOMAIN" | "SERVFAIL" | "REFUSED"}  that answer code, no records
  {"never": true}                                 no answer at all
  "delay_ms": N                                   beside any of the above: the
                                                  answer comes N ms late
Names not in the zone get NXDOMAIN.
"""

import argparse
import ipaddress
import json
import socket
import struct
import sys
import threading

RCODES = {"NOERROR": 0, "SERVFAIL": 2, "NXDOMAIN": 3, "REFUSED": 5}
TYPE_A = 1
TYPE_AAAA = 28


def parse_question(packet):
    """The query's id, flags, name (lower case), type and the question's end offset."""
    qid, flags = struct.unpack("!HH", packet[:4])
    labels = []
    pos = 12
    while True:
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        labels.append(packet[pos:pos + length].decode("ascii", "replace"))
        pos += length
    qtype, _ = struct.unpack("!HH", packet[pos:pos + 4])
    return qid, flags, ".".join(labels).lower(), qtype, pos + 4


def answer(packet, rule):
    qid, flags, _, qtype, end = parse_question(packet)
    rcode = RCODES[rule.get("rcode", "NOERROR")] if rule is not None else RCODES["NXDOMAIN"]
    records = []
    if rule is not None and rcode == 0:
        if qtype == TYPE_A:
            records = [(TYPE_A, ipaddress.IPv4Address(a).packed) for a in rule.get("a", [])]
        elif qtype == TYPE_AAAA:
            records = [(TYPE_AAAA, ipaddress.IPv6Address(a).packed) for a in rule.get("aaaa", [])]
    # QR, the query's opcode and RD, AA and RA set.
    reply_flags = 0x8000 | (flags & 0x7900) | 0x0400 | 0x0080 | rcode
    out = struct.pack("!HHHHHH", qid, reply_flags, 1, len(records), 0, 0) + packet[12:end]
    for rtype, data in records:
        out += struct.pack("!HHHIH", 0xC00C, rtype, 1, 60, len(data)) + data
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zone", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    with open(args.zone, encoding="utf-8") as f:
        zone = {name.lower(): rule for name, rule in json.load(f).items()}

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    log_lock = threading.Lock()

    def serve():
        while True:
            packet, peer = sock.recvfrom(4096)
            try:
                _, _, name, qtype, _ = parse_question(packet)
            except (IndexError, struct.error):
                continue
            with log_lock, open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"name": name, "type": qtype}) + "\n")
            rule = zone.get(name)
            if rule is not None and rule.get("never"):
                continue
            reply = answer(packet, rule)
            delay = (rule or {}).get("delay_ms", 0) / 1000.0
            if delay > 0:
                threading.Timer(delay, sock.sendto, (reply, peer)).start()
            else:
                sock.sendto(reply, peer)

    threading.Thread(target=serve, daemon=True).start()
    print("ready %d" % sock.getsockname()[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
