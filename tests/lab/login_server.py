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
import selectors
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

wire.load_families()

LOGIN_PORTS = (11762, 21762, 31762, 41762, 51762, 61762)
FAULTS = ("close", "garbage", "wrong_command", "silence")
# A request longer than this is not a login request: the connection is dropped.
MAX_REQUEST = 64 * 1024


def server_entry(ip, ports):
    """One entry of a server list: dotted address and its ports."""
    return {"ip": wire.ipv4(ip), "ports": list(ports)}


def parse_entry(text):
    """'1.2.3.4:80,81' -> server entry."""
    ip, _, ports = text.partition(":")
    return server_entry(ip, [int(p) for p in ports.split(",") if p])


class Request:
    def __init__(self, when, port, conn_no, command, result, values):
        self.when = when
        self.port = port
        self.conn_no = conn_no
        self.command = command
        self.result = result  # the decode result, 0 for a well-formed request
        self.values = values

    def __repr__(self):
        return "Request(port=%d, conn=%d, cmd=%d, result=%d)" % (
            self.port, self.conn_no, self.command, self.result)


class _Conn:
    def __init__(self, sock, port, number):
        self.sock = sock
        self.port = port
        self.number = number
        self.inbuf = bytearray()


class LoginServer:
    """Runs on a thread of its own; every public operation may be called from any thread."""

    def __init__(self, addr="127.0.0.1", ports=LOGIN_PORTS):
        self.addr = addr
        self.ports = tuple(ports)
        self._lock = threading.Lock()
        self._cv = threading.Condition(self._lock)
        # Guarded by _lock:
        self.login_code = 0
        self.login_msg = "ok"
        self.token = "lab-access-token-0001"
        self.isp = 3
        self.province = 11
        self.tracker_list = [server_entry("10.1.0.1", [8080])]
        self.stun_list = [server_entry("10.2.0.1", [3478])]
        self.tracker_code = 0
        self.stun_code = 0
        self.query_msg = "ok"
        self.silent = False
        self._faults = []  # [(fault, command or None)]
        self._requests = []
        self._accepted = 0
        self._closed_by_peer = 0
        # Loop state (service thread only, once started):
        self._sel = selectors.DefaultSelector()
        self._listeners = {}  # port -> socket
        self._conns = {}  # socket -> _Conn
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._pending_listen = None
        self._calls = []  # guarded by _lock: work for the service thread
        self._stop = False
        self._thread = None
        self._sel.register(self._wake_r, selectors.EVENT_READ, None)

    # ---- life cycle ----
    def start(self):
        """Binds the listening ports (all six unless refuse() was called) and starts serving.
        A port given as 0 is bound to a free port, which then replaces it in `ports`."""
        bound = []
        for port in self.ports:
            if self._pending_listen is None or port in self._pending_listen:
                port = self._listen(port)
            bound.append(port)
        self.ports = tuple(bound)
        self._pending_listen = None
        self._thread = threading.Thread(target=self._loop, name="login-server", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop = True
        self._wake()
        if self._thread:
            self._thread.join(5)
        for s in list(self._listeners.values()) + [c.sock for c in self._conns.values()]:
            s.close()
        self._listeners.clear()
        self._conns.clear()
        self._wake_r.close()
        self._wake_w.close()
        self._sel.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- configuration ----
    def configure(self, **settings):
        with self._lock:
            for k, v in settings.items():
                if not hasattr(self, k) or k.startswith("_"):
                    raise AttributeError(k)
                setattr(self, k, v)

    def queue_fault(self, fault, command=None, times=1):
        """The next `times` requests (of `command`, or of any command) get `fault`."""
        if fault not in FAULTS:
            raise ValueError(fault)
        with self._lock:
            self._faults.extend([(fault, command)] * times)

    def refuse(self, ports):
        """Stops listening on these ports: a connection attempt there is refused. Called
        before start(), the ports are never opened."""
        ports = set(ports)
        if self._thread is None:
            self._pending_listen = set(self.ports) - ports
            return
        self._call(lambda: self._set_listening(set(self._listeners) - ports))

    def accept_on(self, ports=None):
        """Listens on these ports (default: all six) again."""
        ports = set(self.ports if ports is None else ports)
        self._call(lambda: self._set_listening(set(self._listeners) | ports))

    def listening_ports(self):
        with self._lock:
            return sorted(self._listeners)

    # ---- observations ----
    def requests(self, command=None):
        with self._lock:
            return [r for r in self._requests if command is None or r.command == command]

    def accepted_connections(self):
        with self._lock:
            return self._accepted

    def open_connections(self):
        with self._lock:
            return len(self._conns)

    def closed_by_peer(self):
        """Connections the node closed."""
        with self._lock:
            return self._closed_by_peer

    def wait_for(self, predicate, timeout):
        """Waits until predicate(self) holds (checked on every change); its last value."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                self._lock.release()
                try:
                    ok = predicate(self)
                finally:
                    self._lock.acquire()
                if ok or time.monotonic() >= deadline:
                    return ok
                self._cv.wait(min(0.2, max(0.0, deadline - time.monotonic())))

    def wait_requests(self, count, command=None, timeout=30.0):
        self.wait_for(lambda s: len(s.requests(command)) >= count, timeout)
        return self.requests(command)

    # ---- the loop ----
    def _wake(self):
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass

    def _call(self, fn):
        """Runs fn on the service thread (or at once when it is not running) and waits."""
        if self._thread is None or not self._thread.is_alive():
            fn()
            return
        done = threading.Event()
        with self._lock:
            self._calls.append((fn, done))
        self._wake()
        done.wait(5)

    def _listen(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.addr, port))
        s.listen(16)
        s.setblocking(False)
        port = s.getsockname()[1]
        self._sel.register(s, selectors.EVENT_READ, ("listen", port))
        with self._lock:
            self._listeners[port] = s
        return port

    def _set_listening(self, wanted):
        for port in list(self._listeners):
            if port not in wanted:
                s = self._listeners[port]
                self._sel.unregister(s)
                s.close()
                with self._lock:
                    del self._listeners[port]
        for port in sorted(wanted):
            if port not in self._listeners:
                self._listen(port)

    def _loop(self):
        while not self._stop:
            for key, _ in self._sel.select(0.5):
                if key.data is None:
                    try:
                        self._wake_r.recv(4096)
                    except OSError:
                        pass
                    self._run_calls()
                elif key.data[0] == "listen":
                    self._accept(key.fileobj, key.data[1])
                else:
                    self._read(key.data[1])

    def _run_calls(self):
        with self._lock:
            calls, self._calls = self._calls, []
        for fn, done in calls:
            try:
                fn()
            finally:
                done.set()

    def _accept(self, lsock, port):
        try:
            sock, _ = lsock.accept()
        except OSError:
            return
        sock.setblocking(False)
        with self._lock:
            self._accepted += 1
            conn = _Conn(sock, port, self._accepted)
            self._conns[sock] = conn
            self._cv.notify_all()
        self._sel.register(sock, selectors.EVENT_READ, ("conn", conn))

    def _drop(self, conn, by_peer=False):
        try:
            self._sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()
        with self._lock:
            self._conns.pop(conn.sock, None)
            if by_peer:
                self._closed_by_peer += 1
            self._cv.notify_all()

    def _read(self, conn):
        try:
            data = conn.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self._drop(conn, by_peer=True)
            return
        conn.inbuf += data
        while conn.sock in self._conns:
            if len(conn.inbuf) < 5:
                return
            if conn.inbuf[0] != wire.START_MARK:
                self._drop(conn)  # not our protocol
                return
            total = struct.unpack(">I", bytes(conn.inbuf[1:5]))[0]
            if total < wire.MIN_FRAME or total > MAX_REQUEST:
                self._drop(conn)
                return
            if len(conn.inbuf) < total:
                return
            frame = bytes(conn.inbuf[:total])
            del conn.inbuf[:total]
            self._on_frame(conn, frame)

    def _on_frame(self, conn, frame):
        cmd = wire.command_of(frame)
        dec = wire.decode(frame) if cmd in (1401, 1403, 1405) else wire.Decoded(wire.WRONG_COMMAND, cmd)
        with self._lock:
            self._requests.append(Request(time.monotonic(), conn.port, conn.number, cmd,
                                          dec.result, dec.values))
            fault = None
            for i, (f, c) in enumerate(self._faults):
                if c is None or c == cmd:
                    fault = f
                    del self._faults[i]
                    break
            if fault is None and self.silent:
                fault = "silence"
            answer = None if fault else self._answer(cmd)
            self._cv.notify_all()
        if fault == "close":
            self._drop(conn)
        elif fault == "garbage":
            self._send(conn, b"\x07garbage, not a frame of any kind\x07")
        elif fault == "wrong_command":
            self._send(conn, wire.encode(1401, {"sdkVersion": 1, "token1": "x", "token2": "y"}))
        elif answer is not None:
            self._send(conn, answer)

    def _answer(self, cmd):
        """Caller holds _lock. None for a command the service does not serve."""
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

    def _send(self, conn, data):
        try:
            conn.sock.setblocking(True)
            conn.sock.sendall(data)
            conn.sock.setblocking(False)
        except OSError:
            self._drop(conn)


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
    srv.start()
    print("login service on %s ports %s" % (args.addr, ",".join(map(str, srv.ports))),
          flush=True)
    seen = 0
    try:
        while True:
            time.sleep(0.5)
            reqs = srv.requests()
            for r in reqs[seen:]:
                print("request %d on port %d (connection %d)" % (r.command, r.port, r.conn_no),
                      flush=True)
            seen = len(reqs)
    except KeyboardInterrupt:
        pass
    finally:
        srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
