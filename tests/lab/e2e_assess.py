"""seednode judging the peers it serves, in the lab's private network: the upload budget
shrinks when peers report high loss, and a peer whose pings come back late is kicked.

Run inside tests/lab/netns-run with the lab's hosts file:
    ZEL_SEEDNODE=build/.../seednode ZEL_CACHE_PUT=build/.../cache_put \\
        python3 -m unittest -v e2e_assess[.Class]
The login stand-in lists the STUN and the tracker stand-ins; the NAT stand-in answers every
step. Peers punch the node directly, naming a local address other than the one they send
from, so the node takes them for peers across the internet (only their loss reports count
for the budget). The node pings each peer every 3 s, adjusts its budget every 5 s at the
earliest and judges its peers every fifth second: a check takes some 15 to 30 s.
"""

import os
import re
import subprocess
import time
import unittest

from dispatcher_server import DispatcherServer
from e2e_seednode import NodeLab, wait_for
from login_server import LoginServer, server_entry
from nat_server import NatServer
from peer_standin import PeerStandin
from standin.servers import Background
from stun_server import StunServer
from tracker_server import TrackerServer

CACHE_PUT = os.environ.get("ZEL_CACHE_PUT", "")
NODE_ID = 0x554433221100  # from MAC, its first byte least significant
TRACKER_PORT = 14763
RES_ID = "89abcdef0123456789abcdef0123456789abcdef"
FILE_SIZE = 256 * 1024
PACKET = 1024
# The address a peer names as its own local one: not the one it sends from.
ELSEWHERE = "127.0.0.9"


def source_bytes(size):
    return bytes((i * 37 + (i >> 10) * 11 + 3) & 0xFF for i in range(size))


class Feeder(Background):
    """Keeps a peer subscribed: a new range request every `interval` seconds, each for
    `packets` packets further into the file, so the node has substreams in use."""

    def __init__(self, peer, node, packets=32, interval=0.4):
        self.peer, self.node = peer, node
        self.packets, self.interval = packets, interval
        self.sent = 0
        super().__init__()

    def _run(self):
        span = self.packets * PACKET
        while not self._stop.is_set():
            start = (self.sent * span) % (FILE_SIZE - span)
            self.sent += 1
            self.peer.send(self.node, 4409, {
                "srcPeerId": self.peer.peer_id, "m_requestId": self.sent, "m_taskId": 5,
                "m_resId": RES_ID, "m_ranges": {start: start + span - 1},
                "m_valueList": [], "m_filename": "feed.mp4"})
            self._stop.wait(self.interval)


class PeerLab(NodeLab):
    """The node with login, STUN, tracker and NAT stand-ins and peers of its own."""

    prefix = "seednode_assess_"

    def setUp(self):
        super().setUp()
        self.stun = StunServer("127.0.0.1", 0).start()
        self.login = LoginServer("127.0.0.1")
        self.login.configure(stun_list=[server_entry("127.0.0.1", [self.stun.port])],
                             tracker_list=[server_entry("127.0.0.1", [TRACKER_PORT])])
        self.tracker = TrackerServer("127.0.0.1", (TRACKER_PORT,))
        # The dispatcher shares the tracker's address: its stand-in (not listening)
        # answers the node's hellos.
        self.tracker.dispatcher = DispatcherServer(addrs=())
        self.nat = NatServer()
        self.peers = []
        self.feeders = []

    def tearDown(self):
        try:
            for f in self.feeders:
                f.stop()
        finally:
            super().tearDown()

    def stop_standins(self):
        for srv in self.peers + [self.stun, self.tracker, self.login, self.nat]:
            srv.stop()

    def put_file(self, size=FILE_SIZE):
        self.assertTrue(CACHE_PUT and os.path.exists(CACHE_PUT), "set ZEL_CACHE_PUT")
        src = os.path.join(self.tmp, "source.bin")
        with open(src, "wb") as f:
            f.write(source_bytes(size))
        subprocess.run([CACHE_PUT, self.cache, RES_ID, src], check=True)

    def peer(self, peer_id):
        p = PeerStandin("127.0.0.1", 0, peer_id).start()
        self.peers.append(p)
        return p

    def feed(self, peer, node, **kwargs):
        f = Feeder(peer, node, **kwargs).start()
        self.feeders.append(f)
        return f

    def start_node(self):
        self.nat.start()
        self.tracker.start()
        self.login.start()
        super().start_node()

    def node_addr(self):
        self.assertTrue(self.stun.wait_for(lambda s: s.node_addr() is not None, 20),
                        "no STUN ping from the node; run log:\n" + self.log()[-4000:])
        return self.stun.node_addr()

    def punch_as_wan_peer(self, peer, node):
        """Punches the node directly; the local address named is not the sending one."""
        peer.punch(node, NODE_ID, local=(ELSEWHERE, peer.port))
        answers = peer.wait_received(1, 4402, timeout=5)
        self.assertEqual(answers[0][4]["isPermit"], 1)


