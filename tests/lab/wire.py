"""Reference codec of the node's framed protocol (Python 3 standard library only).

Frame: 0x02 | u32 total length | byte 5 | byte 6 | u16 command | u32 sequence | 2 reserved
bytes | body | 0x03, integers big-endian. Field types: U8, U16, U32, I32, U64 and I64 (low
32-bit half first), STRING (u32 length + 1, text, 0x00), IPV4 (a u32 whose bits 0-7 hold the
first octet), counted lists, maps and sets.

Extension points
----------------
* Each message family keeps its layouts in its own module beside this one, named
  msgs_<family>.py, and registers them at import time:

      from wire import Layout, register, U8, U64, STRING, List16, Struct
      register(Layout(4412, "PeerLeaveNetwork", 512, [("peerId", U64), ("reason", U8)],
                      zero_seq=True))

  load_families() imports every msgs_*.py, so tests and stand-in servers see them all.
* A field is (name, type) or (name, type, default); defaults are the values of a newly built
  message (0, b"", [] ... unless given).
* Layout options: zero_seq (the class always sends sequence 0), head_members (bytes 5 and 6
  travel as members headByte5/headByte6), optional_tail=k (the last k fields may be missing
  or malformed: they then keep their defaults and the result stays 0).
* New field types subclass FieldType (put/get/default/sample).
* fleetprobe's catalogue gives classes of the same names other codes and bodies: its tables
  live apart, in fleetprobe_wire.py and its fpmsgs_<family>.py modules, and never enter
  LAYOUTS; encode() and decode() take one of its Layout objects as the key.

Behaviour shared with the C++ codec: a field of n bytes is written only when pos + n < cap;
a list writes the count of elements it wrote whole and stops at the first one that does not
fit; a read past the end mark, or a string length of 0, makes decode return -9; reading a
list stops at its first short element; a map keeps the first value of a repeated key.

Strings are bytes on decode; encode also takes str (UTF-8).
"""

import importlib
import os
import random
import struct
import sys

HEADER_LEN = 15
MIN_FRAME = 16
START_MARK = 0x02
END_MARK = 0x03

OK, TOO_LONG, BAD_FRAME, WRONG_COMMAND, SHORT_BODY = 0, -1, -2, -3, -9


class Short(Exception):
    """A read ran past the end mark or a string length was 0."""


class Writer:
    def __init__(self, cap):
        self.cap = cap
        self.buf = bytearray(HEADER_LEN)
        self.skipped = 0

    def put(self, data):
        if len(self.buf) + len(data) < self.cap:
            self.buf += data
            return True
        self.skipped += 1
        return False


class Reader:
    def __init__(self, data, end):
        self.data = data
        self.pos = HEADER_LEN
        self.end = end  # offset of the end mark

    def take(self, n):
        if self.pos + n > self.end:
            raise Short()
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b


class FieldType:
    def put(self, w, v):
        raise NotImplementedError

    def get(self, r):
        raise NotImplementedError

    def default(self):
        return 0

    def sample(self, rng):
        raise NotImplementedError


class _Int(FieldType):
    def __init__(self, fmt, bits, signed):
        self.fmt, self.bits, self.signed = fmt, bits, signed

    def put(self, w, v):
        w.put(struct.pack(self.fmt, v))

    def get(self, r):
        return struct.unpack(self.fmt, r.take(struct.calcsize(self.fmt)))[0]

    def sample(self, rng):
        if self.signed:
            return rng.randrange(-(1 << (self.bits - 1)), 1 << (self.bits - 1))
        return rng.randrange(1 << self.bits)


class _U64(FieldType):
    def __init__(self, signed):
        self.signed = signed

    def put(self, w, v):
        v &= (1 << 64) - 1
        w.put(struct.pack(">II", v & 0xFFFFFFFF, v >> 32))

    def get(self, r):
        low, high = struct.unpack(">II", r.take(8))
        v = (high << 32) | low
        if self.signed and v >= 1 << 63:
            v -= 1 << 64
        return v

    def sample(self, rng):
        v = rng.randrange(1 << 64)
        return v - (1 << 64) if self.signed and v >= 1 << 63 else v


class _String(FieldType):
    def put(self, w, v):
        if isinstance(v, str):
            v = v.encode()
        w.put(struct.pack(">I", len(v) + 1) + v + b"\0")

    def get(self, r):
        (n,) = struct.unpack(">I", r.take(4))
        if n == 0:
            raise Short()
        return bytes(r.take(n)[:-1])  # the terminator is skipped whatever its value

    def default(self):
        return b""

    def sample(self, rng):
        return bytes(rng.randrange(256) for _ in range(rng.randrange(13)))


U8 = _Int(">B", 8, False)
U16 = _Int(">H", 16, False)
U32 = _Int(">I", 32, False)
I32 = _Int(">i", 32, True)
U64 = _U64(False)
I64 = _U64(True)
IPV4 = U32
STRING = _String()


def ipv4(text):
    """The IPv4 value of a dotted text: first octet in bits 0-7."""
    a, b, c, d = (int(x) for x in text.split("."))
    return a | b << 8 | c << 16 | d << 24


