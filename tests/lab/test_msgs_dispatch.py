"""The dispatcher messages: the reference layouts' own decode rules, and the C++ decoders
giving the same result as these on shortened and damaged frames, not only on whole ones.

Run by ctest, which sets ZEL_GOLDEN_TOOL and ZEL_GOLDEN_DIR.
"""

import os
import random
import re
import subprocess
import tempfile
import unittest

import wire

wire.load_families()

TOOL = os.environ.get("ZEL_GOLDEN_TOOL")
GOLDEN = os.environ.get("ZEL_GOLDEN_DIR",
                        os.path.join(os.path.dirname(__file__), "..", "data", "frames"))
COMMANDS = sorted(c for c in wire.LAYOUTS if 9401 <= c <= 9427)
RES_ID = b"0123456789abcdef0123456789abcdef01234567"


def s(text):
    text = text.encode() if isinstance(text, str) else text
    return (len(text) + 1).to_bytes(4, "big") + text + b"\0"


def u16(v):
    return v.to_bytes(2, "big")


def u32(v):
    return v.to_bytes(4, "big")


def u64(v):
    return u32(v & 0xFFFFFFFF) + u32(v >> 32)


SESSION = u32(1) + u32(2) + u64(3) + s("tok")
FILE = bytes([0x03]) + u64(0) + u64(9) + u64(10) + s("sha") + s("n") + s(RES_ID) + s("u") + s("")


class ReferenceRules(unittest.TestCase):
    def test_every_class_is_laid_out(self):
        self.assertEqual(COMMANDS, list(range(9401, 9428)))

    def test_short_bodies_by_class(self):
        update = s(RES_ID) + u32(1) + s("download success")
        cases = [
            ("9401 count 0", 9401, bytes([4]) + u16(0), 0, {"files": []}),
            ("9401 ends in the second file", 9401, bytes([4]) + u16(2) + FILE + FILE[:-3], -9, {}),
            ("9401 without count", 9401, bytes([4]), -9, {}),
            ("9413 empty body", 9413, b"", 0, {"taskId": 0, "files": [], "headByte5": 7}),
            ("9413 ends in a file", 9413, u64(1) + u16(2) + FILE + FILE[:5], -9, {}),
            ("9413 short taskId, count 0", 9413, u16(0) + b"\0" + u16(0), 0, {"taskId": 0}),
            ("9413 short taskId, count 1", 9413, u16(1) + b"\0" + u16(0), -9, {}),
            ("9415 stops after its list", 9415,
             SESSION + u64(8) + s("1.2.3.4") + s("") + u16(1) + update, 0,
             {"natType": 0, "isp": 0, "taskId": 8}),
            ("9415 two trailing bytes", 9415,
             SESSION + u64(8) + s("1.2.3.4") + s("") + u16(1) + update + b"\5\6", 0,
             {"natType": 5, "devType": 6, "province": 0}),
            ("9409 token cut", 9409, SESSION + s("1.2.3.4") + s("token")[:-1], -9, {}),
            ("9409 without profile", 9409, SESSION + s("1.2.3.4") + s("token"), 0,
             {"natType": 0, "token": b"token"}),
            ("9405 count 0", 9405, u32(0), 0, {"resIds": []}),
            ("9405 count 3, two ids", 9405, u32(3) + s(RES_ID) + s(RES_ID), -9, {}),
            ("9412 stops after text", 9412, SESSION + u32(3) + s("text"), 0, {"tasks": []}),
            ("9423 stops before its count", 9423, SESSION + u64(4), 0, {"results": []}),
            ("9425 empty", 9425, b"", 0, {"headByte5": 7}),
            ("9404 msg runs past the end", 9404, u32(1) + u32(100) + b"ab\0", -9, {}),
        ]
        for what, cmd, body, result, values in cases:
            with self.subTest(what):
                d = wire.decode(wire.frame(cmd, body, b5=7))
                self.assertEqual(d.result, result)
                if result == 0:
                    for k, v in values.items():
                        self.assertEqual(d.values[k], v, k)

    def test_delete_first_is_ored_into_flags(self):
        f = wire.encode(9401, {"files": [{"flags": 6, "deleteFirst": True}]})
        self.assertEqual(f[15 + 1 + 2], 7)
        for b, bit in [(7, True), (2, False)]:
            files = wire.decode(wire.frame(9401, bytes([1]) + u16(1) + bytes([b]) + FILE[1:]))
            self.assertEqual(files.values["files"][0]["flags"], b)
            self.assertEqual(files.values["files"][0]["deleteFirst"], bit)

    def test_overflowing_answers_report_it_and_keep_their_count_true(self):
        result = {"resId": RES_ID, "result": -20005, "msg": b""}
        token = {"sdkVersion": 1, "appId": 2, "peerId": 3, "accessToken": b"t" * 32}
        for cmd, fits, extra in [(9423, 8, {"session": token}), (9406, 151, {})]:
            for n in (fits, fits + 1):
                with self.subTest(cmd=cmd, n=n):
                    f = wire.encode(cmd, dict(extra, results=[result] * n))
                    self.assertEqual(f.skipped != 0, n > fits)
                    d = wire.decode(f)
                    self.assertEqual(d.result, 0)
                    self.assertEqual(len(d.values["results"]), fits)

