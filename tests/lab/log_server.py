"""Stand-in for fleetprobe's log server (the billing-log upload, TCP port 11700).

Requests are HTTP-formatted POSTs whose parameters are header fields; they are cut from each
connection's bytes by blank line and Content-Length, recorded, and each is answered with one
reply carrying "msg_seq" and "retcode" (and more, per command):

- "20000" heartbeat: retcode 0, "svr_timestamp" when `server_clock` is set (seconds, or a
  callable), "filename" and "type" once when a redo is ordered (order_redo).
- "30000" where to resume: "key" of four "@"-separated parts and "range_end", the number of
  bytes held for the file (`resume` overrides it per file name). Files are kept by their
  "inode" (a rename inside the directory keeps it) and found by their latest "filename".
- "10000" upload: the body is stored at "range_end" minus its length; bytes already held may
  come again (they are written over), a start beyond what is held is a gap: flagged in
  `gaps` and refused (retcode 1), so nothing is taken that would leave a hole.

On demand (`plan(action, cmd=None, count=1)`, applied to the next matching requests):
"refuse" (retcode 1), "silent" (no reply), "wrong_seq" (another msg_seq), "split" (the reply
in two writes, a pause between), "join" (the reply held and written together with the next
one of the connection), "close" (the connection closed instead of a reply), "bad" (a line
without blank line instead of the reply), "delay" (the reply after `delay` seconds),
"nolength" (the reply without Content-Length, with the body "ok\r\nsecond line\r\n"),
"longlength" (a Content-Length 100000 with the body "ok").
`silent_all` answers nothing while set.

    srv = LogServer(["127.0.0.12"]).start()
    srv.wait_for(lambda reqs: any(r.cmd == "20000" for r in reqs), 30, "a heartbeat")
    srv.stop()

Runs on its own threads; start() binds and returns, stop() closes everything and joins.
Every request is recorded as Request(cmd, headers (lower-case name -> first value), body,
conn (the connection's ordinal), local (the server address it came to), when (monotonic)).
"""

import collections
import os
import threading
import time

import labwait
from standin.servers import TcpServer, log

DEFAULT_ADDR = "127.0.0.12"
PORT = 11700
MAX_HEAD = 64 * 1024
MAX_BODY = 1024 * 1024

Request = collections.namedtuple("Request", "cmd headers body conn local when")


