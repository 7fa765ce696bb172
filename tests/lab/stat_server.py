"""Stand-in statistics server for fleetprobe's node report (Python 3 standard library only).

It listens on the three report ports of one address, cuts the byte stream into frames by
their length field and speaks fleetprobe's node-report pair (fpmsgs_report.py):

    10001 with a figures text (a report) -> 10002 (mark, items, echo value, manufacturer)
    10001 with an empty text (the acknowledgement of that reply) -> recorded, no answer

Every request is recorded (time, port, connection number, decoded fields, the report's
figures parsed as JSON). The answer is configurable while the server runs (mark, items,
echo value, manufacturer), and it misbehaves on demand:

    refuse         stop listening on some ports (connections there are refused)
    close          close the connection instead of answering
    garbage        answer with bytes that are not a frame
    bad_frame      answer with a frame head that says it is 15 bytes long
    wrong_command  answer with a well-formed frame of command 10001
    undecodable    answer with a 10002 whose item list runs past its end
    silence        read and record, never answer

Faults are queued: each applies to one report, in order; then it answers normally.

As a program:  stat_server.py [--addr 127.0.0.11] [--mark N] [--items 1,2,3] [--echo N]
               [--manufacture N]
"""

import argparse
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleetprobe_wire  # noqa: E402
import wire  # noqa: E402
from standin import recording  # noqa: E402
from standin.recording import TrackedRequests  # noqa: E402
from standin.servers import FrameTcpServer, RefusablePorts, log, run_until_signal  # noqa: E402

fleetprobe_wire.load_families()

STAT_ADDR = "127.0.0.11"
STAT_PORTS = (11700, 21700, 31700)
REPORT, REPLY = 10001, 10002


class Request(recording.Request):
    def __init__(self, when, port, conn_no, command, result, values):
        super().__init__(when, port, conn_no, command, result, values)
        self.seq = values.get("seq", 0) if values else 0
        info = values.get("m_routerInfo", b"") if values else b""
        self.kind = "report" if info else "ack"
        self.figures = None
        if info:
            try:
                self.figures = json.loads(info.decode("utf-8"))
            except ValueError:
                self.figures = None  # kept as None: a test says what it expected

    def __repr__(self):
        return "Request(%s port=%d conn=%d seq=%d mark=%s)" % (
            self.kind, self.port, self.conn_no, self.seq,
            self.values.get("m_mark") if self.values else None)


class StatServer(TrackedRequests, RefusablePorts, FrameTcpServer):
    """The statistics server on the shared frame-cutting TCP base. Every public operation
    may be called from any thread."""

    name = "stat"
    FAULTS = TrackedRequests.FAULTS + ("bad_frame", "undecodable")

    def __init__(self, host=STAT_ADDR, ports=STAT_PORTS):
        super().__init__(host, ports)
        # Guarded by _cv:
        self.mark = 1
        self.items = [1, 4, 17, 28, 31]
        self.echo = 7001
        self.manufacture = 3

    # ---- observations ----
    def reports(self):
        return [r for r in self.requests(REPORT) if r.kind == "report"]

    def acks(self):
        return [r for r in self.requests(REPORT) if r.kind == "ack"]

    # ---- serving ----
    def handle_frame(self, peer, frame):
        cmd = wire.command_of(frame)
        dec = fleetprobe_wire.decode(frame)
        values = dict(dec.values or {})
        values["seq"] = struct.unpack(">I", frame[9:13])[0]
        with self._cv:
            number, conn = self._connection(peer)
        port = conn.getsockname()[1] if conn is not None else 0
        request = Request(time.monotonic(), port, number, cmd, dec.result, values)
        log(self.name, describe(request))
        if cmd == REPORT and request.kind == "ack":
            # Acknowledgements are recorded and never answered, whatever is queued.
            with self._cv:
                self._requests.append(request)
                self._changed()
            return None
        return self._record_and_answer(peer, conn, cmd, request, lambda: self._answer(cmd))

    def _fault_reply(self, fault, peer, conn, cmd):
        if fault == "bad_frame":
            # A frame head whose length field says 15: no frame can be that short.
            return wire.frame(REPLY, b"")[:1] + struct.pack(">I", 15) + bytes(11)
        if fault == "undecodable":
            body = (fleetprobe_wire.encode(REPLY, {"m_items": []})[15:-1][:-8]
                    + struct.pack(">III", 3, 1, 2))
            return wire.frame(REPLY, body)
        return super()._fault_reply(fault, peer, conn, cmd)

    @staticmethod
    def _wrong_command_frame():
        return fleetprobe_wire.encode(REPORT, {"m_mac": b"server", "m_version": 1})

    def _answer(self, cmd):
        """Caller holds _cv. None for a command the server does not serve."""
        if cmd != REPORT:
            return None
        return fleetprobe_wire.encode(REPLY, {
            "m_mac": b"", "m_version": 10008, "m_echoValue": self.echo, "m_mark": self.mark,
            "m_reserved": b"", "m_items": list(self.items), "m_manufacture": self.manufacture})


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--addr", default=STAT_ADDR)
    ap.add_argument("--mark", type=int, default=1)
    ap.add_argument("--items", default="1,4,17,28,31", help="comma-separated figure ids")
    ap.add_argument("--echo", type=int, default=7001)
    ap.add_argument("--manufacture", type=int, default=3)
    args = ap.parse_args(argv)
    srv = StatServer(args.addr)
    srv.configure(mark=args.mark, echo=args.echo, manufacture=args.manufacture,
                  items=[int(i) for i in args.items.split(",") if i])
    return run_until_signal(srv)


def describe(r):
    if r.command != REPORT:
        return "command %d (%d) on port %d (connection %d)" % (r.command, r.result, r.port,
                                                                r.conn_no)
    # The sender: boxes that report to one server tell themselves apart by their MAC.
    mac = r.values.get("m_mac", b"") if r.values else b""
    sender = "from mac %s" % (mac.decode("utf-8", "replace") or "(none)")
    if r.kind == "ack":
        return "acknowledgement seq %d mark %d on port %d (connection %d) %s" % (
            r.seq, r.values.get("m_mark", 0), r.port, r.conn_no, sender)
    line = "report seq %d with %d figures on port %d (connection %d) %s" % (
        r.seq, len(r.figures or {}), r.port, r.conn_no, sender)
    figures = r.figures or {}
    if "upload_speed" in figures:
        # The speed test's figures (kbit/s; -1 without a result), for the lab's summary.
        line += ", upload_speed %s upload_NIC_speed %s" % (
            figures["upload_speed"], figures.get("upload_NIC_speed"))
    return line


if __name__ == "__main__":
    sys.exit(main())
