"""Node-to-node message layouts: offsets, frame sizes and decode rules."""

import unittest

import wire

wire.load_families()


def frame(cmd, body_hex):
    return wire.frame(cmd, bytes.fromhex(body_hex.replace(" ", "")))


class PeerLayouts(unittest.TestCase):
    def test_punch_request_offsets(self):
        f = wire.encode("PtlPunchNodeReq", {
            "peerId": 2**32 + 2, "localIp": wire.ipv4("192.168.1.2"), "localPort": 4979,
            "natIp": wire.ipv4("1.2.3.4"), "natPort": 1000, "dstPeerId": 0x1122334455667788})
        self.assertEqual(len(f), 45)
        self.assertEqual(f[15], 1)
        self.assertEqual(f[16:24].hex(), "0000000200000001")
        self.assertEqual(f[24:28].hex(), "0201a8c0")
        self.assertEqual(f[28:30].hex(), "1373")
        self.assertEqual(f[30:34].hex(), "04030201")
        self.assertEqual(f[34:36].hex(), "03e8")
        self.assertEqual(f[36:44].hex(), "5566778811223344")
        self.assertEqual(f[44], 3)

    def test_frame_lengths(self):
        R, N, F, D = 4, 5, 32, 1024
        cases = [
            ("PtlPunchNodeRsp", {}, 34),
            ("PeerPingReq", {}, 36),
            ("PeerPingRsp", {}, 36),
            ("PeerLeaveNetwork", {}, 25),
            ("PeerRangeReq", {"m_resId": "a" * R, "m_filename": "b" * N,
                              "m_ranges": {0: 1, 5: 9, 20: 30}, "m_valueList": [1, 2]},
             51 + R + N + 16 * 3 + 4 * 2),
            ("PeerRangeRsp", {"m_resId": "a" * R}, 39 + R),
            ("PeerPacketData", {"fileName": "f" * F, "data": bytes(D)}, 55 + F + D),
            ("PeerDataAckMsg", {"fileName": "f" * F, "m_pieceInfo": [{}] * 3}, 39 + F + 7 * 3),
            ("PeerRemoveRange", {"resId": "a" * R}, 38 + R),
        ]
        for name, values, length in cases:
            with self.subTest(name):
                f = wire.encode(name, values, seq=99)
                self.assertEqual(len(f), length)
                self.assertEqual(f[5:7], b"\1\1")
                self.assertEqual(f[9:13], bytes(4))  # always sequence 0

    def test_leave_notice(self):
        self.assertEqual(wire.decode(frame(4412, "00000003 00000000 07")).values["reason"], 7)
        self.assertEqual(wire.decode(frame(4412, "00000003 00000000")).result, -9)

    def test_range_request_rules(self):
        head = "01 00000001 00000000 00000005 0000004d 00000002 7200"
        dup = ("00000002 00000000 00000000 000003ff 00000000 00000000 00000000 000007ff 00000000"
               " 00000000 00000002 6600")
        d = wire.decode(frame(4409, head + dup))
        self.assertEqual((d.result, d.values["m_ranges"], d.values["m_filename"]),
                         (0, {0: 1023}, b"f"))
        for rest in ["00000000 00000000", "00000000 00000000 00000000",
                     "00000000 00000000 00000009 66"]:
            d = wire.decode(frame(4409, head + rest))
            self.assertEqual((d.result, d.values["m_filename"]), (0, b""), rest)
        self.assertEqual(wire.decode(frame(4409, head + "00000000 00000002 00000001 00")).result,
                         -9)

    def test_data_packet_with_zero_data_length_fails(self):
        body = ("00000009 00000000 00000001 00000002 00000002 6100 00000400 00000000 00 00000000"
                " 00000000")
        self.assertEqual(wire.decode(frame(4407, body)).result, -9)

    def test_ack_window(self):
        f = wire.encode("PeerDataAckMsg", {"m_pieceInfo": [
            {"startPktSeq": 65535, "maxPktId": 1, "bitmap": 0}]})
        self.assertEqual(f[-8:-1].hex(), "ffff0100000000")


if __name__ == "__main__":
    unittest.main()