def parse_request(head):
    """(request line, headers) of a head (bytes, without the blank line); first field wins,
    names in lower case. ValueError when it is not a request."""
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("POST ") or not lines[0].endswith(" HTTP/1.1"):
        raise ValueError("bad request line %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise ValueError("bad header line %r" % line)
        headers.setdefault(name.strip().lower(), value.strip())
    return lines[0], headers


def reply_bytes(fields, body=b"", length=True):
    """A reply: its fields, then Content-Length (the body's length, the number given, or
    left out when length is None), the blank line and the body."""
    head = "HTTP/1.1 200 OK\r\n" + "".join("%s: %s\r\n" % kv for kv in fields)
    if length is not None:
        head += "Content-Length: %d\r\n" % (len(body) if length is True else length)
    return (head + "\r\n").encode() + body


class LogServer(TcpServer):
    name = "logsrv"

    def __init__(self, addrs=(DEFAULT_ADDR,), port=PORT):
        super().__init__(addrs[0], (port,))
        self.addrs = list(addrs)
        self.port = port
        self.requests = []
        self.files = {}          # inode (text) -> bytearray held
        self.names = {}          # file name -> the inode it last came with
        self.gaps = []           # (file name, held, start) of refused uploads with a gap
        self.resume = {}         # file name -> "range_end" answered to "30000"
        self.server_clock = None
        self.silent_all = False
        self.delay = 1.0         # seconds a "delay" reply waits
        self.store = None        # a directory that mirrors the bytes held, file by file
        self.connections = 0
        self._plan = []          # [action, cmd or None, count left]
        self._redo = []          # (file name, type) to order in heartbeat replies
        self._cond = threading.Condition()
        self._extra = []

    def start(self):
        super().start()
        for addr in self.addrs[1:]:
            extra = TcpServer(addr, (self.port,))
            extra._serve = self._serve
            extra.name = self.name
            extra.start()
            self._extra.append(extra)
        return self

    def stop(self):
        for extra in self._extra:
            extra.stop(join_s=5)
        super().stop(join_s=5)

    # ---- control ----
    def plan(self, action, cmd=None, count=1):
        with self._cond:
            self._plan.append([action, cmd, count])

    def order_redo(self, file_name, log_type):
        with self._cond:
            self._redo.append((file_name, log_type))

    def wait_for(self, cond, timeout=10, what=None):
        """Waits until cond(requests so far) holds; timeout is stretched for the build."""
        def holds():
            with self._cond:
                return cond(list(self.requests))
        return labwait.wait_for(holds, timeout, what, cv=self._cond)

    def held(self, name):
        with self._cond:
            return bytes(self.files.get(self.names.get(name, name), b""))

    def of(self, cmd):
        with self._cond:
            return [r for r in self.requests if r.cmd == cmd]

    # ---- serving ----
    def _take_action(self, cmd):
        for entry in self._plan:
            if entry[1] in (None, cmd):
                entry[2] -= 1
                if entry[2] <= 0:
                    self._plan.remove(entry)
                return entry[0]
        return None

    def _fields(self, req):
        """The reply's fields (after msg_seq) for a request; updates the file state."""
        h = req.headers
        if req.cmd == "20000":
            fields = [("retcode", "0")]
            clock = self.server_clock() if callable(self.server_clock) else self.server_clock
            if clock is not None:
                fields.append(("svr_timestamp", str(clock)))
            if self._redo:
                name, log_type = self._redo.pop(0)
                fields += [("filename", name), ("type", str(log_type))]
            return fields
        name = h.get("filename", "")
        # A file is known by its inode (a rename keeps it) and found by its latest name.
        key = h.get("inode", "") or name
        self.names[name] = key
        if req.cmd == "30000":
            end = self.resume.get(name, len(self.files.get(key, b"")))
            return [("retcode", "0"), ("key", "box@%s@1@x" % name), ("range_end", str(end))]
        if req.cmd == "10000":
            try:
                end = int(h.get("range_end", ""))
            except ValueError:
                return [("retcode", "2")]
            held = self.files.setdefault(key, bytearray())
            start = end - len(req.body)
            if start < 0 or start > len(held):
                self.gaps.append((name, len(held), start))
                log(self.name, "gap in %s: hold %d, upload starts at %d" % (name, len(held), start))
                return [("retcode", "1")]
            held[start:end] = req.body
            if self.store and "/" not in name and name not in ("", ".", ".."):
                with open(os.path.join(self.store, name), "wb") as f:
                    f.write(held)
            return [("retcode", "0")]
        return [("retcode", "3")]

    def _answer(self, req, action):
        seq = req.headers.get("msg_seq", "0")
        if action == "wrong_seq":
            seq = str(int(seq) + 1000000)
        if action == "refuse":
            return reply_bytes([("msg_seq", seq), ("retcode", "1")])
        fields = [("msg_seq", seq)] + self._fields(req)
        if action == "nolength":
            return reply_bytes(fields, b"ok\r\nsecond line\r\n", length=None)
        if action == "longlength":
            return reply_bytes(fields, b"ok", length=100000)
        return reply_bytes(fields)

    def _serve(self, conn, peer):
        with self._cond:
            self.connections += 1
            number = self.connections
        local = conn.getsockname()[0]
        log(self.name, "connection %d from %s to %s" % (number, peer, local))
        buf = b""
        joined = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    if len(buf) > MAX_HEAD:
                        raise ValueError("head too long")
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, _, buf = buf.partition(b"\r\n\r\n")
                _, headers = parse_request(head)
                length = int(headers.get("content-length", "0"))
                if length < 0 or length > MAX_BODY:
                    raise ValueError("Content-Length %d" % length)
                while len(buf) < length:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                body, buf = buf[:length], buf[length:]
                req = Request(headers.get("cmd", ""), headers, body, number, local,
                              time.monotonic())
                log(self.name, "%s msg_seq %s on connection %d, %d body bytes%s"
                    % (req.cmd, headers.get("msg_seq"), number, len(body),
                       (": " + body.decode("latin-1")) if req.cmd == "20000" else ""))
                with self._cond:
                    self.requests.append(req)
                    action = self._take_action(req.cmd)
                    silent = self.silent_all or action == "silent"
                    out = None if silent or action == "close" else self._answer(req, action)
                    self._cond.notify_all()
                if action == "delay":
                    time.sleep(self.delay)
                if action == "close":
                    log(self.name, "closing connection %d instead of answering" % number)
                    return
                if out is None:
                    continue
                if action == "join":
                    joined += out
                    continue
                if action == "bad":
                    conn.sendall(b"garbage without a blank line\r\n")
                    out = b""
                out, joined = joined + out, b""
                if action == "split" and len(out) > 10:
                    conn.sendall(out[:10])
                    time.sleep(0.3)
                    out = out[10:]
                if out:
                    conn.sendall(out)
        except (ValueError, OSError) as e:
            log(self.name, "connection %d: %s" % (number, e))
        finally:
            conn.close()
