"""The node's per-minute tracker report, as the C++ builder made it for a known minute
(tests/data/stats/tracker_report_minute.hex), read by this reference codec: identity, the key
map with its error codes first, and the figures and buckets the minute implies."""

import os
import struct
import unittest

import wire

wire.load_families()

GOLDEN = os.path.join(os.path.dirname(__file__), "..", "data", "stats", "tracker_report_minute.hex")


def golden_frame():
    with open(GOLDEN) as fh:
        return bytes.fromhex("".join(fh.read().split()))


class TrackerReportMinute(unittest.TestCase):
    def setUp(self):
        self.frame = golden_frame()
        self.decoded = wire.decode(self.frame)

    def test_frame_decodes_as_the_minute_report(self):
        d = self.decoded
        self.assertEqual(d.result, 0)
        self.assertEqual(d.command, 2413)
        self.assertEqual(d.seq, 0x01020304)
        v = d.values
        self.assertEqual(v["bizId"], b"VOD_QOR")
        self.assertEqual((v["appId"], v["sdkVersion"], v["devType"], v["isp"], v["province"],
                          v["natType"]), (5114, 5050011, 10, 3, 44, 4))
        self.assertEqual(v["peerId"], 0x0000AABBCCDDEEFF)
        self.assertEqual((v["extraValue"], v["extraText"]), (0, b""))
        # Re-encoding gives the same bytes.
        self.assertEqual(bytes(wire.encode("QorKeyStatReq", v, seq=d.seq)), self.frame)

    def test_error_codes_come_first_on_the_wire(self):
        # Pairs start after the fixed fields: 15 head, peer id 8, bizId 12, four u32/u8 groups
        # 16, extra value and text 5, count 4.
        at = 15 + 8 + 12 + 16 + 5
        count = struct.unpack(">I", self.frame[at:at + 4])[0]
        keys = [struct.unpack(">i", self.frame[at + 4 + 8 * i:at + 8 + 8 * i])[0]
                for i in range(count)]
        self.assertEqual(keys[:2], [-20300, -20200])
        self.assertEqual(keys, sorted(keys))
        self.assertEqual(count, len(self.decoded.values["stats"]))

    def test_figures_and_buckets_of_the_minute(self):
        s = self.decoded.values["stats"]
        expect = {
            -20300: 2, -20200: 1,
            300: 1, 301: 4, 302: 9,          # route, transfer posts and their lines
            0: 4, 1: 6,                      # main thread average and maximum
            21: 3, 22: 1, 27: 4, 24: 1,      # punches, their sum, NAT address changed
            30: 12, 31: 10,                  # range requests
            50: 7864320, 91: 1,              # bytes sent to peers, 1 Mibit/s bucket
            43: 1,                           # at most 5 substreams in use
            72: 20481, 73: 5000,             # disk total and free, MiB
            141: 1, 146: 1, 305: 1, 152: 1,  # free, total, dispatch share, dispatched
            102: 1, 121: 1,                  # 12 punched peers, 80 ms round trip
        }
        for key, value in expect.items():
            self.assertEqual(s.get(key), value, key)
        for absent in (46, 106, 140, 303, 304, 42, 44, 45, 90, 92):
            self.assertNotIn(absent, s)


if __name__ == "__main__":
    unittest.main()
