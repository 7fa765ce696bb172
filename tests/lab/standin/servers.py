"""Frame-cutting server bases for the stand-ins.

TcpServer accepts connections and serves each on a thread of its own. FrameTcpServer, on top
of it, cuts each byte stream into frames by the frame's own length field (bytes 1-4,
big-endian); FrameUdpServer takes one frame per datagram. Both check
the marks and the minimum size with wire.check_frame and hand every good frame to
handle_frame(peer, frame), whose return value (bytes, a list of bytes, or None) is sent back.
A bad frame is logged and dropped; on TCP it also ends the connection, since the stream can no
longer be cut. Each server runs on its own threads; start() binds and returns, stop() closes
everything and joins.
"""

import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import wire

# The kernel's receive stamps in nanoseconds (Linux; Python names no constant for it).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

# Frames larger than this are refused (the node's largest message buffer is 8 KiB).
MAX_FRAME = 64 * 1024


def log(name, text):
    sys.stdout.write("%s [%s] %s\n" % (time.strftime("%H:%M:%S"), name, text))
    sys.stdout.flush()


class Background:
    """A daemon thread running `_run` (which watches `_stop`) from start() until stop()."""

    def __init__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self, timeout=5):
        self._stop.set()
        self._thread.join(timeout)

    def _run(self):
        raise NotImplementedError


class QuietHandler(BaseHTTPRequestHandler):
    """An HTTP/1.1 request handler that logs nothing; body() reads the request's body
    (its Content-Length bytes, at most limit)."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def body(self, limit=None):
        length = int(self.headers.get("Content-Length") or 0)
        if limit is not None:
            length = min(length, limit)
        return self.rfile.read(length) if length > 0 else b""


class HttpServer:
    """An http.server handler class served on threads of its own, one per request: start()
    returns at once (and the server), stop() shuts it down, closes it and joins. port is
    the bound port (0 picks a free one); wrap, when given, takes the listening socket and
    returns the one to serve on (a TLS socket, say)."""

    def __init__(self, addr, port, handler, wrap=None):
        self.httpd = ThreadingHTTPServer((addr, port), handler)
        self.httpd.daemon_threads = True
        if wrap is not None:
            self.httpd.socket = wrap(self.httpd.socket)
        self.port = self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(5)


class FrameCutter:
    """Collects stream bytes and yields whole frames; raises ValueError on a bad frame."""

    def __init__(self, max_frame=MAX_FRAME):
        self.buf = bytearray()
        self.max_frame = max_frame

    def feed(self, data):
        self.buf += data
        frames = []
        while len(self.buf) >= 5:
            if self.buf[0] != wire.START_MARK:
                raise ValueError("frame does not start with 0x02")
            total = struct.unpack(">I", bytes(self.buf[1:5]))[0]
            if total < wire.MIN_FRAME or total > self.max_frame:
                raise ValueError("frame length %d out of range" % total)
            if len(self.buf) < total:
                break
            frame = bytes(self.buf[:total])
            del self.buf[:total]
            if wire.check_frame(frame, self.max_frame) != wire.OK:
                raise ValueError("frame without its end mark")
            frames.append(frame)
        return frames


def replies(result):
    """What handle_frame returned (bytes, a list of bytes, or None) as a list of bytes."""
    if result is None:
        return []
    if isinstance(result, (bytes, bytearray)):
        return [bytes(result)]
    return [bytes(r) for r in result]


class TcpServer:
    """Listening TCP sockets (one per port) with a thread per accepted connection, which runs
    _serve(conn, peer); _serve closes or keeps the connection. stop() closes the listeners,
    shuts down the connections still being served and joins the threads."""

    name = "tcp"

    def __init__(self, host="127.0.0.1", ports=(0,)):
        self.host = host
        self.wanted = list(ports)
        self.ports = []
        self._listeners = []
        self._conns = set()
        self._lock = threading.Lock()
        self._threads = []
        self._stopping = threading.Event()

    def _serve(self, conn, peer):
        conn.close()

    def start(self):
        for port in self.wanted:
            self._listen(port)
        log(self.name, "listening on tcp %s %s" % (self.host, self.ports))
        return self

    def _listen(self, port):
        """Binds and listens on one more port (0: a free one, named in `ports` from then on)
        and accepts there; the listening socket."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, port))
        s.listen(16)
        s.settimeout(0.2)
        self._listeners.append(s)
        if s.getsockname()[1] not in self.ports:
            self.ports.append(s.getsockname()[1])
        self._spawn(self._accept_loop, s)
        return s

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def _accept_loop(self, listener):
        while not self._stopping.is_set():
            try:
                conn, peer = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._conns.add(conn)
            self._spawn(self._run, conn, peer)

    def _run(self, conn, peer):
        try:
            self._serve(conn, peer)
        finally:
            with self._lock:
                self._conns.discard(conn)

    def stop(self, join_s=2):
        self._stopping.set()
        for s in self._listeners:
            s.close()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(join_s)


