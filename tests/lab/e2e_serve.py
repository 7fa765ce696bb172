"""seednode serving a cached file to a stand-in peer, in the lab's private network.

Run inside tests/lab/netns-run with the lab's hosts file:
    ZEL_SEEDNODE=build/.../seednode ZEL_CACHE_PUT=build/.../cache_put \\
        python3 -m unittest -v e2e_serve[.Class]
The file is put into the node's cache directory before the node starts, by the cache's own
code (cache_put); the peer punches the node, asks for a range, acknowledges what it got
with chosen gaps, receives the resends and reassembles the range.
"""

import os
import subprocess
import time

import labwait
import serve_road
import wire
from e2e_seednode import MAC
from e2e_stun import NODE_ID, StunLab
from peer_standin import forger_socket

CACHE_PUT = os.environ.get("ZEL_CACHE_PUT", "")
PEER = 0x0C0C0C0C0C03
RES_ID = "0123456789abcdef0123456789abcdef01234567"


def source_bytes(size):
    return bytes((i * 131 + (i >> 11) * 7 + 5) & 0xFF for i in range(size))


class Serving(StunLab):
    def put_file(self, data):
        src = os.path.join(self.tmp, "source.bin")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([CACHE_PUT, os.path.join(self.tmp, "cache"), RES_ID, src], check=True)

    def packets(self, peer, request_id):
        return [r[4] for r in peer.received(4407)
                if r[3] == wire.OK and r[4]["requestId"] == request_id]

    def test_a_range_is_served_acknowledged_resent_and_reassembled(self):
        self.assertTrue(CACHE_PUT and os.path.exists(CACHE_PUT), "set ZEL_CACHE_PUT")
        data = source_bytes(300 * 1024 + 333)
        self.put_file(data)
        peer = self.peer(PEER)
        self.start_node()
        node = self.node_addr()
        peer.punch(node, NODE_ID)
        self.assertEqual(peer.wait_received(1, 4402, timeout=5)[0][4]["isPermit"], 1)
        start, end = 5000, 5000 + 40 * 1024 + 99  # 41 packets, the last of 100 bytes
        peer.send(node, 4409, {"srcPeerId": PEER, "m_requestId": 7, "m_taskId": 3,
                               "m_resId": RES_ID, "m_ranges": {start: end},
                               "m_valueList": [], "m_filename": "clip.mp4"})
        rsp = peer.wait_received(1, 4410, timeout=5)
        self.assertEqual((rsp[0][4]["requestId"], rsp[0][4]["result"]), (7, 0))
        count = 41
        self.assertTrue(peer.wait_for(lambda p: len(self.packets(p, 7)) >= count, 10),
                        "not every packet came")
        first = self.packets(peer, 7)
        self.assertTrue(all(p["m_flags"] == 0 for p in first))
        self.assertEqual(sorted(p["offset"] for p in first),
                         [start + i * 1024 for i in range(count)])
        # Pretend packets 3, 17 and 40 were lost: acknowledge everything else.
        lost = {3, 17, 40}
        got = {}
        for p in first:
            i = (p["offset"] - start) // 1024
            if i not in lost:
                got[i] = p["data"]
        pieces = serve_road.ack_pieces(count, got)
        peer.send(node, 4408, {"peerId": PEER, "taskId": 3, "requestId": 7,
                               "fileName": RES_ID, "m_pieceInfo": pieces})
        self.assertTrue(peer.wait_for(
            lambda p: len([x for x in self.packets(p, 7) if x["m_flags"] == 1]) >= len(lost), 5),
            "the resends did not come")
        resent = [p for p in self.packets(peer, 7) if p["m_flags"] == 1]
        self.assertEqual(sorted((p["offset"] - start) // 1024 for p in resent), sorted(lost))
        for p in resent:
            got[(p["offset"] - start) // 1024] = p["data"]
        whole = b"".join(got[i] for i in range(count))
        self.assertEqual(whole, data[start:end + 1])
        # The substream completes and leaves its summary in the run log.
        self.wait_log(r"\[wind\] rangeReq summary peerId:%d requestId:7 taskId:3 pktCnt:41 "
                      r"sendCnt:44 resendCnt:3 " % PEER, 10)
        # A range on a file the node does not hold: no file.
        peer.send(node, 4409, {"srcPeerId": PEER, "m_requestId": 8, "m_taskId": 3,
                               "m_resId": "f" * 40, "m_ranges": {0: 10},
                               "m_valueList": [], "m_filename": "x"})
        rsp = peer.wait_received(2, 4410, timeout=5)
        self.assertEqual((rsp[1][4]["requestId"], rsp[1][4]["result"]), (8, 2))
        self.stop_node()

    def request(self, peer, node, request_id, start, count):
        peer.send(node, 4409, {"srcPeerId": PEER, "m_requestId": request_id, "m_taskId": 3,
                               "m_resId": RES_ID, "m_ranges": {start: start + count * 1024 - 1},
                               "m_valueList": [], "m_filename": "clip.mp4"})
        self.assertTrue(peer.wait_for(lambda p: len(self.packets(p, request_id)) >= count, 15),
                        "range %d: %d of %d packets" % (request_id,
                                                        len(self.packets(peer, request_id)),
                                                        count))

    def test_a_crowd_of_fresh_ids_does_not_stop_a_served_peer(self):
        self.assertTrue(CACHE_PUT and os.path.exists(CACHE_PUT), "set ZEL_CACHE_PUT")
        self.put_file(source_bytes(300 * 1024))
        peer = self.peer(PEER)
        self.start_node()
        node = self.node_addr()
        peer.punch(node, NODE_ID)
        self.assertEqual(peer.wait_received(1, 4402, timeout=5)[0][4]["isPermit"], 1)
        self.request(peer, node, 1, 0, 20)
        # 500 ids nobody ever saw, punching within a fraction of a second and pinging
        # every 2 s: with the served peer they fill the table of 500.
        forger = forger_socket()
        try:
            fakes = range(0x7000000000, 0x7000000000 + 500)
            fake_from = wire.ipv4("10.9.9.9")
            for fid in fakes:
                forger.sendto(wire.encode(4401, {"peerId": fid, "localIp": fake_from,
                                                 "localPort": 1, "natIp": fake_from,
                                                 "natPort": 1, "dstPeerId": NODE_ID}), node)
            end = time.monotonic() + 12
            next_ping = 0.0
            next_request = 0.0
            n = 2
            while time.monotonic() < end:
                if time.monotonic() >= next_ping:
                    for fid in fakes:
                        forger.sendto(wire.encode(4403, {"peerId": fid, "sendTime": 1,
                                                         "sentTotal": 5}), node)
                    next_ping = time.monotonic() + 2
                if time.monotonic() >= next_request:
                    # The served peer keeps asking and keeps receiving.
                    self.request_or_log(peer, node, n, n * 1024, 10)
                    n += 1
                    next_request = time.monotonic() + 1
                time.sleep(0.05)
        finally:
            forger.close()
        # It can punch again and is let in.
        before = len(peer.received(4402))
        peer.punch(node, NODE_ID)
        got = peer.wait_received(before + 1, 4402, timeout=5)
        self.assertEqual(got[-1][4]["isPermit"], 1)
        self.request(peer, node, 99, 100 * 1024, 10)
        self.assertEqual(peer.received(4412), [], "the served peer was told to leave")

    def request_or_log(self, peer, node, request_id, start, count):
        try:
            self.request(peer, node, request_id, start, count)
        except AssertionError:
            log = self.log()
            lines = [l for l in log.splitlines()
                     if "p2pNode" in l and ("kick" in l or "drop" in l or "full" in l
                                            or str(PEER) in l)]
            raise AssertionError("range %d not served; table lines:\n%s\nleave notices %r"
                                 % (request_id, "\n".join(lines[-40:]), peer.received(4412)))

    def test_a_peer_that_stops_answering_pings_is_dropped_though_it_asks_for_ranges(self):
        self.assertTrue(CACHE_PUT and os.path.exists(CACHE_PUT), "set ZEL_CACHE_PUT")
        self.put_file(source_bytes(64 * 1024))
        peer = self.peer(PEER)
        peer.configure(answer_pings=False)
        self.start_node()
        node = self.node_addr()
        peer.punch(node, NODE_ID)
        punched = peer.wait_received(1, 4402, timeout=5)[0]
        self.assertEqual(punched[4]["isPermit"], 1)
        # A range request every half second, answered (and served) while the peer is in
        # the table; only ping messages keep it there, so it is dropped 7 to 8 s after
        # its punch and its next request gets the leave notice of a peer not punched.
        n = 0
        deadline = time.monotonic() + labwait.scaled(20)
        while not peer.received(4412) and time.monotonic() < deadline:
            n += 1
            peer.send(node, 4409, {"srcPeerId": PEER, "m_requestId": n, "m_taskId": 3,
                                   "m_resId": RES_ID, "m_ranges": {0: 1023},
                                   "m_valueList": [], "m_filename": "clip.mp4"})
            peer.wait_for(lambda p: p.received(4412), 0.5 / labwait.SCALE)
        leaves = peer.received(4412)
        self.assertTrue(leaves, "still served after %d range requests without answering a "
                                "ping" % n)
        self.assertEqual(leaves[0][4]["reason"], 3)
        dropped = leaves[0][0] - punched[0]
        self.assertGreater(dropped, 7.0 - labwait.pass_slack(7.0))
        self.assertLess(dropped, 8.5 + labwait.LATE)
        # Until then its requests were admitted, and the node's pings went unanswered.
        answers = [r[4]["result"] for r in peer.received(4410)]
        self.assertGreaterEqual(len(answers), 5)
        self.assertEqual(set(answers), {0})
        self.assertGreaterEqual(len(peer.received(4403)), 2)

    def test_the_lab_road_fetches_its_range_from_a_file_the_python_writer_put(self):
        serve_road.put(os.path.join(self.tmp, "cache"))
        self.start_node()
        self.node_addr()  # the peer socket is up
        self.assertEqual(serve_road.node_id_of(MAC), NODE_ID)
        ok, text = serve_road.fetch(self.node.proc.pid, NODE_ID)
        self.assertTrue(ok, text)
        self.stop_node()
