#!/usr/bin/env python3
"""Stand-in content server for the range-download lab tests.

Serves the files under --root by path and honours "Range: bytes=A-B" with
206, Content-Length and Content-Range. Misbehaves on demand through the
query string of the request:

  status=N        answer with status N and a short body
  chunked=1       chunked body, no Content-Length
  close_after=N   close the connection after N body bytes
  stall=1         read the request, never answer
  throttle=N      write the body N bytes at a time, 10 ms apart
  redirect=URL    302 to URL (relative URLs as they are)
  noloc=1         302 without Location
  loop=1          302 to this same path and query
  extra=N         N bytes after the body that Content-Length does not count
  longheader=1    an 8 KiB header line before the body
  length=N        declare Content-Length N whatever the range
  keepalive=1     "Connection: keep-alive", and serve the next request
  reason=0        status line without a reason phrase ("HTTP/1.1 204")
  nolength=1      no Content-Length: the body ends when the connection closes
  lower=1         header names in lower case, no space after the colon
  chunk=N         chunked=1 with chunks of N bytes (default 1000)
  ext=1           chunked=1 with a chunk extension on every size line
  headbytes=N     an N-byte header line before the blank line
  split=A,B,...   write the whole answer in pieces cut at these byte offsets;
                  with gate=NAME, piece i (from 1) waits until the file
                  NAME.i exists under --root (the test creates it)

Every request head is appended to --log as one JSON line: the port, the
connection number, the request line, the header lines in order and, when the
request has a Content-Length, its body.
Standard library only.
"""

import argparse
import io
import json
import os
import socket
import socketserver
import threading
import time
import urllib.parse

_conn_lock = threading.Lock()
_conn_count = [0]


def read_head(rfile):
    lines = []
    while True:
        line = rfile.readline(65537)
        if not line:
            return None
        line = line.rstrip(b"\r\n")
        if not line:
            return lines
        lines.append(line.decode("latin-1"))


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        with _conn_lock:
            _conn_count[0] += 1
            conn = _conn_count[0]
        while True:
            head = read_head(self.rfile)
            if not head:
                return
            if not self.answer(conn, head):
                return

    def log(self, conn, head, body):
        record = {"port": self.server.server_address[1], "conn": conn,
                  "line": head[0], "headers": head[1:]}
        if body:
            record["body"] = body.decode("latin-1")
        with _conn_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps(record) + "\n")

    def answer(self, conn, head):
        # A request body (Content-Length) is read and logged with its head.
        body = b""
        for h in head[1:]:
            name, _, value = h.partition(":")
            if name.strip().lower() == "content-length" and value.strip().isdigit():
                body = self.rfile.read(int(value.strip()))
        self.log(conn, head, body)
        keep = self.compose(conn, head)
        if isinstance(self.out, io.BytesIO):
            self.write_split(self.out.getvalue())
        return keep

    def write_split(self, data):
        q = self.query
        cuts = [int(c) for c in q["split"].split(",") if c] + [len(data)]
        gate = q.get("gate")
        at = 0
        for i, cut in enumerate(cuts):
            if i > 0 and gate:
                flag = os.path.join(self.server.root, "%s.%d" % (gate, i))
                while not os.path.exists(flag):
                    time.sleep(0.005)
            self.wfile.write(data[at:cut])
            self.wfile.flush()
            at = cut

    def compose(self, conn, head):
        parts = head[0].split(" ")
        target = parts[1] if len(parts) > 1 else "/"
        url = urllib.parse.urlsplit(target)
        q = dict(urllib.parse.parse_qsl(url.query))
        self.query = q
        headers = {}
        for h in head[1:]:
            name, _, value = h.partition(":")
            headers[name.strip().lower()] = value.strip()
        keep = q.get("keepalive") == "1"
        self.out = io.BytesIO() if "split" in q else self.wfile
        w = self.out
        conn_line = "Connection: keep-alive\r\n" if keep else "Connection: close\r\n"
        if q.get("stall") == "1":
            self.out = self.wfile
            while self.rfile.read(1):
                pass
            return False

        def status_line(status):
            if q.get("reason") == "0":
                status = status.split(" ")[0]
            return "HTTP/1.1 %s\r\n" % status

        def field(name, value):
            if q.get("lower") == "1":
                return "%s:%s\r\n" % (name.lower(), value)
            return "%s: %s\r\n" % (name, value)

        def filler():
            n = int(q.get("headbytes", 0))
            return "X-Filler: %s\r\n" % ("f" * n) if n else ""

        if q.get("noloc") == "1" or "redirect" in q or q.get("loop") == "1":
            loc = ""
            if "redirect" in q:
                loc = field("Location", q["redirect"])
            elif q.get("loop") == "1":
                loc = field("Location", target)
            w.write((status_line("302 Found") + loc + field("Content-Length", 5) + conn_line +
                     "\r\nmoved").encode())
            w.flush()
            return keep
        if "status" in q:
            body = b"status %s" % q["status"].encode()
            length = "" if q.get("nolength") == "1" else field("Content-Length", len(body))
            if q["status"] in ("204", "304"):
                body, length = b"", ""
            w.write((status_line("%s Whatever" % q["status"]) + length + conn_line + "\r\n").encode() + body)
            w.flush()
            return keep and q.get("nolength") != "1"
        path = os.path.join(self.server.root, url.path.lstrip("/"))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            body = b"not found"
            w.write((status_line("404 Not Found") + field("Content-Length", len(body)) + conn_line +
                     "\r\n").encode() + body)
            w.flush()
            return keep
        status = "200 OK"
        extra_head = filler()
        rng = headers.get("range", "")
        if rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            start = int(a or 0)
            end = min(int(b) if b else len(data) - 1, len(data) - 1)
            extra_head += field("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
            data = data[start:end + 1]
            status = "206 Partial Content"
        if q.get("longheader") == "1":
            extra_head += "X-Long: %s\r\n" % ("x" * 8192)
        if q.get("chunked") == "1":
            size = int(q.get("chunk", 1000))
            ext = ";ext=1" if q.get("ext") == "1" else ""
            w.write((status_line(status) + field("Transfer-Encoding", "chunked") + extra_head + conn_line +
                     "\r\n").encode())
            for i in range(0, len(data), size):
                piece = data[i:i + size]
                w.write(b"%x%s\r\n" % (len(piece), ext.encode()) + piece + b"\r\n")
            w.write(b"0\r\n\r\n")
            w.flush()
            return keep
        if q.get("nolength") == "1":
            w.write((status_line(status) + extra_head + "Connection: close\r\n\r\n").encode() + data)
            w.flush()
            return False
        length = int(q.get("length", len(data)))
        w.write((status_line(status) + field("Content-Length", length) + extra_head + conn_line +
                 "\r\n").encode())
        w.flush()
        if "close_after" in q:
            w.write(data[:int(q["close_after"])])
            w.flush()
            return False
        step = int(q.get("throttle", 0)) or len(data) or 1
        for i in range(0, len(data), step):
            w.write(data[i:i + step])
            w.flush()
            if q.get("throttle"):
                time.sleep(0.01)
        if "extra" in q:
            w.write(b"E" * int(q["extra"]))
            w.flush()
        return keep


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, action="append", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()
    servers = []
    for port in args.port:
        s = Server((args.host, port), Handler)
        s.root = args.root
        s.log_path = args.log
        threading.Thread(target=s.serve_forever, daemon=True).start()
        servers.append(s)
    print("ready", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