class RefusablePorts:
    """Mixed in before a TcpServer: ports can be refused (never opened, or their listening
    ended at once) and listened on again. Any thread."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._refused = set()  # ports not to listen on
        self._by_port = {}  # listening port -> socket

    def start(self):
        """Binds the listening ports, except those refused, and starts serving. A port given
        as 0 is bound to a free port, which then takes its place in `ports`."""
        self.wanted = [p for p in self.wanted if p == 0 or p not in self._refused]
        super().start()
        self._by_port = dict(zip(self.ports, self._listeners))
        return self

    def refuse(self, ports=None):
        """Stops listening on these ports (all by default): a connection attempt there is
        refused. Before start(), the ports are never opened."""
        ports = set(self.ports if ports is None else ports)
        self._refused |= ports
        for port in ports:
            lsock = self._by_port.pop(port, None)
            if lsock is not None:
                # shutdown ends the listening at once, even while the accept thread waits.
                try:
                    lsock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                lsock.close()

    def accept_on(self, ports):
        """Listens on these ports again."""
        for port in ports:
            self._refused.discard(port)
            if port in self._by_port:
                continue
            self._by_port[port] = self._listen(port)

    def listening_ports(self):
        return sorted(self._by_port)


class FrameTcpServer(TcpServer):
    """One listening TCP socket per port; override handle_frame(peer, frame)."""

    def __init__(self, host="127.0.0.1", ports=(0,)):
        super().__init__(host, ports)
        self.frames = []  # every good frame received, for tests

    def handle_frame(self, peer, frame):
        return None

    def _serve(self, conn, peer):
        cutter = FrameCutter()
        conn.settimeout(0.2)
        try:
            while not self._stopping.is_set():
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    return
                try:
                    frames = cutter.feed(data)
                except ValueError as e:
                    log(self.name, "bad frame from %s:%d: %s; closing" % (peer[0], peer[1], e))
                    return
                for frame in frames:
                    self.frames.append(frame)
                    for reply in replies(self.handle_frame(peer, frame)):
                        conn.sendall(reply)
        except OSError:
            return
        finally:
            conn.close()


class FrameUdpServer:
    """One UDP socket per port; one frame per datagram; override handle_frame(peer, frame)."""

    name = "udp"

    def __init__(self, host="127.0.0.1", ports=(0,)):
        self.host = host
        self.wanted = list(ports)
        self.ports = []
        self.sockets = []
        self._threads = []
        self._stopping = threading.Event()
        self._arrival = threading.local()
        self.frames = []

    def handle_frame(self, peer, frame):
        return None

    def arrived(self):
        """When the datagram being handled reached this socket, on time.monotonic()'s scale,
        from the kernel's receive stamp: on loopback that is the moment the node sent it,
        however late this thread got to read it."""
        return getattr(self._arrival, "at", None) or time.monotonic()

    def start(self):
        for port in self.wanted:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((self.host, port))
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            s.settimeout(0.2)
            self.sockets.append(s)
            self.ports.append(s.getsockname()[1])
            t = threading.Thread(target=self._loop, args=(s,), daemon=True)
            t.start()
            self._threads.append(t)
        log(self.name, "listening on udp %s %s" % (self.host, self.ports))
        return self

    def _loop(self, s):
        while not self._stopping.is_set():
            try:
                data, ancillary, _, peer = s.recvmsg(65536, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            self._arrival.at = _arrival_of(ancillary)
            if wire.check_frame(data, MAX_FRAME) != wire.OK:
                log(self.name, "bad datagram of %d bytes from %s:%d dropped"
                    % (len(data), peer[0], peer[1]))
                continue
            self.frames.append(data)
            for reply in replies(self.handle_frame(peer, data)):
                try:
                    s.sendto(reply, peer)
                except OSError as e:
                    log(self.name, "send to %s:%d failed: %s" % (peer[0], peer[1], e))

    def stop(self):
        self._stopping.set()
        for s in self.sockets:
            s.close()
        for t in self._threads:
            t.join(2)


def _arrival_of(ancillary):
    """The kernel's receive stamp (SO_TIMESTAMPNS, wall clock) on time.monotonic()'s scale,
    or None without one."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            sec, nsec = struct.unpack("qq", data[:16])
            return time.monotonic() - (time.time() - (sec + nsec / 1e9))
    return None


def run_until_signal(server, seen=None, describe=None, ready=None):
    """A stand-in as a program: starts server and serves until SIGTERM or SIGINT, then stops
    it. ready, if given, runs once the server serves (to say so). With seen (a function
    returning what came so far, in order) and describe (one item as text), logs each new
    item every half second."""
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    server.start()
    if ready is not None:
        ready()
    count = 0
    try:
        while not stop.wait(0.5):
            if seen is None:
                continue
            items = seen()
            for item in items[count:]:
                log(server.name, describe(item))
            count = len(items)
    finally:
        server.stop()
    return 0
