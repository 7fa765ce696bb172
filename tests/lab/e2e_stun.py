"""seednode's STUN session and peer punching against the stand-in STUN service and peers,
in the lab's private network.

Run inside tests/lab/netns-run with the lab's hosts file (the login service's name on
127.0.0.1):
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_stun[.Class]
The node pings the STUN service every 3 s and checks its liveness every fifth second; bounds
on time are generous multiples of those.
"""

import os
import re
import shutil
import tempfile
import unittest

import labwait
import wire
from e2e_seednode import MAC, Node, run_log, stop_cleanly, wait_for
from login_server import LoginServer, server_entry
from peer_standin import PeerStandin, forger_socket
from stun_server import StunServer

SEEDNODE = os.environ.get("ZEL_SEEDNODE", "")
NODE_ID = 0x554433221100  # from MAC, its first byte least significant
PEER_A = 0x0A0A0A0A0A01
PEER_B = 0x0B0B0B0B0B02


class StunLab(unittest.TestCase):
    def setUp(self):
        self.assertTrue(SEEDNODE and os.path.exists(SEEDNODE), "set ZEL_SEEDNODE")
        self.tmp = tempfile.mkdtemp(prefix="seednode_stun_")
        self.logs = os.path.join(self.tmp, "logs")
        self.stun = StunServer("127.0.0.1", 0).start()
        self.login = LoginServer("127.0.0.1")
        self.login.configure(stun_list=[server_entry("127.0.0.1", [self.stun.port])])
        self.peers = []
        self.node = None

    def tearDown(self):
        try:
            if self.node is not None and self.node.proc.poll() is None:
                self.stop_node()
        finally:
            for p in self.peers:
                p.stop()
            self.stun.stop()
            self.login.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def peer(self, peer_id):
        p = PeerStandin("127.0.0.1", 0, peer_id).start()
        self.peers.append(p)
        return p

    def start_node(self):
        self.login.start()
        self.node = Node(["--cache_path=" + os.path.join(self.tmp, "cache"),
                          "--log_path=" + self.logs, "--mac=" + MAC, "--wanIfName=lo"],
                         SEEDNODE)

    def stop_node(self):
        stop_cleanly(self, self.node)

    def log(self):
        return run_log(self.logs)

    def wait_log(self, pattern, timeout, after=0):
        """Waits for a line of the run log (INFO and above: the node logs no DEBUG lines
        here), in the part written after offset `after`."""
        ok = wait_for(lambda: re.search(pattern, self.log()[after:]) is not None, timeout,
                      "run-log line %r" % pattern)
        self.assertTrue(ok, "%r not in the run log:\n%s" % (pattern, self.log()[-4000:]))

    def node_addr(self):
        self.assertTrue(self.stun.wait_for(lambda s: s.node_addr() is not None, 20,
                                           "STUN ping from the node"),
                        "no STUN ping from the node; run log:\n" + self.log()[-4000:])
        return self.stun.node_addr()


class Session(StunLab):
    def test_pings_the_service_learns_its_address_and_shows_it_in_the_status(self):
        self.start_node()
        pings = self.stun.wait_received(2, 3401, timeout=20)
        self.assertGreaterEqual(len(pings), 2)
        ip, port = pings[0].source
        self.assertEqual(ip, "127.0.0.1")
        self.assertTrue(4979 <= port <= 4988, port)
        self.assertEqual(pings[0].values["peerId"], NODE_ID)
        # Kernel arrival stamps: on loopback, when the node sent them.
        gap = pings[1].when - pings[0].when
        self.assertTrue(2.0 < gap < 3.0 + max(1.0, labwait.LATE), gap)
        self.wait_log(r"stunIp:\[127\.0\.0\.1\] stunStatus:1", 12)
        self.wait_log(r"CmdMsgStatInfo \|cmd:3402,cnt:\d+", 12)

    def test_a_silent_service_is_left_and_a_used_up_list_asked_for_again(self):
        self.stun.configure(silent=True)
        self.start_node()
        self.stun.wait_received(1, 3401, timeout=20)
        # Silent from the start: reopened 13 to 18 s later; the one-entry list is used up,
        # so the node asks the login service for a new one and opens on its answer.
        self.assertTrue(self.login.wait_for(lambda s: len(s.requests(1405)) >= 1, 30,
                                            "STUN list query"),
                        "no STUN list query")
        self.wait_log(r"onTimeout reopen, lastStamp \d+ interval 13000 now \d+", 5)
        after = len(self.log())
        self.stun.configure(silent=False)
        self.wait_log(r"CmdMsgStatInfo \|cmd:3402,cnt:\d+", 15, after)

    def test_answers_and_announcements_from_elsewhere_are_dropped(self):
        self.start_node()
        node = self.node_addr()
        self.wait_log(r"CmdMsgStatInfo \|cmd:3402", 10)
        forger = forger_socket()
        try:
            forger.sendto(wire.encode(3402, {"retCode": 0, "msg": "x",
                                             "natIp": wire.ipv4("6.6.6.6"), "natPort": 6666,
                                             "sendTime": 0}), node)
            victim = self.peer(PEER_A)
            forger.sendto(wire.encode(3405, {"peerId": PEER_A,
                                             "localIp": wire.ipv4("127.0.0.1"),
                                             "localPort": victim.port,
                                             "natIp": wire.ipv4("127.0.0.1"),
                                             "natPort": victim.port}), node)
            self.wait_log(r"drop stun cmd 3405 from", 5)
        finally:
            forger.close()
        self.assertIn("drop stun cmd 3402 from", self.log())
        self.assertTrue(labwait.quiet(lambda: victim.received(4401), 1,
                                      "a punch on the forged announcement"))
        # The real service's announcement is punched, with the address the real service
        # reported, not the forged one.
        self.stun.announce(PEER_A, victim.addr, victim.addr)
        punch = victim.wait_received(1, 4401, timeout=5)
        self.assertEqual((wire.ipv4_text(punch[0][4]["natIp"]), punch[0][4]["natPort"]), node)


