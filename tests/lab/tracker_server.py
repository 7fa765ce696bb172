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
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402
from standin.servers import FrameTcpServer, log  # noqa: E402

wire.load_families()

TRACKER_PORT = 14763
FAULTS = ("close", "garbage", "wrong_command", "silence")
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


class TrackerServer(FrameTcpServer):
    """Every public operation may be called from any thread."""

    name = "tracker"

    def __init__(self, host="127.0.0.1", ports=(TRACKER_PORT,)):
        super().__init__(host, ports)
        self._cv = threading.Condition()
        # Guarded by _cv:
        self.login_code = 0
        self.ping_code = 0
        self.stat_code = 0
        self.silent = False
        self._faults = []  # [(fault, command or None)]
        self._pushes = []  # configs answering the next heartbeats instead
        self._requests = []
        self._other = []  # frames of the other family: (conn_no, command)
        # A dispatcher stand-in (dispatcher_server.DispatcherServer) that answers the
        # other family's frames, as the real servers share the addresses; None: they are
        # recorded and ignored.
        self.dispatcher = None
        self._accepted = 0
        self._open = {}  # peer -> (connection number, socket)
        self._closed_by_peer = 0
        self._closing = set()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- configuration ----
    def configure(self, **settings):
        with self._cv:
            for k, v in settings.items():
                if k.startswith("_") or not hasattr(self, k):
                    raise AttributeError(k)
                setattr(self, k, v)

    def queue_fault(self, fault, command=None, times=1):
        if fault not in FAULTS:
            raise ValueError(fault)
        with self._cv:
            self._faults.extend([(fault, command)] * times)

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
    def requests(self, command=None):
        with self._cv:
            return [r for r in self._requests if command is None or r.command == command]

    def other_family(self):
        with self._cv:
            return list(self._other)

    def accepted_connections(self):
        with self._cv:
            return self._accepted

    def open_connections(self):
        with self._cv:
            return len(self._open)

    def closed_by_peer(self):
        with self._cv:
            return self._closed_by_peer

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while True:
            ok = predicate(self)
            if ok or time.monotonic() >= deadline:
                return ok
            with self._cv:
                self._cv.wait(min(0.2, max(0.0, deadline - time.monotonic())))

    def wait_requests(self, count, command=None, timeout=30.0):
        self.wait_for(lambda s: len(s.requests(command)) >= count, timeout)
        return self.requests(command)

    # ---- serving ----
    def _serve(self, conn, peer):
        with self._cv:
            self._accepted += 1
            self._open[peer] = (self._accepted, conn)
            self._cv.notify_all()
        try:
            super()._serve(conn, peer)
        finally:
            with self._cv:
                self._open.pop(peer, None)
                if peer not in self._closing:
                    self._closed_by_peer += 1
                self._closing.discard(peer)
                self._cv.notify_all()

    def handle_frame(self, peer, frame):
        """One frame of a connection from peer; the bytes to answer with, or None."""
        cmd = wire.command_of(frame)
        with self._cv:
            number, conn = self._open.get(peer, (0, None))
            if cmd not in FAMILY:
                self._other.append((number, cmd))
                self._cv.notify_all()
                dispatcher = self.dispatcher
                if dispatcher is None:
                    return None
        if cmd not in FAMILY:
            return dispatcher.dispatch_frame(self.host, number, frame)
        with self._cv:
            dec = wire.decode(frame) if cmd in wire.LAYOUTS else wire.Decoded(
                wire.WRONG_COMMAND, cmd)
            self._requests.append(Request(time.monotonic(), number, cmd, dec.seq, dec.result,
                                          dec.values))
            fault = None
            for i, (f, c) in enumerate(self._faults):
                if c is None or c == cmd:
                    fault = f
                    del self._faults[i]
                    break
            if fault is None and self.silent:
                fault = "silence"
            answer = None
            if fault is None:
                if cmd == 2403 and self._pushes:
                    answer = self._push_frame(self._pushes.pop(0))
                else:
                    answer = self._answer(cmd, dec)
            if fault == "close":
                self._closing.add(peer)
            self._cv.notify_all()
        if fault == "close" and conn is not None:
            log(self.name, "closing the connection of %s:%d on request %d" % (peer + (cmd,)))
            conn.shutdown(socket.SHUT_RDWR)
            return None
        if fault == "garbage":
            return b"\x07garbage, not a frame of any kind\x07"
        if fault == "wrong_command":
            return wire.frame(2499, b"\0\0\0\0")
        return answer

    def _answer(self, cmd, dec):
        """Caller holds _cv. None for a request without an answer."""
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
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    srv.start()
    seen = 0
    try:
        while not stop.wait(0.5):
            reqs = srv.requests()
            for r in reqs[seen:]:
                log(srv.name, "request %d (connection %d)" % (r.command, r.conn_no))
            seen = len(reqs)
    finally:
        srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
