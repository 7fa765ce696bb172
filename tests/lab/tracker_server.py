"""Stand-in tracker for lab runs and end-to-end tests (Python 3 standard library only).

It listens on TCP (the address and port the login stand-in lists), cuts the byte stream into
frames by their length field and answers the tracker session:

    2401 login      -> 2402 (code, msg)
    2403 heartbeat  -> 2404 (code, msg, the heartbeat's timestamp)
    2413 statistics -> 2414 (code, msg)
    2409 exit       -> recorded, not answered

and pushes server settings (2410) on demand: at once on the open connection (push), or in
place of the next heartbeat's answer (push_instead), where the push is what answers it.

The dispatcher is reached at the same addresses: frames of the other family (94xx) are
recorded apart and ignored, without an answer and without closing. handle_frame is the one
entry for a frame, so a server that serves both families can call it.

Faults are queued, each for one request (optionally of one command), in order:

    silence        record, never answer
    garbage        answer with bytes that are not a frame
    close          close the connection instead of answering
    wrong_command  answer with a well-formed frame of a command the node does not know (2499)

As a program:  tracker_server.py [--addr 127.0.0.1] [--port 14763 ...] [--login-code N]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402
from standin.recording import TrackedRequests  # noqa: E402
from standin.servers import FrameTcpServer, run_until_signal  # noqa: E402

wire.load_families()

TRACKER_PORT = 14763
FAULTS = TrackedRequests.FAULTS
FAMILY = range(2400, 2500)


class Request:
    def __init__(self, when, conn_no, command, seq, result, values):
        self.when = when
        self.conn_no = conn_no
        self.command = command
        self.seq = seq
        self.result = result  # the decode result, 0 for a well-formed request
        self.values = values

    def __repr__(self):
        return "Request(conn=%d, cmd=%d, seq=%s, result=%d)" % (
            self.conn_no, self.command, self.seq, self.result)


class TrackerServer(TrackedRequests, FrameTcpServer):
    """Every public operation may be called from any thread."""

    name = "tracker"

    def __init__(self, host="127.0.0.1", ports=(TRACKER_PORT,)):
        super().__init__(host, ports)
        # Guarded by _cv:
        self.login_code = 0
        self.ping_code = 0
        self.stat_code = 0
        self._pushes = []  # configs answering the next heartbeats instead
        self._other = []  # frames of the other family: (conn_no, command)
        # A dispatcher stand-in (dispatcher_server.DispatcherServer) that answers the
        # other family's frames, as the real servers share the addresses; None: they are
        # recorded and ignored.
        self.dispatcher = None

    # ---- configuration ----
    def push_instead(self, configs):
        """The next heartbeat is answered by a settings push of these {key: value}."""
        with self._cv:
            self._pushes.append(dict(configs))

    def push(self, configs):
        """Sends a settings push on the newest open connection; False when none is open."""
        frame = self._push_frame(configs)
        with self._cv:
            conns = sorted(self._open.values())
        if not conns:
            return False
        try:
            conns[-1][1].sendall(frame)
        except OSError:
            return False
        return True

    @staticmethod
    def _push_frame(configs):
        return wire.encode(2410, {"sdkVersion": 1, "appId": 2, "peerId": 3, "ctrlFlag": 0,
                                  "configs": dict(configs)})

    # ---- observations ----
    def other_family(self):
        with self._cv:
            return list(self._other)

    # ---- serving ----
    def handle_frame(self, peer, frame):
        """One frame of a connection from peer; the bytes to answer with, or None."""
        cmd = wire.command_of(frame)
        with self._cv:
            number, conn = self._connection(peer)
            if cmd not in FAMILY:
                self._other.append((number, cmd))
                self._changed()
                dispatcher = self.dispatcher
                if dispatcher is None:
                    return None
        if cmd not in FAMILY:
            return dispatcher.dispatch_frame(self.host, number, frame)
        dec = wire.decode(frame) if cmd in wire.LAYOUTS else wire.Decoded(
            wire.WRONG_COMMAND, cmd)
        request = Request(time.monotonic(), number, cmd, dec.seq, dec.result, dec.values)
        return self._record_and_answer(peer, conn, cmd, request, lambda: self._answer(cmd, dec))

    @staticmethod
    def _wrong_command_frame():
        return wire.frame(2499, b"\0\0\0\0")

    def _answer(self, cmd, dec):
        """Caller holds _cv. None for a request without an answer."""
        if cmd == 2403 and self._pushes:
            # A queued settings push answers this heartbeat.
            return self._push_frame(self._pushes.pop(0))
        if cmd == 2401:
            return wire.encode(2402, {"retCode": self.login_code,
                                      "msg": "ok" if self.login_code == 0 else "refused"})
        if cmd == 2403:
            return wire.encode(2404, {"retCode": self.ping_code, "msg": "ok",
                                      "timestamp": dec.values.get("timestamp", 0)})
        if cmd == 2413:
            return wire.encode(2414, {"retCode": self.stat_code, "msg": "ok"})
        return None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, action="append", default=None)
    ap.add_argument("--login-code", type=int, default=0)
    args = ap.parse_args(argv)
    srv = TrackerServer(args.addr, tuple(args.port or [TRACKER_PORT]))
    srv.configure(login_code=args.login_code)
    return run_until_signal(srv, srv.requests,
                            lambda r: "request %d (connection %d)" % (r.command, r.conn_no))


if __name__ == "__main__":
    sys.exit(main())
