"""What the stand-ins share besides cutting frames: state guarded by one condition that a
test waits on with a deadline, what was received kept in order, and, for the TCP ones, the
book of connections and the queue of faults to answer requests with.

Watched is a cooperative base: a stand-in lists it before its server base
(class X(Watched, FrameTcpServer)) or alone, and its __init__ passes on what it is given.
"""

import socket
import threading

import labwait
from standin.servers import log


def matching(items, command=None, key=lambda item: item.command):
    """The items of one command (key picks it from an item), or all for None."""
    return [i for i in items if command is None or key(i) == command]


class Watched:
    """State guarded by self._cv; every change calls _changed() so waiters look again."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._cv = threading.Condition()

    def _changed(self):
        """Caller holds _cv."""
        self._cv.notify_all()

    def configure(self, **settings):
        """Sets public settings by name; an unknown or private name raises AttributeError."""
        with self._cv:
            for k, v in settings.items():
                if k.startswith("_") or not hasattr(self, k):
                    raise AttributeError(k)
                setattr(self, k, v)

    def wait_for(self, predicate, timeout, what=None):
        """Waits until predicate(self) holds, checking on every change; its last value.
        timeout is a plain build's deadline, stretched for this build (labwait). The
        predicate runs without _cv held, so it may ask other stand-ins too."""
        return labwait.wait_for(lambda: predicate(self), timeout, what, cv=self._cv)


class Request:
    """One request a stand-in received: when (monotonic), the listening port, the
    connection's number, the command, the decode result (0 for a well-formed request) and
    the decoded values."""

    def __init__(self, when, port, conn_no, command, result, values):
        self.when = when
        self.port = port
        self.conn_no = conn_no
        self.command = command
        self.result = result
        self.values = values

    def __repr__(self):
        return "Request(port=%d, conn=%d, cmd=%d, result=%d)" % (
            self.port, self.conn_no, self.command, self.result)


class TrackedRequests(Watched):
    """A FrameTcpServer stand-in that numbers its connections, records every request and
    answers requests with queued faults:

        silence        record, never answer
        garbage        answer with bytes that are not a frame
        close          close the connection instead of answering
        wrong_command  answer with a well-formed frame the node does not expect

    A subclass gives the wrong_command frame (_wrong_command_frame)."""

    FAULTS = ("close", "garbage", "wrong_command", "silence")

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # Guarded by _cv:
        self.silent = False
        self._faults = []  # [(fault, command or None)]
        self._requests = []
        self._accepted = 0
        self._open = {}  # peer address -> (connection number, socket)
        self._closed_by_peer = 0
        self._closing = set()  # peers whose connection this service closes

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def queue_fault(self, fault, command=None, times=1):
        """The next `times` requests (of `command`, or of any command) get `fault`."""
        if fault not in self.FAULTS:
            raise ValueError(fault)
        with self._cv:
            self._faults.extend([(fault, command)] * times)

    # ---- observations ----
    def requests(self, command=None):
        with self._cv:
            return matching(self._requests, command)

    def wait_requests(self, count, command=None, timeout=30.0):
        self.wait_for(lambda s: len(s.requests(command)) >= count, timeout,
                      "%d requests of command %s at %s" % (count, command, self.name))
        return self.requests(command)

    def accepted_connections(self):
        with self._cv:
            return self._accepted

    def open_connections(self):
        with self._cv:
            return len(self._open)

    def closed_by_peer(self):
        """Connections that ended other than by a queued close fault: the node closed them
        (or sent something that was not a frame)."""
        with self._cv:
            return self._closed_by_peer

    # ---- serving ----
    def _serve(self, conn, peer):
        with self._cv:
            self._accepted += 1
            self._open[peer] = (self._accepted, conn)
            self._changed()
        try:
            super()._serve(conn, peer)
        finally:
            with self._cv:
                self._open.pop(peer, None)
                if peer not in self._closing:
                    self._closed_by_peer += 1
                self._closing.discard(peer)
                self._changed()

    def _connection(self, peer):
        """Caller holds _cv. (connection number, socket) of peer, (0, None) when unknown."""
        return self._open.get(peer, (0, None))

    def _take_fault(self, peer, cmd):
        """Caller holds _cv. The fault this request gets, or None; a close is booked so the
        connection's end does not count as the peer's."""
        fault = None
        for i, (f, c) in enumerate(self._faults):
            if c is None or c == cmd:
                fault = f
                del self._faults[i]
                break
        if fault is None and self.silent:
            fault = "silence"
        if fault == "close":
            self._closing.add(peer)
        return fault

    def _record_and_answer(self, peer, conn, cmd, request, answer):
        """Records request (of command cmd, from peer on conn) and returns what to send
        back: answer() (called with _cv held) or what the request's queued fault calls for."""
        with self._cv:
            self._requests.append(request)
            fault = self._take_fault(peer, cmd)
            reply = None if fault else answer()
            self._changed()
        if fault is not None:
            return self._fault_reply(fault, peer, conn, cmd)
        return reply

    def _fault_reply(self, fault, peer, conn, cmd):
        """Acts out a fault other than silence (without _cv held); what to answer with."""
        if fault == "close" and conn is not None:
            log(self.name, "closing the connection of %s:%d on request %d" % (peer + (cmd,)))
            conn.shutdown(socket.SHUT_RDWR)
            return None
        if fault == "garbage":
            return b"\x07garbage, not a frame of any kind\x07"
        if fault == "wrong_command":
            return self._wrong_command_frame()
        return None