def ipv4_text(v):
    return "%d.%d.%d.%d" % (v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24 & 0xFF)


class Struct(FieldType):
    """A record written field by field, as a dict."""

    def __init__(self, fields):
        self.fields = [_field(f) for f in fields]

    def put(self, w, v):
        for name, t, default in self.fields:
            t.put(w, v.get(name, default))

    def get(self, r):
        return {name: t.get(r) for name, t, _ in self.fields}

    def default(self):
        return {name: d for name, _, d in self.fields}

    def sample(self, rng):
        return {name: t.sample(rng) for name, t, _ in self.fields}


class _Counted(FieldType):
    """A counted sequence of elements; subclasses choose the Python container."""

    def __init__(self, count, elem):
        self.count, self.elem = count, elem

    def items(self, v):
        return list(v)

    def put_item(self, w, item):
        self.elem.put(w, item)

    def put(self, w, v):
        at = len(w.buf)
        if not w.put(struct.pack(self.count.fmt, 0)):
            return
        written = 0
        limit = (1 << self.count.bits) - 1
        for item in self.items(v):
            if written == limit:
                w.skipped += 1
                break
            size, skipped = len(w.buf), w.skipped
            self.put_item(w, item)
            if w.skipped != skipped:
                del w.buf[size:]
                break
            written += 1
        w.buf[at:at + struct.calcsize(self.count.fmt)] = struct.pack(self.count.fmt, written)

    def read_items(self, r):
        n = self.count.get(r)
        for _ in range(n):
            yield self.get_item(r)

    def get_item(self, r):
        return self.elem.get(r)

    def get(self, r):
        return list(self.read_items(r))

    def default(self):
        return []

    def sample(self, rng):
        return [self.elem.sample(rng) for _ in range(rng.randrange(4))]


class List16(_Counted):
    def __init__(self, elem):
        super().__init__(U16, elem)


class List32(_Counted):
    def __init__(self, elem):
        super().__init__(U32, elem)


class Map(_Counted):
    """Pairs key, value in ascending key order; the first value of a repeated key stays."""

    def __init__(self, count, key, value):
        super().__init__(count, None)
        self.key, self.value = key, value

    def items(self, v):
        return sorted(v.items())

    def put_item(self, w, item):
        self.key.put(w, item[0])
        self.value.put(w, item[1])

    def get_item(self, r):
        return (self.key.get(r), self.value.get(r))

    def get(self, r):
        out = {}
        for k, v in self.read_items(r):
            out.setdefault(k, v)
        return out

    def default(self):
        return {}

    def sample(self, rng):
        return {self.key.sample(rng): self.value.sample(rng) for _ in range(rng.randrange(4))}


class Set(_Counted):
    """Unique values in ascending order."""

    def items(self, v):
        return sorted(v)

    def get(self, r):
        return set(self.read_items(r))

    def default(self):
        return set()

    def sample(self, rng):
        return {self.elem.sample(rng) for _ in range(rng.randrange(4))}


class Flags0(FieldType):
    """A flags byte whose bit 0 also travels as the boolean member `bit_name`: encoding ORs
    the boolean into the byte, decoding sets it from bit 0. Put as ("flags", Flags0("flag0"))."""

    whole_record = True

    def __init__(self, bit_name):
        self.bit_name = bit_name

    def put_record(self, w, name, values):
        b = values.get(name, 0) | (1 if values.get(self.bit_name) else 0)
        w.put(bytes([b]))

    def get_record(self, r, name, values):
        b = U8.get(r)
        values[name] = b
        values[self.bit_name] = bool(b & 1)

    def defaults(self, name):
        return {name: 0, self.bit_name: False}

    def sample_record(self, rng, name):
        b = rng.randrange(256)
        return {name: b, self.bit_name: bool(b & 1)}


def _field(f):
    if len(f) == 2:
        name, t = f
        default = t.defaults(name)[name] if getattr(t, "whole_record", False) else t.default()
        return (name, t, default)
    return tuple(f)


class Layout:
    def __init__(self, command, name, capacity, fields, zero_seq=False, head_members=False,
                 optional_tail=0):
        self.command = command
        self.name = name
        self.capacity = capacity
        self.fields = [_field(f) for f in fields]
        self.zero_seq = zero_seq
        self.head_members = head_members
        self.optional_tail = optional_tail

    def defaults(self):
        out = {}
        if self.head_members:
            out.update(headByte5=1, headByte6=1)
        for name, t, d in self.fields:
            if getattr(t, "whole_record", False):
                out.update(t.defaults(name))
            else:
                out[name] = _copy(d)
        return out

    def sample(self, rng):
        """Random member values that survive an encode/decode round trip unchanged."""
        out = {}
        if self.head_members:
            out.update(headByte5=rng.randrange(256), headByte6=rng.randrange(256))
        return sample_fields(self.fields, rng, out)


