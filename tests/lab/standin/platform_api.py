"""The device platform's local HTTP API and its port file, as seednode asks them at start-up.

The node reads INSTALL/etc/vire/vire_monitor/rpc_port.json for the port and sends one
GET /api?method=all&cp=velmora to 127.0.0.1 on it. The answer is a JSON object with the
node's directories and bandwidth settings. Modes of this stand-in:

  whole   the answer in one write (Content-Length)
  split   the answer in three writes 100 ms apart, without Content-Length (close ends it)
  silent  accept the connection and the request, never answer
  error   "500 Internal Server Error" with a JSON-looking body
"""

import json
import os
import socket
import threading
import time

from .servers import log

PORT_FILE = "etc/vire/vire_monitor/rpc_port.json"
DEFAULT_PORT = 49193
MODES = ("whole", "split", "silent", "error")


def write_port_file(install_path, port, raw=None):
    """Writes the port file under install_path; raw replaces the JSON text."""
    path = os.path.join(install_path, PORT_FILE)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(raw if raw is not None else json.dumps({"rpc_port": port}))
    return path


class PlatformApi:
    name = "platform"

    def __init__(self, answer=None, mode="whole", host="127.0.0.1", port=0):
        if mode not in MODES:
            raise ValueError("mode must be one of %s" % (MODES,))
        self.answer = answer if answer is not None else {}
        self.mode = mode
        self.host = host
        self.wanted = port
        self.port = None
        self.requests = []  # request lines seen
        self._sock = None
        self._stopping = threading.Event()
        self._threads = []
        self._conns = []

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.wanted))
        s.listen(8)
        s.settimeout(0.2)
        self._sock = s
        self.port = s.getsockname()[1]
        self._spawn(self._accept_loop)
        log(self.name, "local API on http://%s:%d (%s)" % (self.host, self.port, self.mode))
        return self

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._conns.append(conn)
            self._spawn(self._serve, conn)

    def _read_head(self, conn):
        data = b""
        conn.settimeout(0.2)
        while b"\r\n\r\n" not in data and len(data) < 16384:
            if self._stopping.is_set():
                return None
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return None
            data += chunk
        return data.split(b"\r\n", 1)[0].decode("latin-1")

    def _serve(self, conn):
        try:
            line = self._read_head(conn)
            if line is None:
                return
            self.requests.append(line)
            log(self.name, "%s -> %s" % (line, self.mode))
            body = json.dumps(self.answer).encode()
            if self.mode == "silent":
                self._stopping.wait()
                return
            if self.mode == "error":
                conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json"
                             b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
                return
            if self.mode == "whole":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Connection: close\r\n\r\n")
            cut = [0, len(body) // 3, 2 * len(body) // 3, len(body)]
            for a, b in zip(cut, cut[1:]):
                time.sleep(0.1)
                conn.sendall(body[a:b])
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self._stopping.set()
        if self._sock:
            self._sock.close()
        for c in self._conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(2)
