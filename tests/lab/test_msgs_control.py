"""The reference codec's layouts of the login, NAT-detection, tracker, tracker statistics and
STUN messages, checked against known frames byte by byte."""

import unittest

import wire

wire.load_families()

SESSION = {"sdkVersion": 5050011, "appId": 5114, "peerId": 0x0000AABBCCDDEEFF,
           "accessToken": b""}
SESSION_HEX = "004d0e9b" "000013fa" "ccddeeff0000aabb" "0000000100"


def body(frame):
    return bytes(frame[15:-1])


class KnownFrames(unittest.TestCase):
    def test_encoded_sizes_and_bodies(self):
        hb = {"session": SESSION, "localIp": wire.ipv4("192.168.1.2"), "localPort": 4979}
        cases = [
            ("PeerLoginReq", {"sdkVersion": 5050011, "appId": 5114, "peerId": 1, "devType": 10,
                              "token1": "null", "token2": "null", "flag0": True}, 52,
             "004d0e9b000013fa0000000100000000" "0a" "000000056e756c6c00" "000000056e756c6c00"
             "01"),
            ("TrackerQueryReq", {"session": SESSION, "devType": 10, "flag0": True}, 43,
             SESSION_HEX + "0a" "00000000" "01"),
            ("StunQueryReq", {"session": SESSION, "devType": 10}, 42,
             SESSION_HEX + "0a" "00000000"),
            ("TrackerQueryRsp", {"trackerList": [{"ip": wire.ipv4("1.2.3.4"), "ports": [80]}]},
             None, "00000000" "0000000100" "0001" "04030201" "00000001" "0050"),
            ("PtlCmdNatTypeReq", {"m_cmd": 1, "appId": 5114, "peerId": 1}, 39,
             "01" "000013fa" "0000000100000000" "00000000" "0000" "00000000"),
            ("PtlCmdNatTypeRsp", {"m_cmd": 1, "natIp": wire.ipv4("1.2.3.4"), "natPort": 1000},
             23, "01" "04030201" "03e8"),
            ("TrackerLoginReq", {"session": SESSION, "enable_p2p": 1, "flag": 1}, 50,
             SESSION_HEX + "000001" "0000" "0000" "0000000100" "01"),
            ("PeerHeartBeatReq", hb, 68, None),
            ("PeerExitReq", {"session": SESSION}, 37, SESSION_HEX),
            ("TrackerLoginRsp", {}, 25, "00000000" "0000000100"),
            ("QorKeyStatReq", {"bizId": "VOD_QOR"}, 61, None),
            ("QorKeyStatRsp", {}, 25, None),
            ("StunPingReq", {}, 28, None),
            ("StunPingRsp", {"natIp": wire.ipv4("203.0.113.7"), "natPort": 40000}, 35,
             "00000000" "0000000100" "077100cb" "9c40" "00000000"),
            ("PtlCmdICallSomeOneReq", {}, 46, None),
            ("PtlCmdICallSomeOneRsp", {"msg": "abc"}, 44, None),
            ("PtlCmdSomeOneCallYou", {}, 36, None),
        ]
        for name, values, size, body_hex in cases:
            with self.subTest(name):
                f = wire.encode(name, values, seq=0x01020304)
                if size is not None:
                    self.assertEqual(len(f), size)
                    self.assertEqual(f[1:5], size.to_bytes(4, "big"))
                if body_hex is not None:
                    self.assertEqual(body(f).hex(), body_hex)
                # The STUN classes send 0 whatever the sequence; the others send it as held.
                stun = wire.layout(name).command // 100 == 34
                self.assertEqual(f[9:13].hex(), "00000000" if stun else "01020304")

    def test_heartbeat_addresses_travel_octets_last_to_first(self):
        f = body(wire.encode("PeerHeartBeatReq", {"localIp": wire.ipv4("192.168.1.2"),
                                                  "localPort": 4979}))
        self.assertEqual(f[28:34].hex(), "0201a8c0" "1373")

    def test_flag_bit_is_ored_in_and_read_back(self):
        f = wire.encode("TrackerLoginReq", {"flag": 4, "flagBit0": True})
        self.assertEqual(f[-2], 5)
        self.assertTrue(wire.decode(f).values["flagBit0"])
        self.assertFalse(wire.decode(wire.encode("TrackerLoginReq", {"flag": 4}))
                         .values["flagBit0"])

    def test_statistics_in_signed_key_order_and_the_1016_pair_boundary(self):
        f = wire.encode("QorKeyStatReq", {"bizId": "VOD_QOR",
                                          "stats": {5: 7, 3: 2, -20020: 1}})
        self.assertEqual(body(f)[-28:].hex(), "00000003" "ffffb1cc00000001" "0000000300000002"
                         "0000000500000007")
        for pairs, count, skipped in [(1016, 1016, False), (1017, 1016, True)]:
            f = wire.encode("QorKeyStatReq", {"bizId": "VOD_QOR",
                                              "stats": {k: 1 for k in range(pairs)}})
            self.assertEqual((len(f), int.from_bytes(f[56:60], "big"), f.skipped > 0),
                             (8189, count, skipped))
            self.assertEqual(len(wire.decode(f).values["stats"]), count)