class Punching(StunLab):
    def test_an_announced_peer_is_punched_pinged_and_told_when_the_node_leaves(self):
        a = self.peer(PEER_A)
        silent = self.peer(PEER_B)
        silent.configure(punch_permit=None)
        self.start_node()
        node = self.node_addr()
        self.stun.announce(PEER_A, a.addr, a.addr)
        self.stun.announce(PEER_B, silent.addr, silent.addr)
        punches = a.wait_received(1, 4401, timeout=10)
        self.assertEqual(punches[0][1], node)
        v = punches[0][4]
        self.assertEqual((v["peerId"], v["dstPeerId"]), (NODE_ID, PEER_A))
        self.assertEqual((wire.ipv4_text(v["natIp"]), v["natPort"]), node)
        # Pinged every 3 s; the count it carries includes the ping itself.
        pings = a.wait_received(2, 4403, timeout=10)
        self.assertEqual(pings[0][4]["sentTotal"], 1)
        self.assertEqual(pings[1][4]["sentTotal"], 2)
        # Its own pings: 10, then 30 right after it. The first answer's received count
        # also holds the answers to the node's own pings so far; the second only itself.
        a.ping(node, 10)
        a.ping(node, 30)
        answers = a.wait_received(2, 4404, timeout=5)
        self.assertEqual(answers[0][4]["sent"], 10)
        self.assertGreaterEqual(answers[0][4]["recv"], 1)
        # The stand-in's answer to one of the node's own 3 s pings can land between the
        # two pings above and count once more.
        self.assertEqual(answers[1][4]["sent"], 20)
        self.assertIn(answers[1][4]["recv"], (1, 2))
        self.assertEqual(answers[0][4]["sendTime"], 1234)
        # The peer that never answers gets four punches and fails.
        self.wait_log(r"nodeMgr punching: 0, punched: 1, failed: 1", 30)
        self.assertEqual(len(silent.received(4401)), 4)
        self.stop_node()
        leaves = a.received(4412)
        self.assertEqual(len(leaves), 1)
        self.assertEqual((leaves[0][4]["peerId"], leaves[0][4]["reason"]), (NODE_ID, 0))
        self.assertEqual(silent.received(4412), [])

    def test_a_direct_punch_binds_the_id_to_its_source(self):
        b = self.peer(PEER_B)
        self.start_node()
        node = self.node_addr()
        b.punch(node, NODE_ID)
        answer = b.wait_received(1, 4402, timeout=5)
        self.assertEqual(answer[0][4]["isPermit"], 1)
        forger = forger_socket()
        try:
            # Someone else claims the id: no answer, no re-pointing, no removal.
            forger.sendto(wire.encode(4401, {"peerId": PEER_B, "localIp": 0, "localPort": 0,
                                             "natIp": 0, "natPort": 0,
                                             "dstPeerId": NODE_ID}), node)
            forger.sendto(wire.encode(4412, {"peerId": PEER_B, "reason": 0}), node)
            self.wait_log(r"refuse leave notice of punched peer %d" % PEER_B, 5)
            self.assertIn("refuse PtlPunchNodeReq of punched peer %d" % PEER_B, self.log())
            with self.assertRaises(OSError):
                forger.recvfrom(100)
            n = len(b.received(4403))
            b.wait_received(n + 1, 4403, timeout=6)
            # A range request from an id that is not punched gets the leave notice.
            forger.sendto(wire.encode(4409, {"srcPeerId": 99, "m_requestId": 1, "m_taskId": 1,
                                             "m_resId": "r", "m_ranges": {},
                                             "m_valueList": [], "m_filename": "f"}), node)
            forger.settimeout(labwait.scaled(5))
            data, src = forger.recvfrom(600)
            d = wire.decode(data)
            self.assertEqual((d.command, d.values["peerId"], d.values["reason"]),
                             (4412, NODE_ID, 3))
        finally:
            forger.close()
        self.wait_log(r"nodeMgr punching: 0, punched: 1, failed: 0", 15)
        # Silent for more than 7 s: dropped without notice.
        after = len(self.log())
        b.configure(answer_pings=False)
        self.wait_log(r"nodeMgr punching: 0, punched: 0, failed: 0", 25, after)
        self.stop_node()
        self.assertEqual(b.received(4412), [])


if __name__ == "__main__":
    unittest.main()
