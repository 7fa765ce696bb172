"""Stand-in for the local statistics agent: TCP on 127.0.0.1:49927.

Cuts the byte stream into packages by their 10-byte head ('A', type, little-endian sequence
number and body length), records every package, and answers each with an acknowledgement
(type 0, the package's sequence number, no body). Misbehaves on demand (set_mode):

  ack      acknowledge every package (default)
  none     acknowledge nothing
  some     acknowledge every other package
  close    close the connection after each package, without an acknowledgement
  garbage  answer each package with bytes that are no package at all
  huge     answer each package with a head that announces a 2 GiB body

Type-4 bodies are decoded here, independently of the node's code, by decode_stat_records.
"""

import struct
import threading
import time

from standin.servers import TcpServer, log

AGENT_PORT = 49927
HEAD = 10
MODES = ("ack", "none", "some", "close", "garbage", "huge")
# Packages larger than this are refused (the node's records are a few hundred bytes).
MAX_BODY = 64 * 1024 * 1024


def head(ptype, seq, length):
    return struct.pack("<BBII", ord("A"), ptype, seq, length)


def ack(seq):
    return head(0, seq, 0)


class PackageCutter:
    """Collects stream bytes, yields (type, seq, body); raises ValueError on a bad stream."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= HEAD:
            magic, ptype, seq, length = struct.unpack("<BBII", bytes(self.buf[:HEAD]))
            if magic != ord("A"):
                raise ValueError("package does not start with 'A'")
            if length > MAX_BODY:
                raise ValueError("package length %d too large" % length)
            if len(self.buf) < HEAD + length:
                break
            out.append((ptype, seq, bytes(self.buf[HEAD:HEAD + length])))
            del self.buf[:HEAD + length]
        return out


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("record cut short")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def le64(self):
        return struct.unpack("<q", self.take(8))[0]

    def text(self):
        return self.take(self.u32()).decode("utf-8", "replace")


def decode_stat_records(body):
    """The statistics records of a type-4 body, as dicts."""
    r = _Reader(body)
    records = []
    while r.pos < len(body):
        rec = {"zero": r.u32(), "time": r.u32(), "attr": r.text()}
        rec["key"] = {"id": r.u32(), "sub_id": r.u32(), "mark": r.text(), "extra": r.text(),
                      "caller": r.text(), "callee": r.text(), "dimensions": r.text()}
        rec["errors"] = [(r.i32(), r.i32(), r.le64()) for _ in range(r.u32())]
        rec["values"] = [(r.text(), r.u32(), r.u32(), r.le64()) for _ in range(r.u32())]
        records.append(rec)
    return records


class AgentServer(TcpServer):
    name = "agent"

    def __init__(self, host="127.0.0.1", port=AGENT_PORT, mode="ack"):
        super().__init__(host, (port,))
        self.addr = (host, port)
        self.mode = mode
        self.lock = threading.Lock()
        self.packages = []  # (monotonic time, connection number, type, seq, body)
        self.connections = 0
        self.closed = 0  # connections the node (or this server) ended

    @property
    def sock(self):
        """The listening socket, once started."""
        return self._listeners[0] if self._listeners else None

    def set_mode(self, mode):
        assert mode in MODES, mode
        with self.lock:
            self.mode = mode

    def received(self):
        with self.lock:
            return list(self.packages)

    def stop(self):
        super().stop(join_s=5)

    def _serve(self, conn, peer):
        with self.lock:
            self.connections += 1
            number = self.connections
        cutter = PackageCutter()
        count = 0
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                try:
                    packages = cutter.feed(data)
                except ValueError as e:
                    log(self.name, "connection %d: %s" % (number, e))
                    break
                for ptype, seq, body in packages:
                    count += 1
                    with self.lock:
                        self.packages.append((time.monotonic(), number, ptype, seq, body))
                        mode = self.mode
                    log(self.name, "connection %d: package type %d seq %d, %d bytes, mode %s"
                        % (number, ptype, seq, len(body), mode))
                    if mode == "ack" or (mode == "some" and count % 2 == 1):
                        conn.sendall(ack(seq))
                    elif mode == "close":
                        return
                    elif mode == "garbage":
                        conn.sendall(b"\x00garbage, not a package\xff" * 4)
                    elif mode == "huge":
                        conn.sendall(head(0, seq, 0x80000000))
        except OSError:
            pass
        finally:
            with self.lock:
                self.closed += 1
            conn.close()
