"""The reference codec's own rules: field forms, frame checks, capacity and lists."""

import unittest

import wire
from wire import (IPV4, STRING, U8, U16, U32, U64, I32, Layout, List16, List32, Map, Struct,
                  Writer, Reader)

PROBE = Layout(60001, "WireProbe", 512, [
    ("a", U8), ("servers", List16(Struct([("ip", IPV4), ("ports", List32(U16))]))),
    ("pairs", Map(wire.U32, U32, U32)), ("shorts", List16(U16)),
    ("flags", wire.Flags0("flag0"))])
wire.register(PROBE)


def put(t, v, cap=512):
    w = Writer(cap)
    t.put(w, v)
    return bytes(w.buf[wire.HEADER_LEN:])


def get(t, body):
    f = wire.frame(1, body)
    return t.get(Reader(f, len(f) - 1))


class FieldForms(unittest.TestCase):
    def test_each_type_in_its_wire_form(self):
        cases = [
            (U8, 0xAB, "ab"),
            (U16, 1000, "03e8"),
            (U32, 0x01020304, "01020304"),
            (I32, -2, "fffffffe"),
            (U64, 2**32 + 2, "0000000200000001"),
            (IPV4, wire.ipv4("1.2.3.4"), "04030201"),
            (IPV4, wire.ipv4("192.168.1.2"), "0201a8c0"),
            (STRING, "abc", "0000000461626300"),
            (STRING, "", "0000000100"),
        ]
        for t, v, want in cases:
            with self.subTest(want=want):
                self.assertEqual(put(t, v).hex(), want)
                back = get(t, bytes.fromhex(want))
                self.assertEqual(back, v.encode() if isinstance(v, str) else v)

    def test_ipv4_text_round_trip(self):
        self.assertEqual(wire.ipv4_text(wire.ipv4("192.168.1.1")), "192.168.1.1")

    def test_string_reads(self):
        cases = [
            ("0000000100", b""),
            ("0000000461626399", b"abc"),  # terminator of any value
            ("0000000461006200", b"a\0b"),
        ]
        for body, want in cases:
            self.assertEqual(get(STRING, bytes.fromhex(body)), want)
        for body in ["00000000", "0000000961626300", "ffffffff61", "000001"]:
            with self.subTest(body=body), self.assertRaises(wire.Short):
                get(STRING, bytes.fromhex(body))


class Frames(unittest.TestCase):
    def test_empty_body_frame(self):
        self.assertEqual(wire.frame(9425).hex(), "020000001001012" "4d1000000000000" "03")

    def test_receive_check_results(self):
        good = wire.encode("WireProbe")
        at_cap = bytearray(512)
        at_cap[0], at_cap[-1], at_cap[7:9] = 2, 3, b"\xea\x61"
        cases = [
            ("longer than capacity", bytes(513), -1),
            ("at capacity", bytes(at_cap), 0),
            ("15 bytes", good[:15], -2),
            ("no data", None, -2),
            ("no start mark", b"\0" + good[1:], -2),
            ("no end mark", good[:-1] + b"\0", -2),
            ("other command", wire.frame(60002, seq=5), -3),
            ("empty body", wire.frame(60001), -9),
        ]
        for what, data, want in cases:
            with self.subTest(what):
                self.assertEqual(wire.decode(data, "WireProbe").result, want)

    def test_declared_length_is_not_checked(self):
        f = bytearray(wire.encode("WireProbe", {"a": 5}, seq=7))
        f[1:5] = b"\0\0\x99\x99"
        d = wire.decode(bytes(f))
        self.assertEqual((d.result, d.seq, d.values["a"]), (0, 7, 5))


class Capacity(unittest.TestCase):
    def test_one_byte_stays_free_for_the_end_mark(self):
        w = Writer(512)
        w.buf += bytes(507 - 15)
        self.assertTrue(w.put(b"1234"))
        self.assertEqual(len(w.buf) + 1, 512)
        w = Writer(512)
        w.buf += bytes(508 - 15)
        self.assertFalse(w.put(b"1234"))
        self.assertTrue(w.put(b"1"))
        self.assertEqual(w.skipped, 1)

    def test_list_count_matches_elements_written(self):
        # 24 bytes before the list: it ends at offset 510 and the flags byte still fits.
        f = wire.encode("WireProbe", {"shorts": list(range(400)), "flag0": True})
        self.assertGreater(f.skipped, 0)
        d = wire.decode(f)
        self.assertEqual(d.result, 0)
        n = len(d.values["shorts"])
        self.assertTrue(200 < n < 400)
        self.assertEqual(d.values["shorts"], list(range(n)))
        self.assertTrue(d.values["flag0"])

    def test_element_that_does_not_fit_is_left_out_whole(self):
        lay = Layout(60003, "Small", 64, [("s", List16(Struct([("ip", IPV4),
                                                               ("ports", List32(U16))])))])
        entry = {"ip": 1, "ports": list(range(8))}
        w = Writer(64)
        lay.fields[0][1].put(w, [entry, entry])
        body = bytes(w.buf[15:])
        self.assertEqual(body[:2], b"\0\1")
        self.assertEqual(len(body), 2 + 4 + 4 + 16)


class Lists(unittest.TestCase):
    def test_map_keeps_first_value_and_writes_ascending(self):
        f = wire.encode("WireProbe", {"pairs": {126: 40, 104: 10}})
        self.assertIn(bytes.fromhex("00000002" "00000068" "0000000a" "0000007e" "00000028"), f)
        body = bytes.fromhex("00" "0000" "00000002" "00000068" "0000000a"
                             "00000068" "00000063" "0000" "00")
        d = wire.decode(wire.frame(60001, body))
        self.assertEqual((d.result, d.values["pairs"]), (0, {104: 10}))

    def test_short_list_fails(self):
        body = bytes.fromhex("00" "0002" "04030201" "00000001" "0050")
        self.assertEqual(wire.decode(wire.frame(60001, body)).result, -9)

    def test_lying_count_is_cheap(self):
        body = bytes.fromhex("00" "0000" "ffffffff")
        self.assertEqual(wire.decode(wire.frame(60001, body)).result, -9)


if __name__ == "__main__":
    unittest.main()
