"""Reference codec of fleetprobe's message catalogue, on the frame and field types of wire.py.

fleetprobe's classes bear seednode's class names with other codes and bodies, so their
tables stay apart from wire.LAYOUTS: each family keeps its layouts in a module
fpmsgs_<family>.py beside this one and registers them here at import time:

    from fleetprobe_wire import FpLayout, register, FP_STRING, U64, U8
    register(FpLayout(27010, "PeerLeaveNetwork", 512, [("m_peerId", U64), ("m_reason", U8)]))

load_families() imports every fpmsgs_*.py and adds the NAT probe pair, which both programs
speak with the shared codec's rules (msgs_nat.py).

Rules of fleetprobe's classes as far as a reference codec needs them: a text is read up to
its first NUL; nested records travel as a block (u32 length, then the record's body);
decoding is lenient (a field that is missing keeps its value and the next one is tried at
the same place; a text whose length runs past the end mark is skipped past its length word)
except in the STUN family (strict: -3). The class-specific codes of lists and blocks (-4,
-5) are the C++ classes' business; the cross-check works on frames that decode whole.
"""

import importlib
import struct

import wire
from wire import (BAD_FRAME, OK, U8, U16, U32, U64, WRONG_COMMAND, Decoded, FieldType,
                  List32, Map, Set, Short, Struct)

LAYOUTS = {}  # command -> Layout, fleetprobe's catalogue only
BY_NAME = {}  # class name -> Layout


class FpLayout(wire.Layout):
    """A class of fleetprobe's catalogue; strict=True for the STUN family's decoders."""

    def __init__(self, command, name, capacity, fields, zero_seq=False, strict=False):
        super().__init__(command, name, capacity, fields, zero_seq=zero_seq)
        self.strict = strict


def register(*layouts):
    wire.register_in(LAYOUTS, BY_NAME, layouts)


def layout(key):
    return BY_NAME[key] if isinstance(key, str) else LAYOUTS[key]


class _FpString(FieldType):
    """u32 L, the text, NUL; read back up to the first NUL (a length of 0 reads as empty)."""

    def put(self, w, v):
        wire.STRING.put(w, v)

    def get(self, r):
        (n,) = struct.unpack(">I", r.take(4))
        return bytes(r.take(n)).split(b"\0", 1)[0]

    def default(self):
        return b""

    def sample(self, rng):
        return bytes(rng.randrange(1, 256) for _ in range(rng.randrange(13)))


FP_STRING = _FpString()


class _Sub:
    """A Writer/Reader stand-in over a nested record's own body."""

    def __init__(self, data=b""):
        self.buf = bytearray()
        self.skipped = 0
        self.data, self.pos, self.end = data, 0, len(data)

    def put(self, data):
        self.buf += data
        return True

    def take(self, n):
        if self.pos + n > self.end:
            raise Short()
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b


class Block(FieldType):
    """A nested record: u32 N, then its body of N bytes, read leniently field by field."""

    def __init__(self, record):
        self.record = record

    def put(self, w, v):
        sub = _Sub()
        self.record.put(sub, v)
        w.put(struct.pack(">I", len(sub.buf)) + bytes(sub.buf))

    def get(self, r):
        (n,) = struct.unpack(">I", r.take(4))
        sub = _Sub(bytes(r.take(n)))
        out = self.record.default()
        for name, t, _ in self.record.fields:
            try:
                out[name] = t.get(sub)
            except Short:
                pass
        return out

    def default(self):
        return self.record.default()

    def sample(self, rng):
        return self.record.sample(rng)


class RawBlock(FieldType):
    """u32 n, then exactly n bytes (NULs included, no terminator)."""

    def put(self, w, v):
        w.put(struct.pack(">I", len(v)) + bytes(v))

    def get(self, r):
        (n,) = struct.unpack(">I", r.take(4))
        return bytes(r.take(n))

    def default(self):
        return b""

    def sample(self, rng):
        return bytes(rng.randrange(256) for _ in range(rng.randrange(40)))


