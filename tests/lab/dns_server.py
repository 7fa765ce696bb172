"""A DNS server stand-in over UDP: A records from a table, NXDOMAIN for the rest.

    python3 tests/lab/dns_server.py [--addr 127.0.0.53] [--port 53]
                                    [--a NAME=IP[,IP...]]... [--silent NAME]...
                                    [--ready-file PATH]

Answers a query for a name of the table with its A records (type A; any other type gets
an empty answer), a name given with --silent with nothing at all (the client must time
out), and every other name with NXDOMAIN. A query that cannot be parsed is logged and
dropped. Each query is logged on stdout ("query NAME type N: answer"), so a test can
tell which names the client asked for. Runs until SIGINT or SIGTERM; --ready-file is
written once the socket is bound. Meant for a private network namespace
(tests/lab/netns-run --resolv FILE), where port 53 on loopback is the lab's own.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

from standin.servers import run_until_signal

TYPE_A = 1
CLASS_IN = 1
RCODE_NXDOMAIN = 3
RCODE_FORMERR = 1


def log(text):
    sys.stdout.write("%s [dns] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stdout.flush()


def parse_query(packet):
    """Returns (id, flags, qname, qtype, qclass, end of the question) or raises ValueError."""
    if len(packet) < 12:
        raise ValueError("short header (%d bytes)" % len(packet))
    qid, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000:
        raise ValueError("a response, not a query")
    if qdcount != 1:
        raise ValueError("%d questions" % qdcount)
    labels = []
    pos = 12
    while True:
        if pos >= len(packet):
            raise ValueError("name runs past the end")
        n = packet[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0:
            raise ValueError("compressed name in a question")
        if pos + n > len(packet):
            raise ValueError("label runs past the end")
        labels.append(packet[pos:pos + n].decode("ascii", "replace"))
        pos += n
    if pos + 4 > len(packet):
        raise ValueError("question without type and class")
    qtype, qclass = struct.unpack("!HH", packet[pos:pos + 4])
    return qid, flags, ".".join(labels), qtype, qclass, pos + 4


def answer(packet, records, rcode=0):
    """The response to a parsed query: its question echoed, then one A record per address."""
    qid, flags, _, _, _, end = parse_query(packet)
    rd = flags & 0x0100
    out = struct.pack("!HHHHHH", qid, 0x8000 | 0x0400 | rd | 0x0080 | rcode, 1,
                      len(records), 0, 0)
    out += packet[12:end]
    for ip in records:
        out += struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(ip)
    return out


class DnsServer:
    """The stand-in: records maps a lower-case name to its IPv4 addresses; silent names
    get no answer. start() binds and returns; stop() closes and joins. queries lists the
    (name, type) pairs asked so far."""

    def __init__(self, addr="127.0.0.53", port=53, records=None, silent=()):
        self.records = {k.lower().rstrip("."): list(v) for k, v in (records or {}).items()}
        self.silent = {n.lower().rstrip(".") for n in silent}
        self.queries = []
        self._lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((addr, port))
        self.addr = self.sock.getsockname()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()

    def asked(self):
        with self._lock:
            return list(self.queries)

    def _run(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                packet, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.handle(packet, peer)

    def handle(self, packet, peer):
        try:
            _, _, name, qtype, _, _ = parse_query(packet)
        except ValueError as e:
            log("dropped a bad query from %s:%d: %s" % (peer[0], peer[1], e))
            return
        key = name.lower().rstrip(".")
        with self._lock:
            self.queries.append((key, qtype))
        if key in self.silent:
            log("query %s type %d: silence" % (name, qtype))
            return
        if key in self.records:
            ips = self.records[key] if qtype == TYPE_A else []
            text = ", ".join(ips) if ips else "no records of this type"
            reply = answer(packet, ips)
        else:
            text = "NXDOMAIN"
            reply = answer(packet, [], RCODE_NXDOMAIN)
        log("query %s type %d: %s" % (name, qtype, text))
        try:
            self.sock.sendto(reply, peer)
        except OSError as e:
            log("answer to %s:%d not sent: %s" % (peer[0], peer[1], e))


def main(argv=None):
    p = argparse.ArgumentParser(prog="dns_server", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--addr", default="127.0.0.53")
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--a", action="append", default=[], metavar="NAME=IP[,IP...]")
    p.add_argument("--silent", action="append", default=[], metavar="NAME")
    p.add_argument("--ready-file")
    args = p.parse_args(argv)
    records = {}
    for item in args.a:
        name, _, ips = item.partition("=")
        if not name or not ips:
            p.error("--a wants NAME=IP[,IP...], not %r" % item)
        for ip in ips.split(","):
            socket.inet_aton(ip)
        records[name] = ips.split(",")
    srv = DnsServer(args.addr, args.port, records, args.silent)

    def ready():
        log("listening on %s:%d" % srv.addr)
        if args.ready_file:
            with open(args.ready_file, "w") as f:
                f.write("ready\n")

    return run_until_signal(srv, ready=ready)


if __name__ == "__main__":
    sys.exit(main())