class RateAdaptation(PeerLab):
    ADJUST = re.compile(
        r"adjustUpLoadSubStreamNum loss_rate: (\d+), continue_big_lost_count (\d+), "
        r"received: (\d+), sent: (\d+), stream_num (\d+), actual_stream_max_num: (\d+)")

    def adjustments(self):
        return [tuple(int(x) for x in m.groups()) for m in self.ADJUST.finditer(self.log())]

    def test_peers_that_report_high_loss_for_three_periods_lower_the_budget(self):
        self.put_file()
        # Lower the budget's floor (else it already stands at 30) and let every period
        # with a report decide; both answer the first heartbeat.
        self.tracker.push_instead({124: 4, 129: 1})
        # Two peers: the adaptation leaves the worst one out as a bad link of its own,
        # so it takes a second one reporting high loss to shrink the budget.
        a, b = self.peer(0x0A0A0A0A0A01), self.peer(0x0B0B0B0B0B02)
        # Above the adaptation's limit of 15 %, below the 30 % at which the node evicts a
        # peer as a bad link.
        a.configure(reported_loss=0.2)
        b.configure(reported_loss=0.25)
        self.start_node()
        node = self.node_addr()
        self.wait_log_match(r"update server config key 129 from 400 to 1", 15)
        self.assertIn("update server config key 124 from 30 to 4", self.log())
        for p in (a, b):
            self.punch_as_wan_peer(p, node)
            self.feed(p, node)
        # Before any decision the peers' pings carry the budget of 30 less what is in use.
        first = a.wait_received(1, 4403, timeout=6)[0][4]
        self.assertGreaterEqual(first["wanUploadUsableSubstreamNum"], 30 - 8)
        self.assertLessEqual(first["wanUploadUsableSubstreamNum"], 30)
        self.assertEqual(first["lanUploadUsableSubstreamNum"], 0)
        # Three decisions with the loss above the limit: the first two keep the budget,
        # the third pulls it halfway down towards what was in use.
        self.assertTrue(wait_for(lambda: any(x[1] >= 3 for x in self.adjustments()), 40),
                        "no third high-loss period:\n" + self.log()[-4000:])
        # The budget changed before the line was written: pings from now on carry it.
        marked = time.monotonic()
        runs = self.adjustments()
        third = [x for x in runs if x[1] == 3][0]
        before = runs[:runs.index(third)]
        self.assertEqual([x[1] for x in before][-2:], [1, 2], runs)
        for loss, count, received, sent, budget, use in before + [third]:
            self.assertGreater(loss, 1500)
            self.assertGreaterEqual(sent, 30)
        self.assertEqual([x[4] for x in before], [30] * len(before))
        use = third[5]
        self.assertGreaterEqual(use, 1)
        self.assertEqual(third[4], max((use - 1 + 30) // 2, 4), third)
        # The smaller budget is what the node now announces, to its peers and to the tracker.
        def pings_after(p):
            return [r[4] for r in p.received(4403) if r[0] > marked]
        for p in (a, b):
            self.assertTrue(p.wait_for(lambda p: len(pings_after(p)) >= 1, 6,
                                       "a ping with the new budget"))
            self.assertLessEqual(pings_after(p)[0]["wanUploadUsableSubstreamNum"], third[4])
        beats = self.tracker.requests(2403)
        n = len(beats)
        beats = self.tracker.wait_requests(n + 1, command=2403, timeout=8)
        self.assertLessEqual(beats[-1].values["wanUploadUsableSubstreamNum"], third[4])
        self.assertLessEqual(beats[-1].values["lanUploadUsableSubstreamNum"], third[4])
        self.assertGreaterEqual(beats[0].values["wanUploadUsableSubstreamNum"], 30 - 8)


class BadPeers(PeerLab):
    def test_peers_that_answer_pings_late_or_report_high_loss_are_kicked_with_reason_1(self):
        prompt = self.peer(0x0A0A0A0A0A01)
        # One answer a second late makes the average of the last five exceed 800 ms.
        late = self.peer(0x0B0B0B0B0B02)
        late.configure(answer_delay=1.0)
        # Past the loss the node tolerates from a peer (30 % on average).
        lossy = self.peer(0x0C0C0C0C0C03)
        lossy.configure(reported_loss=0.4)
        self.start_node()
        node = self.node_addr()
        for p in (prompt, late, lossy):
            self.punch_as_wan_peer(p, node)
            # Something to report loss on: the ping answers count the node's messages.
            p.send(node, 4409, {"srcPeerId": p.peer_id, "m_requestId": 1, "m_taskId": 1,
                                "m_resId": RES_ID, "m_ranges": {0: 1023}, "m_valueList": [],
                                "m_filename": "f"})
        # The next fifth second after their first answers evicts both with a notice.
        for p in (late, lossy):
            leaves = p.wait_received(1, 4412, timeout=20)
            self.assertEqual(len(leaves), 1, leaves)
            self.assertEqual((leaves[0][4]["peerId"], leaves[0][4]["reason"]), (NODE_ID, 1))
        m = self.wait_log_match(r"\[BadPeerAssess\] KickBadPeers peerId %d rtt (\d+) " % late.peer_id,
                          5)
        self.assertGreater(int(m.group(1)), 800)
        m = self.wait_log_match(r"\[BadPeerAssess\] KickBadPeers peerId %d rtt \d+ lossRate (\d+) "
                          % lossy.peer_id, 5)
        self.assertGreater(int(m.group(1)), 30)
        # Gone from the table: a range request now gets the notice for an unknown peer.
        for p in (late, lossy):
            n = len(p.received(4412))
            p.send(node, 4409, {"srcPeerId": p.peer_id, "m_requestId": 2, "m_taskId": 1,
                                "m_resId": RES_ID, "m_ranges": {0: 1023}, "m_valueList": [],
                                "m_filename": "f"})
            leaves = p.wait_received(n + 1, 4412, timeout=5)
            self.assertEqual(leaves[-1][4]["reason"], 3)
        # The prompt peer stays and is still pinged.
        n = len(prompt.received(4403))
        prompt.wait_received(n + 1, 4403, timeout=5)
        self.assertEqual(prompt.received(4412), [])
        self.assertNotIn("KickBadPeers peerId %d " % prompt.peer_id, self.log())


if __name__ == "__main__":
    unittest.main()
