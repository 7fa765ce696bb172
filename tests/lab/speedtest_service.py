"""The speed-test service of the lab: Debian's nginx serves the configuration document,
the static server list and each server's "test=test" latency file, and passes the uploads
(POST .../upload.php) on to an upload sink of Python's own over a Unix socket, so that
loopback's transmit counter sees each upload byte once.

The sink reads every upload to its end before it answers, held to a rate on demand (all
uploads together, a token bucket), and records what it measured: bytes, and the time from
the first byte it read to the last, per batch of uploads (a speed test's three).

    python3 speedtest_service.py [--addr 127.0.0.21] [--port 80] [--rate-mbit N] --dir DIR

prints "speedtest service ready" once both listen, then one line per finished batch of
three uploads ("sink: uploads 3 bytes N seconds S kbit/s K", kbit of 1024 bits as the box
counts them), until SIGINT or SIGTERM.
"""

import argparse
import os
import signal
import socketserver
import sys
import threading
import time

from lab_nginx import Nginx

ADDR = "127.0.0.21"

# The service's part of nginx's http block: the documents, and the uploads passed on to
# the sink's socket.
SERVER_CONF = """
    server {{
        listen {addr}:{port};
        root {d}/www;
        location ~ /upload\\.php$ {{
            client_max_body_size 0;
            proxy_request_buffering off;
            proxy_http_version 1.1;
            proxy_read_timeout 120s;
            proxy_pass http://unix:{d}/sink.sock;
        }}
    }}"""


# The client of the configuration document sits at (0, 0); the servers lie east of it,
# one degree of longitude about 111 km. Each server has a directory of its own with its
# latency file beside its upload address.
CLIENT = ('<client ip="10.0.0.1" lat="0" lon="0" isp="Lab ISP" isprating="3.7" rating="0" '
          'ispdlavg="0" ispulavg="0" loggedin="0" country="LD" />')
SERVERS = [("s%d" % i, 0.1 * i) for i in range(1, 8)]


def config_document():
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<settings>\n%s\n'
            '<server-config threadcount="4" ignoreids="" notonmap="" forcepingid="" />\n'
            '</settings>\n' % CLIENT)


def server_list(base):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<settings>", "<servers>"]
    for name, lon in SERVERS:
        lines.append('<server url="%s/%s/upload.php" lat="0" lon="%.2f" name="Town %s" '
                     'country="Lab" cc="LB" sponsor="Lab" id="%s" host="%s" />'
                     % (base, name, lon, name, name[1:], base[7:]))
    lines += ["</servers>", "</settings>", ""]
    return "\n".join(lines)


class Pacer:
    """A token bucket shared by all uploads; rate None: no limit. Any thread."""

    def __init__(self, rate_bps=None):
        self._lock = threading.Lock()
        self.rate = rate_bps
        self._next = time.monotonic()

    def hold(self, rate_bps):
        with self._lock:
            self.rate = rate_bps
            self._next = time.monotonic()

    def take(self, n):
        with self._lock:
            if not self.rate:
                return
            now = time.monotonic()
            start = max(now, self._next)
            self._next = start + n * 8.0 / self.rate
            wait = start - now
        if wait > 0:
            time.sleep(wait)


class Sink(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    """Reads each POST body to its end (paced), then answers 200. Any thread."""

    daemon_threads = True
    CHUNK = 32 * 1024

    def __init__(self, path, pacer, batch=3, on_batch=None):
        if os.path.exists(path):
            os.unlink(path)
        super().__init__(path, SinkHandler)
        self.pacer = pacer
        self.batch = batch
        self.on_batch = on_batch
        self.cv = threading.Condition()
        # Guarded by cv:
        self.uploads = []      # (bytes, first read, last read, complete)
        self.batches = []      # (uploads, bytes, seconds)
        self._open = []

    def record(self, n, first, last, complete):
        with self.cv:
            self.uploads.append((n, first, last, complete))
            self._open.append((n, first, last))
            if len(self._open) == self.batch:
                total = sum(u[0] for u in self._open)
                seconds = max(u[2] for u in self._open) - min(u[1] for u in self._open)
                self.batches.append((self.batch, total, seconds))
                self._open = []
                if self.on_batch:
                    self.on_batch(self.batches[-1])
            self.cv.notify_all()

    def measured(self):
        with self.cv:
            return list(self.batches)


class SinkHandler(socketserver.StreamRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        head, _, rest = head.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip() or 0)
        got = len(rest)
        first = time.monotonic() if got else None
        last = first
        srv = self.server
        while got < length:
            srv.pacer.take(min(Sink.CHUNK, length - got))
            data = self.request.recv(min(Sink.CHUNK, length - got))
            if not data:
                break
            now = time.monotonic()
            if first is None:
                first = now
            last = now
            got += len(data)
        complete = got >= length
        srv.record(got, first or time.monotonic(), last or time.monotonic(), complete)
        if complete:
            body = b"size=%d\n" % got
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close"
                                 b"\r\n\r\n%s" % (len(body), body))


class SpeedtestService:
    """nginx and the sink in directory d; start() returns self, stop() ends both."""

    def __init__(self, d, addr=ADDR, port=80, rate_bps=None, on_batch=None):
        self.d, self.addr, self.port = d, addr, port
        self.base = "http://%s" % addr if port == 80 else "http://%s:%d" % (addr, port)
        self.pacer = Pacer(rate_bps)
        self.on_batch = on_batch
        self.nginx = Nginx(d, SERVER_CONF.format(d=d, addr=addr, port=port), addr, port)
        self.sink = None

    def start(self):
        www = os.path.join(self.d, "www")
        os.makedirs(www, exist_ok=True)
        self.write("speedtest-config.php", config_document())
        self.write("speedtest-servers-static.php", server_list(self.base))
        for name, _ in SERVERS:
            self.write(os.path.join(name, "latency.txt"), "test=test\n")
        self.sink = Sink(os.path.join(self.d, "sink.sock"), self.pacer, on_batch=self.on_batch)
        threading.Thread(target=self.sink.serve_forever, daemon=True).start()
        self.nginx.start()
        return self

    def write(self, rel, text):
        path = os.path.join(self.d, "www", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def latency_reply(self, name, text):
        """Replaces one server's latency file."""
        self.write(os.path.join(name, "latency.txt"), text)

    def hold(self, rate_bps):
        self.pacer.hold(rate_bps)

    def access(self):
        return self.nginx.access()

    def stop(self):
        self.nginx.stop()
        if self.sink is not None:
            self.sink.shutdown()
            self.sink.server_close()
            self.sink = None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--addr", default=ADDR)
    ap.add_argument("--port", type=int, default=80)
    ap.add_argument("--rate-mbit", type=float, default=0, help="0: no limit")
    ap.add_argument("--dir", required=True)
    args = ap.parse_args(argv)

    def said(batch):
        n, total, seconds = batch
        kbit = total * 8 / 1024.0 / seconds if seconds > 0 else 0
        print("sink: uploads %d bytes %d seconds %.3f kbit/s %.0f" % (n, total, seconds, kbit),
              flush=True)

    rate = args.rate_mbit * 1e6 if args.rate_mbit > 0 else None
    srv = SpeedtestService(args.dir, args.addr, args.port, rate, on_batch=said).start()
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    print("speedtest service ready on %s" % srv.base, flush=True)
    try:
        while not done.wait(0.5):
            pass
    finally:
        srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
