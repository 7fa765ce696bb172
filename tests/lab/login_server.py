"""Stand-in login service for lab runs and end-to-end tests (Python 3 standard library only).

It listens on the six login ports of one address, cuts the byte stream into frames by their
length field and answers the three requests of the login conversation:

    1401 login         -> 1402 (code, msg, token, isp, province, tracker list, STUN list)
    1403 tracker query -> 1404 (code, msg, tracker list)
    1405 STUN query    -> 1406 (code, msg, STUN list)

Every request is recorded (time, port, command, decoded fields, connection number). The
answers are configurable while the service runs, and it can misbehave on demand:

    refuse         stop listening on some ports (connections there are refused)
    close          close the connection instead of answering
    garbage        answer with bytes that are not a frame
    wrong_command  answer with a well-formed frame of a command the node does not expect
    silence        read and record, never answer

Faults are queued: each queued fault applies to one request (optionally of one command), in
order; when the queue is empty the service answers normally. `silent` makes every request
go unanswered until it is cleared.

As a program:  login_server.py [--addr 127.0.0.1] [--token T] [--tracker 1.2.3.4:80,81 ...]
               [--stun 5.6.7.8:3478 ...] [--login-code N] [--isp N] [--province N]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402
from standin.recording import Request, TrackedRequests  # noqa: E402
from standin.servers import FrameTcpServer, RefusablePorts, run_until_signal  # noqa: E402

wire.load_families()

LOGIN_PORTS = (11762, 21762, 31762, 41762, 51762, 61762)
FAULTS = TrackedRequests.FAULTS
ANSWERS = (1401, 1403, 1405)


def server_entry(ip, ports):
    """One entry of a server list: dotted address and its ports."""
    return {"ip": wire.ipv4(ip), "ports": list(ports)}


def parse_entry(text):
    """'1.2.3.4:80,81' -> server entry."""
    ip, _, ports = text.partition(":")
    return server_entry(ip, [int(p) for p in ports.split(",") if p])


class LoginServer(TrackedRequests, RefusablePorts, FrameTcpServer):
    """The login service on the shared frame-cutting TCP base. Every public operation may be
    called from any thread."""

    name = "login"

    def __init__(self, host="127.0.0.1", ports=LOGIN_PORTS):
        super().__init__(host, ports)
        # Guarded by _cv:
        self.login_code = 0
        self.login_msg = "ok"
        self.token = "lab-access-token-0001"
        self.isp = 3
        self.province = 11
        self.tracker_list = [server_entry("10.1.0.1", [8080])]
        # The lab's STUN stand-in (stun_server.py).
        self.stun_list = [server_entry("127.0.0.1", [3478])]
        self.tracker_code = 0
        self.stun_code = 0
        self.query_msg = "ok"

    # ---- serving ----
    def handle_frame(self, peer, frame):
        cmd = wire.command_of(frame)
        dec = wire.decode(frame) if cmd in ANSWERS else wire.Decoded(wire.WRONG_COMMAND, cmd)
        with self._cv:
            number, conn = self._connection(peer)
        port = conn.getsockname()[1] if conn is not None else 0
        request = Request(time.monotonic(), port, number, cmd, dec.result, dec.values)
        return self._record_and_answer(peer, conn, cmd, request, lambda: self._answer(cmd))

    @staticmethod
    def _wrong_command_frame():
        return wire.encode(1401, {"sdkVersion": 1, "token1": "x", "token2": "y"})

    def _answer(self, cmd):
        """Caller holds _cv. None for a command the service does not serve."""
        if cmd == 1401:
            return wire.encode(1402, {
                "retCode": self.login_code, "msg": self.login_msg, "token": self.token,
                "isp": self.isp, "province": self.province,
                "trackerList": self.tracker_list, "stunList": self.stun_list})
        if cmd == 1403:
            return wire.encode(1404, {"retCode": self.tracker_code, "msg": self.query_msg,
                                      "trackerList": self.tracker_list})
        if cmd == 1405:
            return wire.encode(1406, {"retCode": self.stun_code, "msg": self.query_msg,
                                      "stunList": self.stun_list})
        return None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--token", default="lab-access-token-0001")
    ap.add_argument("--login-code", type=int, default=0)
    ap.add_argument("--isp", type=int, default=3)
    ap.add_argument("--province", type=int, default=11)
    ap.add_argument("--tracker", action="append", default=None, help="ip:port[,port...]")
    ap.add_argument("--stun", action="append", default=None, help="ip:port[,port...]")
    args = ap.parse_args(argv)
    srv = LoginServer(args.addr)
    srv.configure(token=args.token, login_code=args.login_code, isp=args.isp,
                  province=args.province)
    if args.tracker is not None:
        srv.configure(tracker_list=[parse_entry(t) for t in args.tracker])
    if args.stun is not None:
        srv.configure(stun_list=[parse_entry(t) for t in args.stun])
    return run_until_signal(srv, srv.requests,
                            lambda r: "request %d on port %d (connection %d)"
                            % (r.command, r.port, r.conn_no))


if __name__ == "__main__":
    sys.exit(main())
