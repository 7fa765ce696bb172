#!/usr/bin/env python3
"""Stand-in for fleetprobe's probe task server (Python 3 standard library).

    python3 tests/lab/task_server.py [--addr 127.0.0.1] [--port 80] [--tls CERT KEY]
                                     [--queue JSON]... [--ready-file PATH] [--log PATH]

POST /task/task_get: the body is the Base64 of "11" "01" and the box's MAC text. The next
queued answer goes out: a task (a JSON object) as Base64 of its JSON text, or, on
demand, {"mode": "status", "status": 500}, {"mode": "empty"} (200, no body),
{"mode": "raw", "body": TEXT} (200, TEXT as it is: garbage, Base64 with a line break)
or {"mode": "redirect", "location": URL} (302). An entry may carry "mac": it then
goes only to the box whose request names that MAC. With nothing queued the answer is
200 with an empty body (no task).
POST /proxylog/proxylog: the body is the Base64 of a result JSON; it is decoded,
recorded (results) and answered with 200.
Every request and result is printed on stdout as one line ("[task] ..."), and with
--log appended to PATH as one JSON line, so a test or the lab's road can follow them.
--tls serves https with the given certificate and key. Port 0 picks a free port; the
ready file then holds it.
"""

import argparse
import base64
import binascii
import json
import os
import ssl
import sys
import threading
import time
from standin.servers import HttpServer, QuietHandler, run_until_signal


def log(text):
    sys.stdout.write("%s [task] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stdout.flush()


def b64decode_lenient(data):
    """What fleetprobe itself would decode: the Base64 text up to its first foreign byte."""
    text = data.decode("latin-1")
    end = 0
    alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    while end < len(text) and text[end] in alphabet:
        end += 1
    text = text[:end]
    rest = len(text) % 4
    text = text[:-1] if rest == 1 else text + "=" * ((4 - rest) % 4)
    try:
        return base64.b64decode(text)
    except binascii.Error:
        return b""


class TaskServer(HttpServer):
    """queue(entry) adds an answer; requests and results record what arrived."""

    def __init__(self, addr="127.0.0.1", port=80, tls=None, log_path=None):
        self.lock = threading.Lock()
        self.cv = threading.Condition(self.lock)
        self.entries = []
        self.requests = []  # (path, decoded body text)
        self.results = []   # (decoded text, parsed JSON or None, monotonic time)
        self.log_path = log_path
        server = self

        class Handler(QuietHandler):
            def do_POST(self):
                server.handle(self, self.body())

            def do_GET(self):
                server.handle(self, b"")

        wrap = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])

            def wrap(sock):
                return ctx.wrap_socket(sock, server_side=True)
        super().__init__(addr, port, Handler, wrap)

    def queue(self, entry):
        with self.lock:
            self.entries.append(entry)

    def record(self, what):
        what["at"] = time.time()
        if self.log_path:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(what) + "\n")

    def take(self, mac):
        with self.lock:
            for i, e in enumerate(self.entries):
                if e.get("mac") in (None, mac):
                    return self.entries.pop(i)
        return None

    def handle(self, req, body):
        path = req.path
        decoded = b64decode_lenient(body).decode("utf-8", "replace")
        if path.endswith("/task/task_get"):
            mac = decoded[4:] if decoded.startswith("1101") else ""
            with self.cv:
                self.requests.append((path, decoded))
                self.cv.notify_all()
            entry = self.take(mac)
            status, extra, out = 200, "", b""
            mode = (entry or {}).get("mode", "task" if entry else "none")
            if mode == "task":
                task = {k: v for k, v in entry.items() if k not in ("mode", "mac")}
                out = base64.b64encode(json.dumps(task).encode())
            elif mode == "status":
                status, out = int(entry["status"]), b"error"
            elif mode == "raw":
                out = entry["body"].encode("latin-1")
            elif mode == "redirect":
                status, extra = 302, "Location: %s\r\n" % entry["location"]
            log("task request %r from mac %s: %s" % (decoded, mac or "?", mode))
            self.record({"request": decoded, "mac": mac, "answer": mode})
        elif path.endswith("/proxylog/proxylog"):
            try:
                parsed = json.loads(decoded)
            except ValueError:
                parsed = None
            with self.cv:
                self.results.append((decoded, parsed, time.monotonic()))
                self.cv.notify_all()
            kind = parsed.get("type") if isinstance(parsed, dict) else "?"
            log("result %s of task %s: %s" % (kind, parsed.get("task_id") if isinstance(
                parsed, dict) else "?", decoded))
            self.record({"result": decoded})
            status, extra, out = 200, "", b"ok"
        else:
            status, extra, out = 404, "", b"not found"
        head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n" % (
            status, len(out), extra)
        req.wfile.write(head.encode() + out)
        req.wfile.flush()
        req.close_connection = True


def main(argv=None):
    p = argparse.ArgumentParser(prog="task_server", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--addr", default="127.0.0.1")
    p.add_argument("--port", type=int, default=80)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--queue", action="append", default=[], metavar="JSON")
    p.add_argument("--ready-file")
    p.add_argument("--log")
    args = p.parse_args(argv)
    srv = TaskServer(args.addr, args.port, args.tls, args.log)
    for q in args.queue:
        srv.queue(json.loads(q))

    def ready():
        log("listening on %s:%d%s" % (args.addr, srv.port, " (https)" if args.tls else ""))
        if args.ready_file:
            with open(args.ready_file + ".tmp", "w") as f:
                f.write("%d\n" % srv.port)
            os.replace(args.ready_file + ".tmp", args.ready_file)

    return run_until_signal(srv, ready=ready)


if __name__ == "__main__":
    sys.exit(main())