class ByteItems(List32):
    """u32 count, then each item as a u32 of which the low 8 bits count."""

    def __init__(self):
        super().__init__(U32)

    def get(self, r):
        return [v & 0xFF for v in self.read_items(r)]

    def sample(self, rng):
        return [rng.randrange(256) for _ in range(rng.randrange(5))]


class WordMap(FieldType):
    """u32 -> u32 as a u32 word count (twice the entries), then key, value ascending; the
    first value of a repeated key stays."""

    def put(self, w, v):
        data = struct.pack(">I", 2 * len(v))
        for k, val in sorted(v.items()):
            data += struct.pack(">II", k, val)
        w.put(data)

    def get(self, r):
        (words,) = struct.unpack(">I", r.take(4))
        out, read = {}, 0
        while read < words:
            k, val = struct.unpack(">II", r.take(8))
            out.setdefault(k, val)
            read += 2
        return out

    def default(self):
        return {}

    def sample(self, rng):
        return {rng.randrange(1 << 32): rng.randrange(1 << 32) for _ in range(rng.randrange(4))}


SESSION = Block(Struct([("m_sdkVersion", U32), ("m_appId", U32), ("m_peerId", U64),
                        ("m_accessToken", FP_STRING)]))
SERVER = Block(Struct([("m_ip", U32), ("m_ports", List32(U16))]))
PEER_INFO = Block(Struct([
    ("m_sdkVersion", U32), ("m_appId", U32), ("m_peerId", U64), ("m_devType", U8),
    ("m_netType", U8), ("m_localIp", U32), ("m_localPort", U16), ("m_natIp", U32),
    ("m_natPort", U16), ("m_natType", U8), ("m_stunIp", U32), ("m_stunPort", U16),
    ("m_wanUploadUsableSubstreamNum", U16), ("m_lanUploadUsableSubstreamNum", U16),
    ("m_flag1", U8, 255), ("m_flag2", U8)]))
U64_SET = Set(U32, U64)
PIECE_MAP = Map(U32, U32, Struct([("m_short1", U16), ("m_short2", U16), ("m_ackBits", U64)]))


def load_families():
    """Imports every fpmsgs_*.py beside this module, and the shared NAT pair."""
    wire.load_families("fpmsgs_")
    importlib.import_module("msgs_nat")
    for cmd in (8401, 8402):
        if cmd not in LAYOUTS:
            register(wire.LAYOUTS[cmd])


def encode(key, values=None, seq=0):
    return wire.encode(layout(key), values, seq)


def decode(data, key=None):
    """Decodes one frame as the class `key` (default: the class of its own command)."""
    if key is None:
        if data is None or len(data) < 9 or wire.command_of(data) not in LAYOUTS:
            return Decoded(wire.check_frame(data, 1 << 31) or WRONG_COMMAND)
        lay = LAYOUTS[wire.command_of(data)]
    else:
        lay = layout(key)
    if not isinstance(lay, FpLayout):
        return wire.decode(data, lay)  # the shared pair keeps the shared rules
    res = wire.check_frame(data, lay.capacity)
    if res != OK:
        return Decoded(res)
    data = bytes(data)
    cmd = wire.command_of(data)
    if cmd != lay.command:
        return Decoded(WRONG_COMMAND, cmd)
    seq = struct.unpack(">I", data[9:13])[0]
    vals = lay.defaults()
    r = wire.Reader(data, len(data) - 1)
    for name, t, _ in lay.fields:
        try:
            vals[name] = t.get(r)
        except Short:
            if lay.strict:
                return Decoded(WRONG_COMMAND, cmd, seq, vals)
    return Decoded(OK, cmd, seq, vals)


__all__ = ["FpLayout", "register", "layout", "load_families", "encode", "decode", "FP_STRING",
           "Block", "RawBlock", "ByteItems", "WordMap", "SESSION", "SERVER", "PEER_INFO",
           "U64_SET", "PIECE_MAP", "BAD_FRAME"]
