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

Every request head is appended to --log as one JSON line: the port, the
connection number, the request line and the header lines in order.
Standard library only.
"""

import argparse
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

    def log(self, conn, head):
        with _conn_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps({"port": self.server.server_address[1], "conn": conn,
                                "line": head[0], "headers": head[1:]}) + "\n")

    def answer(self, conn, head):
        self.log(conn, head)
        parts = head[0].split(" ")
        target = parts[1] if len(parts) > 1 else "/"
        url = urllib.parse.urlsplit(target)
        q = dict(urllib.parse.parse_qsl(url.query))
        headers = {}
        for h in head[1:]:
            name, _, value = h.partition(":")
            headers[name.strip().lower()] = value.strip()
        keep = q.get("keepalive") == "1"
        w = self.wfile
        conn_line = "Connection: keep-alive\r\n" if keep else "Connection: close\r\n"
        if q.get("stall") == "1":
            while self.rfile.read(1):
                pass
            return False
        if q.get("noloc") == "1" or "redirect" in q or q.get("loop") == "1":
            loc = ""
            if "redirect" in q:
                loc = "Location: %s\r\n" % q["redirect"]
            elif q.get("loop") == "1":
                loc = "Location: %s\r\n" % target
            w.write(("HTTP/1.1 302 Found\r\n%sContent-Length: 5\r\n%s\r\nmoved" % (loc, conn_line)).encode())
            w.flush()
            return keep
        if "status" in q:
            body = b"status %s" % q["status"].encode()
            w.write(("HTTP/1.1 %s Whatever\r\nContent-Length: %d\r\n%s\r\n" % (q["status"], len(body), conn_line)).encode() + body)
            w.flush()
            return keep
        path = os.path.join(self.server.root, url.path.lstrip("/"))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            body = b"not found"
            w.write(("HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n%s\r\n" % (len(body), conn_line)).encode() + body)
            w.flush()
            return keep
        status = "200 OK"
        extra_head = ""
        rng = headers.get("range", "")
        if rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            start = int(a or 0)
            end = min(int(b) if b else len(data) - 1, len(data) - 1)
            extra_head = "Content-Range: bytes %d-%d/%d\r\n" % (start, end, len(data))
            data = data[start:end + 1]
            status = "206 Partial Content"
        if q.get("longheader") == "1":
            extra_head += "X-Long: %s\r\n" % ("x" * 8192)
        if q.get("chunked") == "1":
            w.write(("HTTP/1.1 %s\r\nTransfer-Encoding: chunked\r\n%s%s\r\n" % (status, extra_head, conn_line)).encode())
            for i in range(0, len(data), 1000):
                piece = data[i:i + 1000]
                w.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            w.write(b"0\r\n\r\n")
            w.flush()
            return keep
        length = int(q.get("length", len(data)))
        w.write(("HTTP/1.1 %s\r\nContent-Length: %d\r\n%s%s\r\n" % (status, length, extra_head, conn_line)).encode())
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
