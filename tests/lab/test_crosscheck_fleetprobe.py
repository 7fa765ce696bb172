"""fleetprobe's C++ catalogue and its reference codec (fleetprobe_wire.py) agree.

* Every golden frame of fleetprobe (made by its C++ encoders, tests/data/frames-fleetprobe)
  decodes here with result 0 and re-encodes to the same bytes.
* Frames encoded here from random member values decode in C++ (fleetprobe_golden_frames
  reencode) and come back byte for byte.
* Both sides know the same set of commands, and none of seednode's tables leaks in.
* Every decode vector (tests/data/frames-fleetprobe-decode: cut, lying and repeating
  frames, which fleetprobe_golden_frames checks against the C++ decoders) gives its result
  here too, and the members it leaves encode to the same frame.

Run by ctest, which sets ZEL_FP_GOLDEN_TOOL, ZEL_FP_GOLDEN_DIR and ZEL_FP_DECODE_VECTORS.
"""

import os
import unittest

import crosscheck
import fleetprobe_wire as fw
import wire

fw.load_families()

TOOL = os.environ.get("ZEL_FP_GOLDEN_TOOL")
GOLDEN = os.environ.get("ZEL_FP_GOLDEN_DIR",
                        os.path.join(os.path.dirname(__file__), "..", "data",
                                     "frames-fleetprobe"))
VECTORS = os.environ.get("ZEL_FP_DECODE_VECTORS",
                         os.path.join(os.path.dirname(__file__), "..", "data",
                                      "frames-fleetprobe-decode", "vectors.txt"))


def read_vectors():
    """{(class, case): (result, frame, encoded after decode)} of the decode vectors."""
    out = {}
    with open(VECTORS) as fh:
        for line in fh:
            if line.strip() and not line.startswith("#"):
                cls, case, result, frame, after = line.split()
                out[cls, case] = (int(result), bytes.fromhex(frame), bytes.fromhex(after))
    return out


class GoldenFrames(crosscheck.GoldenChecks, unittest.TestCase):
    codec = fw
    golden = GOLDEN

    def test_the_examples_read_as_the_classes_say(self):
        hb = fw.decode(self.read_golden("2103_PeerHeartBeatReq_empty.bin"))
        self.assertEqual(hb.values["m_session"]["m_accessToken"], b"")
        cfg = fw.decode(self.read_golden("2108_ConfigControlReq_two_keys.bin"))
        self.assertEqual(cfg.values["m_configs"], {3: 9, 5: 7})
        ping = self.read_golden("3101_StunPingReq_ping.bin")
        self.assertEqual((len(ping), ping[9:13]), (28, b"\0\0\0\0"))
        data = fw.decode(self.read_golden("27005_PeerPacketData_full_packet.bin"))
        self.assertEqual(len(data.values["m_data"]), 1024)
        self.assertIn(0, data.values["m_data"])
        ack = self.read_golden("27006_PeerDataAckMsg_two_entries.bin")
        self.assertEqual(fw.decode(ack).values["m_pieceInfo"][1]["m_short1"], 3)
        # An overrunning text: -3 in the STUN family, kept value in the peer family.
        stun = fw.decode(wire.frame(3102, bytes(4) + b"\0\0\0\x64" + bytes(22)))
        self.assertEqual(stun.result, -3)
        peer = fw.decode(wire.frame(27007, b"\x01" + bytes(8) + b"\0\0\0\x64\x03" + bytes(4)))
        self.assertEqual((peer.result, peer.values["m_text1"], peer.values["m_flag2"]),
                         (0, b"", 3))

    def test_decode_vectors_give_their_result_and_members(self):
        vectors = read_vectors()
        self.assertTrue(vectors)
        for (cls, case), (result, frame, after) in sorted(vectors.items()):
            with self.subTest(cls + " " + case):
                d = fw.decode(frame, cls)
                self.assertEqual(d.result, result)
                self.assertEqual(fw.encode(cls, d.values, seq=d.seq or 0).hex(), after.hex())

        def members(cls, case):
            return fw.decode(vectors[cls, case][1], cls).values

        zero = {"m_short1": 0, "m_short2": 0, "m_ackBits": 0}
        self.assertEqual(members("PeerDataAckMsg", "ending_after_the_first_key")["m_pieceInfo"],
                         {9: zero, 0: zero})
        self.assertEqual(members("PeerDataAckMsg", "key_4_twice")["m_pieceInfo"],
                         {4: {"m_short1": 5, "m_short2": 6, "m_ackBits": 7}})
        self.assertEqual(members("ConfigControlReq", "key_3_twice")["m_configs"], {3: 9})
        self.assertEqual(members("PeerListQueryReq", "a_repeated_id")["m_idSet"], {1, 7})
        peers = members("PeerListQueryRsp", "peer_entries_of_0_43_241_and_300_bytes")["m_peers"]
        self.assertEqual([(p["m_peerId"], p["m_flag1"]) for p in peers],
                         [(0, 255), (42, 1), (0, 255), (0, 255)])
        stuns = members("StunQueryRsp", "entries_of_length_0_and_with_a_port_missing")["m_stuns"]
        self.assertEqual([s["m_ports"] for s in stuns], [[], [7, 8]])

    def test_tables_stay_apart_from_seednodes(self):
        wire.load_families()
        for cmd, lay in fw.LAYOUTS.items():
            if cmd in (8401, 8402):  # the NAT pair both programs speak
                self.assertIs(wire.LAYOUTS[cmd], lay)
            else:
                self.assertIsNot(wire.LAYOUTS.get(cmd), lay)
                self.assertIsNot(wire.BY_NAME.get(lay.name), lay)


@unittest.skipUnless(TOOL, "ZEL_FP_GOLDEN_TOOL not set (run through ctest)")
class CppAgainstPython(crosscheck.CppChecks, unittest.TestCase):
    codec = fw
    tool = TOOL
    seed = 4321


if __name__ == "__main__":
    unittest.main()
