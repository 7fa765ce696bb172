"""Stand-in dispatcher for lab runs and end-to-end tests (Python 3 standard library only).

It listens on several loopback addresses (by default 127.0.0.1-3, one port each), cuts the
byte stream into frames by their length field and answers every request of the node with its
answer command:

    9409 hello                -> 9410 (retCode, msg)      9403 download update -> 9404
    9415 download update (V2) -> 9416                     9407 file sync       -> 9408
    9419 file sync (V2)       -> 9420                     9423 delete update   -> 9424
    9426 inventory part       -> 9427

The node's answers to orders (9402, 9406, 9414) are recorded and not answered. The
dispatcher is reached at the tracker servers' addresses and ports, so frames of another
family (a tracker's 24xx) are recorded and ignored (no answer and no close), or handed to
the tracker stand-in set as `tracker`.

Every frame is recorded with its arrival time, address, port, connection number (counted over
all addresses from 1) and decoded values, and every connection with how and when it ended
(connection_end). An order queued with push_order() is written on the next connection on which
the node speaks to the dispatcher, ahead of the first answer (orders_written tells where). The
hello answer's text is `hello_msg`, or what it returns for the connection number when it is a
function. Misbehaviour is set per address:

    answer           normal service (the default)
    silent           record, never answer
    refused          stop listening: connection attempts are refused
    bad_frame        answer with bytes that are not a frame
    unknown_command  answer with a well-formed frame of a command the node does not know
    hello_refused    answer hellos with retCode 1, the rest normally

The frame handling is dispatch_frame(host, conn_no, frame), so a composite server that also
serves another family on the same connection can call it.

As a program:  dispatcher_server.py [--addr 127.0.0.1 --addr 127.0.0.2 ...] [--port N]
"""

import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402
from standin.recording import Watched  # noqa: E402
from standin.servers import FrameTcpServer, log, replies, run_until_signal  # noqa: E402

wire.load_families()

ADDRS = ("127.0.0.1", "127.0.0.2", "127.0.0.3")
MODES = ("answer", "silent", "refused", "bad_frame", "unknown_command", "hello_refused")
# The node's request -> the dispatcher's answer.
ANSWERS = {9409: 9410, 9403: 9404, 9415: 9416, 9407: 9408, 9419: 9420, 9423: 9424, 9426: 9427}
UNKNOWN_COMMAND = 9499


def is_dispatch(command):
    return 9400 <= command <= 9499


class Frame:
    def __init__(self, when, host, port, conn_no, command, result, values, seq=None):
        self.when = when
        self.seq = seq  # the header's sequence (dispatcher frames)
        self.host = host
        self.port = port
        self.conn_no = conn_no
        self.command = command
        self.result = result  # the decode result; None for a frame of another family
        self.values = values

    def __repr__(self):
        return "Frame(%s:%d, conn=%d, cmd=%d, result=%r)" % (
            self.host, self.port, self.conn_no, self.command, self.result)


class _EndWatch:
    """A connection socket that notes how the connection ended: "closed" when the node closed
    it (end of stream), "reset" when a read or write failed."""

    def __init__(self, conn):
        self._conn = conn
        self.how = None

    def recv(self, size):
        try:
            data = self._conn.recv(size)
        except socket.timeout:
            raise
        except OSError:
            self.how = self.how or "reset"
            raise
        if not data:
            self.how = self.how or "closed"
        return data

    def sendall(self, data):
        try:
            return self._conn.sendall(data)
        except OSError:
            self.how = self.how or "reset"
            raise

    def __getattr__(self, name):
        return getattr(self._conn, name)


class _Listener(FrameTcpServer):
    """One address of the dispatcher; everything is decided by the owner."""

    def __init__(self, owner, host, port):
        super().__init__(host, (port,))
        self.owner = owner
        self.name = "dispatcher %s" % host
        self._conn_no = {}  # peer -> connection number

    def _serve(self, conn, peer):
        number = self.owner._opened(self.host, conn)
        self._conn_no[peer] = number
        watch = _EndWatch(conn)
        try:
            super()._serve(watch, peer)
        except OSError:
            pass
        finally:
            self._conn_no.pop(peer, None)
            # Ended while the server stops: its shutdown, whatever the socket saw.
            how = "stopped" if self._stopping.is_set() else (watch.how or "stopped")
            self.owner._closed(self.host, conn, number, how)

    def handle_frame(self, peer, frame):
        return self.owner.dispatch_frame(self.host, self._conn_no.get(peer, 0), frame,
                                         self.ports[0] if self.ports else 0)


