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
except in the STUN family (strict: -3). Lists, blocks and maps carry the classes' own codes:
a field type raises Fail(code, value) to end the decode with that code, `value` being what
the member holds by then (None: it keeps its value). A nested record is decoded only when
its body fits its own buffer (less than its capacity minus the 15 header bytes); otherwise,
or when it is empty, it stays as built.
"""

import importlib
import struct

import wire
from wire import (BAD_FRAME, OK, U8, U16, U32, U64, WRONG_COMMAND, Decoded, FieldType,
                  List32, Map, Short, Struct)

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


class Fail(Exception):
    """Ends a decode with `code`; the member becomes `value` unless that is None."""

    def __init__(self, code, value=None):
        super().__init__(code)
        self.code, self.value = code, value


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


class Record(Struct):
    """A nested record: its fields, read leniently from a body of its own, and the capacity
    of the buffer it decodes into."""

    def __init__(self, fields, capacity):
        super().__init__(fields)
        self.capacity = capacity

    def default(self):
        return {name: wire._copy(d) for name, _, d in self.fields}

    def decode_body(self, data):
        """(code, value) of the record's DecodeContent over `data`: -1 longer than the
        capacity, -2 empty or too long to frame (the record stays as built)."""
        out = self.default()
        if len(data) > self.capacity:
            return -1, out
        if not data or len(data) >= self.capacity - wire.HEADER_LEN:
            return -2, out
        return self.read_fields(_Sub(data), out), out

    def read_fields(self, sub, out):
        for name, t, _ in self.fields:
            try:
                out[name] = t.get(sub)
            except Short:
                pass
        return 0


class ServerRecord(Record):
    """A server entry: address and port count required (-3); each port needs two bytes
    (-4, the ports before it kept)."""

    def __init__(self):
        super().__init__([("m_ip", U32), ("m_ports", List32(U16))], 512)

    def read_fields(self, sub, out):
        try:
            out["m_ip"] = U32.get(sub)
            count = U32.get(sub)
        except Short:
            return -3
        for _ in range(count):
            try:
                out["m_ports"].append(U16.get(sub))
            except Short:
                return -4
        return 0


class Block(FieldType):
    """A record as a message field: u32 N, then its body of N bytes. A missing length word,
    N of 0 or N running past the end mark leave the block absent (the record keeps its
    values; reading goes on behind the length word if it was there). result=True: the
    record's negative result ends the decode (an absent block gives -2, or -1 when N
    exceeds the record's capacity)."""

    def __init__(self, record, result=False):
        self.record, self.result = record, result

    def put(self, w, v):
        sub = _Sub()
        self.record.put(sub, v)
        w.put(struct.pack(">I", len(sub.buf)) + bytes(sub.buf))

    def get(self, r):
        try:
            (n,) = struct.unpack(">I", r.take(4))
        except Short:
            n = None
        if n is None or n == 0 or r.pos + n > r.end:
            if self.result:
                raise Fail(-1 if n and n > self.record.capacity else -2)
            raise Short()
        code, value = self.record.decode_body(bytes(r.take(n)))
        if code in (-1, -2):
            if self.result:
                raise Fail(code)
            raise Short()
        return value

    def default(self):
        return self.record.default()

    def sample(self, rng):
        return self.record.sample(rng)


class RecordList(List32):
    """u32 count, then each record as a block. A missing count skips the list; an element's
    length word or bytes missing: -4 (the elements before it kept). Each element is decoded
    into a fresh record and appended whatever that gave."""

    def __init__(self, record):
        super().__init__(Block(record))
        self.record = record

    def get(self, r):
        count = U32.get(r)
        out = []
        for _ in range(count):  # every element takes its length word: a lying count ends
            try:
                (n,) = struct.unpack(">I", r.take(4))
                data = bytes(r.take(n))
            except Short:
                raise Fail(-4, out)
            out.append(self.record.decode_body(data)[1] if n else self.record.default())
        return out


