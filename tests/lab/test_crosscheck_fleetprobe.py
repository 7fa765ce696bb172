"""fleetprobe's C++ catalogue and its reference codec (fleetprobe_wire.py) agree.

* Every golden frame of fleetprobe (made by its C++ encoders, tests/data/frames-fleetprobe)
  decodes here with result 0 and re-encodes to the same bytes.
* Frames encoded here from random member values decode in C++ (fleetprobe_golden_frames
  reencode) and come back byte for byte.
* Both sides know the same set of commands, and none of seednode's tables leaks in.

Run by ctest, which sets ZEL_FP_GOLDEN_TOOL and ZEL_FP_GOLDEN_DIR.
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