def sample_fields(fields, rng, out=None):
    """Random values of (name, type, default) fields, whole-record types included, added to
    out (a new dict by default)."""
    out = {} if out is None else out
    for name, t, _ in fields:
        if getattr(t, "whole_record", False):
            out.update(t.sample_record(rng, name))
        else:
            out[name] = t.sample(rng)
    return out


def _copy(v):
    if isinstance(v, (list, dict, set)):
        return type(v)(v)
    return v


LAYOUTS = {}  # command -> Layout
BY_NAME = {}  # class name -> Layout


def register(*layouts):
    register_in(LAYOUTS, BY_NAME, layouts)


def register_in(by_command, by_name, layouts):
    """Adds layouts to a catalogue's two tables; a command or name taken twice is an error."""
    for lay in layouts:
        if lay.command in by_command or lay.name in by_name:
            raise ValueError("layout registered twice: %d %s" % (lay.command, lay.name))
        by_command[lay.command] = lay
        by_name[lay.name] = lay


def layout(key):
    """The layout named, numbered or given (another catalogue passes its own Layout)."""
    if isinstance(key, Layout):
        return key
    return BY_NAME[key] if isinstance(key, str) else LAYOUTS[key]


def load_families(prefix="msgs_"):
    """Imports every <prefix>*.py beside this module (each registers its layouts)."""
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    for fn in sorted(os.listdir(here)):
        if fn.startswith(prefix) and fn.endswith(".py"):
            importlib.import_module(fn[:-3])


def header(command, seq=0, b5=1, b6=1):
    return bytearray([START_MARK, 0, 0, 0, 0, b5, b6]) + struct.pack(">HI", command, seq) + b"\0\0"


def finish(buf):
    """Appends the end mark and writes the total length."""
    buf = bytearray(buf)
    buf.append(END_MARK)
    buf[0] = START_MARK
    buf[1:5] = struct.pack(">I", len(buf))
    return bytes(buf)


def frame(command, body=b"", seq=0, b5=1, b6=1):
    """A raw frame around the given body bytes."""
    return finish(header(command, seq, b5, b6) + bytes(body))


class Encoded(bytes):
    """Frame bytes; .skipped counts the fields and list elements that did not fit."""

    skipped = 0


def encode(key, values=None, seq=0):
    lay = layout(key)
    vals = lay.defaults()
    vals.update(values or {})
    b5, b6 = (vals["headByte5"], vals["headByte6"]) if lay.head_members else (1, 1)
    w = Writer(lay.capacity)
    w.buf[:] = header(lay.command, 0 if lay.zero_seq else seq, b5, b6)
    for name, t, _ in lay.fields:
        if getattr(t, "whole_record", False):
            t.put_record(w, name, vals)
        else:
            t.put(w, vals[name])
    out = Encoded(finish(w.buf))
    out.skipped = w.skipped
    return out


class Decoded:
    def __init__(self, result, command=None, seq=None, values=None):
        self.result = result
        self.command = command
        self.seq = seq
        self.values = values or {}

    def __repr__(self):
        return "Decoded(%r, %r, %r, %r)" % (self.result, self.command, self.seq, self.values)


def check_frame(data, capacity):
    """The receive check: -1 longer than the capacity, -2 bad size or marks, else 0."""
    if data is not None and len(data) > capacity:
        return TOO_LONG
    if data is None or len(data) < MIN_FRAME:
        return BAD_FRAME
    if data[0] != START_MARK or data[-1] != END_MARK:
        return BAD_FRAME
    return OK


def command_of(data):
    return struct.unpack(">H", bytes(data[7:9]))[0]


def decode(data, key=None):
    """Decodes one frame as the class `key` (default: the class of its own command)."""
    if key is None:
        if data is None or len(data) < 9 or command_of(data) not in LAYOUTS:
            lay = None
        else:
            lay = LAYOUTS[command_of(data)]
        if lay is None:
            return Decoded(check_frame(data, 1 << 31) or WRONG_COMMAND)
    else:
        lay = layout(key)
    res = check_frame(data, lay.capacity)
    if res != OK:
        return Decoded(res)
    data = bytes(data)
    cmd = command_of(data)
    if cmd != lay.command:
        return Decoded(WRONG_COMMAND, cmd)
    seq = struct.unpack(">I", data[9:13])[0]
    vals = lay.defaults()
    r = Reader(data, len(data) - 1)
    required = len(lay.fields) - lay.optional_tail
    try:
        for i, (name, t, _) in enumerate(lay.fields):
            if i >= required:
                break
            _get(t, r, name, vals)
    except Short:
        return Decoded(SHORT_BODY, cmd, seq, vals)
    for name, t, _ in lay.fields[required:]:
        try:
            _get(t, r, name, vals)
        except Short:
            break
    if lay.head_members:
        vals["headByte5"], vals["headByte6"] = data[5], data[6]
    return Decoded(OK, cmd, seq, vals)


def _get(t, r, name, vals):
    if getattr(t, "whole_record", False):
        t.get_record(r, name, vals)
    else:
        vals[name] = t.get(r)


def sample(key, seed=0):
    """Random values for the class `key`, reproducible from the seed."""
    return layout(key).sample(random.Random(seed))