class CodedList(List32):
    """u32 count, then the elements. count_code: the code when the count is missing (None:
    the member keeps its value and reading goes on); elem_code when an element is missing."""

    def __init__(self, elem, count_code, elem_code):
        super().__init__(elem)
        self.count_code, self.elem_code = count_code, elem_code

    def collect(self, items):
        return items

    def get(self, r):
        try:
            count = U32.get(r)
        except Short:
            if self.count_code is None:
                raise
            raise Fail(self.count_code)
        out = []
        for _ in range(count):
            try:
                out.append(self.elem.get(r))
            except Short:
                raise Fail(self.elem_code, self.collect(out))
        return self.collect(out)


class CodedSet(CodedList):
    """A CodedList of unique values, written ascending."""

    def items(self, v):
        return sorted(v)

    def collect(self, items):
        return set(items)

    def default(self):
        return set()

    def sample(self, rng):
        return {self.elem.sample(rng) for _ in range(rng.randrange(4))}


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
        while read < words:  # every pair takes eight bytes: a lying count ends
            try:
                k, val = struct.unpack(">II", r.take(8))
            except Short:
                raise Fail(-4, out)
            out.setdefault(k, val)
            read += 2
        return out

    def default(self):
        return {}

    def sample(self, rng):
        return {rng.randrange(1 << 32): rng.randrange(1 << 32) for _ in range(rng.randrange(4))}


class PieceMap(Map):
    """u32 entry count, then u32 key, u16, u16, u64 per entry, ascending. Each announced
    entry reads what is there: a missing key reads as 0, a missing value stays; the second
    u16 only after the first. A repeated key updates its entry. Reading stops at an entry
    that read nothing, as every further one would do the same."""

    def __init__(self):
        super().__init__(U32, U32, Struct([("m_short1", U16), ("m_short2", U16),
                                           ("m_ackBits", U64)]))

    def get(self, r):
        count = U32.get(r)
        out = {}
        for _ in range(count):
            before = r.pos
            key = _lenient(U32, r, 0)
            e = out.setdefault(key, self.value.default())
            try:
                e["m_short1"] = U16.get(r)
                e["m_short2"] = U16.get(r)
            except Short:
                pass
            e["m_ackBits"] = _lenient(U64, r, e["m_ackBits"])
            if r.pos == before:
                break
        return out


def _lenient(t, r, keep):
    try:
        return t.get(r)
    except Short:
        return keep


SESSION_RECORD = Record([("m_sdkVersion", U32), ("m_appId", U32), ("m_peerId", U64),
                         ("m_accessToken", FP_STRING)], 512)
SESSION = Block(SESSION_RECORD)
SERVER = ServerRecord()
PEER_INFO = Record([
    ("m_sdkVersion", U32), ("m_appId", U32), ("m_peerId", U64), ("m_devType", U8),
    ("m_netType", U8), ("m_localIp", U32), ("m_localPort", U16), ("m_natIp", U32),
    ("m_natPort", U16), ("m_natType", U8), ("m_stunIp", U32), ("m_stunPort", U16),
    ("m_wanUploadUsableSubstreamNum", U16), ("m_lanUploadUsableSubstreamNum", U16),
    ("m_flag1", U8, 255), ("m_flag2", U8)], 256)
PIECE_MAP = PieceMap()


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
        except Fail as f:
            if f.value is not None:
                vals[name] = f.value
            return Decoded(f.code, cmd, seq, vals)
    return Decoded(OK, cmd, seq, vals)


__all__ = ["FpLayout", "register", "layout", "load_families", "encode", "decode", "FP_STRING",
           "Fail", "Record", "ServerRecord", "Block", "RecordList", "CodedList", "CodedSet",
           "RawBlock", "ByteItems", "WordMap", "PieceMap", "SESSION_RECORD", "SESSION",
           "SERVER", "PEER_INFO", "PIECE_MAP", "BAD_FRAME"]