class DecodeRules(unittest.TestCase):
    def test_results(self):
        hb = body(wire.encode("PeerHeartBeatReq", {}))
        rpt = body(wire.encode("QorKeyStatReq", {"bizId": "VOD_QOR"}))[:-4]
        brel = body(wire.encode("BrelKeyStatReq", {"stats": {1: 2}, "namedStats": {b"a": 1}}))
        cfg = bytes(17)
        cases = [
            ("1402 count 2, one entry", 1402, "00000000" "0000000100" "0000000100" "0000"
             "0002" "04030201" "00000001" "0050", -9),
            ("1401 without flags", 1401, "00000001" "00000002" "0000000300000000" "0a"
             "0000000100" "0000000100", -9),
            ("1406 of 8193 bytes", 1406, "00" * (8193 - 16), -1),
            ("8402 without port", 8402, "01" "04030201", -9),
            ("8402 with two extra bytes", 8402, "01" "04030201" "03e8" "ffff", 0),
            ("2403 without overload", 2403, hb[:-1].hex(), 0),
            ("2403 ending inside lan count", 2403, hb[:-2].hex(), -9),
            ("2404 ending after msg", 2404, "00000000" "0000000100", -9),
            ("2410 count 3, two pairs", 2410, cfg.hex() + "00000003" + "0000006800000000" * 2,
             -9),
            ("2410 of 8193 bytes", 2410, "00" * (8193 - 16), -1),
            ("2413 count 2, one pair", 2413, rpt.hex() + "00000002" "0000000300000001", -9),
            ("2414 msg length 0", 2414, "00000000" "00000000", -9),
            ("2411 without named table", 2411, brel[:-14].hex(), 0),
            ("2411 inside first table", 2411, brel[:-16].hex(), -9),
            ("3405 of 35 bytes", 3405, "00" * 19, -9),
        ]
        for what, cmd, body_hex, want in cases:
            with self.subTest(what):
                self.assertEqual(wire.decode(wire.frame(cmd, bytes.fromhex(body_hex))).result,
                                 want)

    def test_repeated_keys_keep_the_first_value(self):
        cfg = wire.decode(wire.frame(2410, bytes(17) + bytes.fromhex(
            "00000002" "000000680000000a" "0000006800000063")))
        self.assertEqual((cfg.result, cfg.values["configs"]), (0, {104: 10}))

    def test_older_report_keeps_the_named_pairs_read(self):
        f = wire.encode("BrelKeyStatReq", {"namedStats": {b"a": 0, b"ab": 1, b"b": 2}})
        d = wire.decode(wire.finish(f[:-5]))  # the value of "b" is gone
        self.assertEqual((d.result, d.values["namedStats"]), (0, {b"a": 0, b"ab": 1}))


if __name__ == "__main__":
    unittest.main()
