"""Stand-in for the HTTP log collector that receives the node's statistics posts (port 8885).

Every request is read whole (head, then Content-Length bytes of body), recorded, and answered
with 200 and "Connection: close", after which the connection is closed. With hang set, requests
are recorded but never answered and their connections stay open until hang is cleared or the
collector stops, as a collector that has stopped answering would.

    c = LogCollector("127.0.0.1", 0).start()
    ... c.requests  -> [Request(method, path, version, headers (name -> value), body bytes)]
    c.wait_for(lambda reqs: len(reqs) >= 1, timeout=10)
    c.stop()

Runs on its own threads; start() binds and returns, stop() closes everything and joins.
"""

import collections
import threading

import labwait
from standin.servers import TcpServer, log

DEFAULT_PORT = 8885
MAX_HEAD = 64 * 1024
MAX_BODY = 64 * 1024 * 1024

Request = collections.namedtuple("Request", "method path version headers body peer")


def parse_head(head):
    """(method, path, version, headers) of a request head; ValueError when it is not one."""
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise ValueError("bad request line %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise ValueError("bad header line %r" % line)
        headers[name.strip()] = value.strip()
    return parts[0], parts[1], parts[2], headers


class LogCollector(TcpServer):
    name = "collector"

    def __init__(self, addr="127.0.0.1", port=DEFAULT_PORT):
        super().__init__(addr, (port,))
        self.addr = addr
        self.port = port
        self.requests = []
        self.refused = 0  # requests that could not be read (bad head, short body)
        self._hang = threading.Event()
        self._cond = threading.Condition()
        self._held = []

    @property
    def hang(self):
        return self._hang.is_set()

    @hang.setter
    def hang(self, value):
        if value:
            self._hang.set()
            return
        self._hang.clear()
        with self._cond:
            held, self._held = self._held, []
        for conn in held:
            self._answer(conn)

    def start(self):
        super().start()
        self.port = self.ports[0]
        return self

    def stop(self):
        super().stop(join_s=5)
        with self._cond:
            held, self._held = self._held, []
        for conn in held:
            conn.close()

    def wait_for(self, cond, timeout=10, what=None):
        """Waits until cond(requests so far) holds; timeout is stretched for the build."""
        def holds():
            with self._cond:
                return cond(list(self.requests))
        return bool(labwait.wait_for(holds, timeout, what, cv=self._cond))

    def _read_request(self, conn):
        buf = b""
        while b"\r\n\r\n" not in buf:
            if len(buf) > MAX_HEAD:
                raise ValueError("head too long")
            data = conn.recv(65536)
            if not data:
                raise ValueError("closed before the head ended")
            buf += data
        head, _, rest = buf.partition(b"\r\n\r\n")
        method, path, version, headers = parse_head(head)
        length = int(headers.get("Content-Length", "0"))
        if length < 0 or length > MAX_BODY:
            raise ValueError("Content-Length %d out of range" % length)
        while len(rest) < length:
            data = conn.recv(min(65536, length - len(rest)))
            if not data:
                raise ValueError("closed after %d of %d body bytes" % (len(rest), length))
            rest += data
        return method, path, version, headers, rest[:length]

    def _serve(self, conn, peer):
        conn.settimeout(30)
        try:
            method, path, version, headers, body = self._read_request(conn)
        except (ValueError, OSError) as e:
            log(self.name, "refused a request from %s: %s" % (peer, e))
            with self._cond:
                self.refused += 1
                self._cond.notify_all()
            conn.close()
            return
        with self._cond:
            self.requests.append(Request(method, path, version, headers, body, peer))
            self._cond.notify_all()
            if self._hang.is_set():
                self._held.append(conn)
                return
        self._answer(conn)

    @staticmethod
    def _answer(conn):
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass
        conn.close()