def damaged_frames(rng):
    """Whole, shortened and byte-flipped frames of every dispatcher class."""
    sources = []
    for cmd in COMMANDS:
        for seed in range(3):
            sources.append((cmd, wire.encode(cmd, wire.sample(cmd, seed * 7919 + cmd),
                                             seq=seed)))
    for name in sorted(os.listdir(GOLDEN)):
        cmd = int(name.split("_")[0])
        if cmd in COMMANDS:
            with open(os.path.join(GOLDEN, name), "rb") as fh:
                sources.append((cmd, fh.read()))
    out = []
    for cmd, f in sources:
        head, body = f[:15], f[15:-1]
        step = max(1, len(body) // 200)
        cuts = sorted(set(range(0, len(body), step)) | {len(body) - 1, len(body)})
        for n in cuts:
            if n >= 0:
                out.append((cmd, wire.finish(head + body[:n])))
        for _ in range(20):
            if body:
                b = bytearray(body)
                b[rng.randrange(len(b))] = rng.choice([0, 1, 0xFF, rng.randrange(256)])
                out.append((cmd, wire.finish(head + bytes(b))))
    return out


@unittest.skipUnless(TOOL, "ZEL_GOLDEN_TOOL not set (run through ctest)")
class CppAgainstPythonOnDamagedFrames(unittest.TestCase):
    def test_same_result_and_members_for_every_frame(self):
        frames = damaged_frames(random.Random(94))
        with tempfile.TemporaryDirectory() as tmp:
            src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
            os.mkdir(src)
            os.mkdir(dst)
            want = {}
            for i, (cmd, f) in enumerate(frames):
                name = "%d_%06d.bin" % (cmd, i)
                with open(os.path.join(src, name), "wb") as fh:
                    fh.write(f)
                d = wire.decode(f)
                want[name] = (d.result,
                              wire.encode(cmd, d.values, seq=d.seq) if d.result == 0 else None)
            res = subprocess.run([TOOL, "reencode", src, dst], capture_output=True, text=True)
            refused = {}
            for line in res.stdout.splitlines():
                m = re.match(r"(\S+\.bin): \S+ decode gave (-?\d+)$", line)
                self.assertTrue(m, line)
                refused[m.group(1)] = int(m.group(2))
            self.assertGreater(len(refused), 0)
            self.assertLess(len(refused), len(frames))
            for name, (result, again) in sorted(want.items()):
                with self.subTest(name):
                    if result == 0:
                        self.assertNotIn(name, refused)
                        with open(os.path.join(dst, name), "rb") as fh:
                            self.assertEqual(fh.read().hex(), again.hex())
                    else:
                        self.assertEqual(refused.get(name), result)


if __name__ == "__main__":
    unittest.main()