class DispatcherServer(Watched):
    """The dispatcher on several addresses. Every public operation may be called from any
    thread."""

    name = "dispatcher"

    def __init__(self, addrs=ADDRS, port=0, verbose=False):
        self.addrs = list(addrs)
        self.verbose = verbose
        self.port = port
        super().__init__()
        # Guarded by _cv:
        self._modes = {a: "answer" for a in self.addrs}
        self._frames = []
        self._orders = []
        self._open = {}  # host -> open connection count
        self._ended = {}  # connection number -> (when, how)
        self._orders_written = []  # (connection number, command)
        self._accepted = {a: 0 for a in self.addrs}
        self.hello_msg = "ok"
        self._listeners = {}
        self._known_ports = {}  # host -> the port it listens on, or would
        # A tracker stand-in (tracker_server.TrackerServer, need not listen) that answers
        # the tracker family's frames, as the real servers share the addresses; None:
        # they are recorded and ignored.
        self.tracker = None

    @staticmethod
    def _free_port(host):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((host, 0))
        port = s.getsockname()[1]
        s.close()
        return port

    # ---- life cycle ----
    def start(self):
        for a in self.addrs:
            if self.mode(a) != "refused":
                self._listeners[a] = _Listener(self, a, self.port).start()
                self._known_ports[a] = self._listeners[a].ports[0]
            else:
                # Nothing listens there, but the lists name a port.
                self._known_ports[a] = self.port or self._free_port(a)
        return self

    def stop(self):
        for lst in list(self._listeners.values()):
            lst.stop()
        self._listeners.clear()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- configuration ----
    def set_mode(self, host, mode):
        """Sets an address's behaviour; "refused" closes its listener, leaving it listens
        again (on the same port)."""
        if mode not in MODES:
            raise ValueError(mode)
        with self._cv:
            before = self._modes[host]
            self._modes[host] = mode
        if mode == "refused" and host in self._listeners:
            self._listeners.pop(host).stop()
        elif before == "refused" and mode != "refused" and host in self._known_ports:
            self._listeners[host] = _Listener(self, host, self._known_ports[host]).start()

    def mode(self, host):
        with self._cv:
            return self._modes[host]

    def push_order(self, frame):
        """Writes this frame on the next connection on which the node speaks to the
        dispatcher, ahead of the answer to its first frame."""
        with self._cv:
            self._orders.append(bytes(frame))

    # ---- observations ----
    def entries(self):
        """The tracker-list entries (for the login stand-in) of every address, in order,
        each with the port it listens on (a refused one: where nothing listens). After
        start()."""
        return [{"ip": wire.ipv4(a), "ports": [self._known_ports[a]]} for a in self.addrs]

    def frames(self, command=None, host=None):
        with self._cv:
            return [f for f in self._frames
                    if (command is None or f.command == command)
                    and (host is None or f.host == host)]

    def accepted(self, host=None):
        with self._cv:
            return sum(n for a, n in self._accepted.items() if host is None or a == host)

    def open_connections(self, host=None):
        with self._cv:
            return sum(n for a, n in self._open.items() if host is None or a == host)

    def connection_end(self, conn_no):
        """(time.monotonic() when it ended, how) of a connection that ended, else None. How:
        "closed" by the node, "reset" (a read or write failed), "stopped" with the server."""
        with self._cv:
            return self._ended.get(conn_no)

    def orders_written(self):
        """(connection number, command) of each pushed order written so far, in order."""
        with self._cv:
            return list(self._orders_written)

    # ---- serving ----
    def _opened(self, host, conn):
        with self._cv:
            self._accepted[host] += 1
            self._open[host] = self._open.get(host, 0) + 1
            self._changed()
            # Connections are numbered over all addresses, from 1.
            return sum(self._accepted.values())

    def _closed(self, host, conn, conn_no, how):
        with self._cv:
            self._open[host] -= 1
            self._ended[conn_no] = (time.monotonic(), how)
            self._changed()

    def _take_order(self):
        with self._cv:
            return self._orders.pop(0) if self._orders else None

    def dispatch_frame(self, host, conn_no, frame, port=0):
        """One frame from the node on a connection to `host`: records it and returns the
        reply bytes (a list, possibly empty)."""
        cmd = wire.command_of(frame)
        if not is_dispatch(cmd) and self.tracker is not None:
            # The tracker stand-in records and answers its own family.
            return replies(self.tracker.handle_frame((host, 0), frame))
        if is_dispatch(cmd):
            dec = wire.decode(frame)
            result, values, seq = dec.result, dec.values, dec.seq
        else:
            result, values, seq = None, {}, None
        with self._cv:
            self._frames.append(Frame(time.monotonic(), host, port, conn_no, cmd, result,
                                      values, seq))
            mode = self._modes.get(host, "answer")
            hello_msg = self.hello_msg
            self._changed()
        if self.verbose:
            log("dispatcher", "%s connection %d: frame %d, %s" % (host, conn_no, cmd, mode))
        # A pushed order goes out on the next connection that speaks the dispatcher's
        # family (the tracker link connects to the same addresses), ahead of the answer.
        order = self._take_order() if is_dispatch(cmd) else None
        pushed = [order] if order is not None else []
        if order is not None:
            with self._cv:
                self._orders_written.append((conn_no, wire.command_of(order)))
                self._changed()
        if not is_dispatch(cmd) or cmd not in ANSWERS or mode == "silent":
            return pushed
        if mode == "bad_frame":
            return pushed + [b"\x07garbage, not a frame of any kind\x07"]
        if mode == "unknown_command":
            return pushed + [wire.frame(UNKNOWN_COMMAND, b"")]
        answer = ANSWERS[cmd]
        if answer == 9427:
            return pushed + [wire.encode(answer, {"retCode": 0})]
        code = 1 if (mode == "hello_refused" and cmd == 9409) else 0
        if callable(hello_msg):
            hello_msg = hello_msg(conn_no)
        return pushed + [wire.encode(answer, {"retCode": code,
                                     "msg": hello_msg if cmd == 9409 else "ok"})]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--addr", action="append", default=None)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args(argv)
    srv = DispatcherServer(args.addr or ADDRS, args.port)
    return run_until_signal(srv, srv.frames,
                            lambda f: "frame %d from %s (connection %d)"
                            % (f.command, f.host, f.conn_no))


if __name__ == "__main__":
    sys.exit(main())
