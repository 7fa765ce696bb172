"""seednode serving a cached file to a stand-in peer, in the lab's private network.

Run inside tests/lab/netns-run with the lab's hosts file:
    ZEL_SEEDNODE=build/.../seednode ZEL_CACHE_PUT=build/.../cache_put \\
        python3 -m unittest -v e2e_serve[.Class]
The file is put into the node's cache directory before the node starts, by the cache's own
code (cache_put); the peer punches the node, asks for a range, acknowledges what it got
with chosen gaps, receives the resends and reassembles the range.
"""

import collections
import os
import subprocess
import time

import labwait
import serve_road
import wire
from e2e_seednode import MAC
from e2e_stun import NODE_ID, StunLab
from peer_standin import PeerStandin, forger_socket

CACHE_PUT = os.environ.get("ZEL_CACHE_PUT", "")
PEER = 0x0C0C0C0C0C03
RES_ID = "0123456789abcdef0123456789abcdef01234567"
# An address of the lab other than the peers' own.
ELSEWHERE = "127.0.0.2"
# An id nobody owns, punched from a victim's address by someone elsewhere.
MADE_UP = 0x0C0C0C0C0C66
# An address outside the node's own network (the node's is 127.0.0.1 on lo, mask
# 255.0.0.0): a test puts it on lo to stand for a host far away.
OUTSIDE = "10.200.0.9"


def source_bytes(size):
    return bytes((i * 131 + (i >> 11) * 7 + 5) & 0xFF for i in range(size))


class ServeLab(StunLab):
    def put_file(self, data):
        src = os.path.join(self.tmp, "source.bin")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([CACHE_PUT, os.path.join(self.tmp, "cache"), RES_ID, src], check=True)

    def packets(self, peer, request_id):
        return [r[4] for r in peer.received(4407)
                if r[3] == wire.OK and r[4]["requestId"] == request_id]


class Serving(ServeLab):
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


class ServedPeer(ServeLab):
    """One peer (self.real, on 127.0.0.1) asks for ranges of a cached file, each checked
    byte for byte; the groups below differ in how it came into the node's table and in
    who else speaks under its id."""

    SIZE = 320 * 1024 + 77

    def setUp(self):
        super().setUp()
        self.assertTrue(CACHE_PUT and os.path.exists(CACHE_PUT), "set ZEL_CACHE_PUT")
        self.data = source_bytes(self.SIZE)
        self.put_file(self.data)
        self.real = self.peer(PEER)
        self.node_at = None

    def quiet_peer(self, host, peer_id):
        """A stand-in on host that says nothing unless told, and keeps what reaches it."""
        p = PeerStandin(host, 0, peer_id).start()
        self.peers.append(p)
        p.configure(punch_permit=None, answer_pings=False)
        return p

    def lines_of(self, peer_id):
        """The run log's last lines naming peer_id (refusals and drops are logged), for a
        failure's message."""
        return "\n".join([l for l in self.log().splitlines() if str(peer_id) in l][-20:])

    # A punched id is dropped 7 to 8 s after its punch unless a ping message of it is
    # taken; the node pings its address every 3 s meanwhile (about 3 and 6 s after the
    # punch). Pinged again after this, it is still in the table.
    GONE_BY = 8.5

    def forge_while_watching(self, pinged, t0, forge):
        """Calls forge() about twice a second until the node pings stand-in `pinged` later
        than GONE_BY after t0 (the punch), or until well past that; gives the times of the
        node's pings there, in seconds after t0."""
        gone_by = self.GONE_BY + labwait.LATE
        watch_until = t0 + gone_by + 3.2 + labwait.LATE

        def pinged_late(p):
            return any(r[0] - t0 > gone_by for r in p.received(4403))

        while time.monotonic() < watch_until and not pinged_late(pinged):
            forge()
            pinged.wait_for(pinged_late, 0.5 / labwait.SCALE)
        return [r[0] - t0 for r in pinged.received(4403)]

    def assert_aged_out(self, pings, seen):
        """The id was pinged at 3 and 6 s, and no more: it went."""
        last = max(pings, default=0.0)
        self.assertGreater(last, 6.0 - labwait.pass_slack(6.0), seen)
        self.assertLess(last, self.GONE_BY + labwait.LATE, seen)

    def range_request(self, sender, peer_id, request_id, start, count):
        sender.send(self.node_at, 4409, {
            "srcPeerId": peer_id, "m_requestId": request_id, "m_taskId": 3,
            "m_resId": RES_ID, "m_ranges": {start: start + count * 1024 - 1},
            "m_valueList": [], "m_filename": "clip.mp4"})

    def ask(self, request_id, start, count):
        """The real peer asks for count packets from start; the node accepts."""
        self.range_request(self.real, PEER, request_id, start, count)
        self.assertTrue(self.real.wait_for(lambda p: self.answers(p, request_id), 5,
                                           "range answer %d" % request_id),
                        "no answer to range %d; the run log on the peer:\n%s"
                        % (request_id, self.lines_of(PEER)))
        self.assertEqual(self.answers(self.real, request_id)[0]["result"], 0)

    def answers(self, peer, request_id):
        return [r[4] for r in peer.received(4410) if r[4]["requestId"] == request_id]

    def complete(self, request_id, start, count, timeout=15, at=None):
        """Waits for every packet of the range at the real peer (or the stand-in `at`) and
        compares it with the cached file."""
        at = at or self.real

        def got():
            return {p["offset"]: p["data"] for p in self.packets(at, request_id)}
        at.wait_for(lambda p: len(got()) >= count, timeout,
                    "the %d packets of range %d" % (count, request_id))
        have = got()
        self.assertEqual(len(have), count, "range %d: %d of %d packets"
                         % (request_id, len(have), count))
        whole = b"".join(have.get(start + i * 1024, b"") for i in range(count))
        self.assertEqual(whole, self.data[start:start + count * 1024])

    def still_served(self):
        """A fresh range from the real peer's own address comes whole and exact."""
        self.ask(90, 7000, 32)
        self.complete(90, 7000, 32)


class BoundToAddress(ServedPeer):
    """A punched peer's messages count only from the address it punched from: someone on
    another address who knows its id can neither start, stop nor steer a transfer, nor
    turn a punch from a victim's address into traffic towards the victim."""

    def setUp(self):
        super().setUp()
        # Where others claim the peer's id from.
        self.elsewhere = self.quiet_peer(ELSEWHERE, PEER)
        self.start_node()
        self.node_at = self.node_addr()
        self.real.punch(self.node_at, NODE_ID)
        self.assertEqual(self.real.wait_received(1, 4402, timeout=5)[0][4]["isPermit"], 1)

    def test_a_range_asked_for_from_another_address_is_not_served(self):
        self.range_request(self.elsewhere, PEER, 66, 100 * 1024, 16)
        # The node reads its socket in order: by the time the real peer's own range is
        # answered and served, the one asked for elsewhere was dealt with too.
        self.still_served()

        came = {"real peer": (len(self.answers(self.real, 66)),
                              len(self.packets(self.real, 66))),
                "elsewhere": (len(self.elsewhere.received(4410)),
                              len(self.elsewhere.received(4407)))}
        self.assertEqual(came, {"real peer": (0, 0), "elsewhere": (0, 0)},
                         "(range answers, data packets) for the range asked for elsewhere")

    def test_a_removal_from_another_address_leaves_the_stream_alone(self):
        count = 256
        self.ask(5, 0, count)
        self.real.wait_for(lambda p: self.packets(p, 5), 5, "the first packet of range 5")
        # Two packets leave every 10 ms: the removal lands while the stream goes on.
        self.assertLess(len(self.packets(self.real, 5)), count // 2)
        self.elsewhere.send(self.node_at, 4411, {"peerId": PEER, "requestId": 5,
                                                 "taskId": 3, "resId": RES_ID})
        self.complete(5, 0, count)
        self.still_served()

    def test_a_punch_from_a_victims_address_reflects_nothing_and_ages_out(self):
        # The victim punches once and never answers anything after; the punch names the
        # address elsewhere as the peer's local one, and everything else under the id
        # comes from there.
        victim = self.peer(MADE_UP)
        victim.configure(punch_permit=None, answer_pings=False)
        victim.punch(self.node_at, NODE_ID, local=self.elsewhere.addr)
        punched = victim.wait_received(1, 4402, timeout=5)[0]
        self.assertEqual(punched[4]["isPermit"], 1)
        t0 = punched[0]
        attacker = self.elsewhere

        def answer_ping():
            attacker.send(self.node_at, 4404, {"peerId": MADE_UP, "sendTime": 0,
                                               "sent": 0, "recv": 0})

        answer_ping()
        self.range_request(attacker, MADE_UP, 9, 0, 64)

        def forge():
            # Every packet claimed lost, so that each would be sent again.
            attacker.send(self.node_at, 4408, {
                "peerId": MADE_UP, "taskId": 3, "requestId": 9, "fileName": RES_ID,
                "m_pieceInfo": serve_road.ack_pieces(64, {})})
            answer_ping()

        pings = self.forge_while_watching(victim, t0, forge)
        data = victim.received(4407)
        seen = ("at the victim: %d data packets (%d resent), %d range answers; the node's "
                "pings %s s after the punch" % (
                    len(data), len([r for r in data if r[4]["m_flags"] == 1]),
                    len(victim.received(4410)), ", ".join("%.1f" % p for p in pings)))
        self.assertEqual((len(data), len(victim.received(4410))), (0, 0), seen)
        self.assert_aged_out(pings, seen)
        self.still_served()


class PeerInOwnNetwork(ServedPeer):
    """A peer in the node's own network reaches the node both through its router (from its
    public address) and straight from its local address. Whichever way comes first, once
    the peer speaks from its local address it is served there, and its public address
    stays its own. A switch to a claimed local address outside the node's network is still
    refused."""

    def setUp(self):
        super().setUp()
        # The peer's router: what the peer sends through it comes from its public address.
        self.router = self.quiet_peer(ELSEWHERE, PEER)

    def start(self):
        self.start_node()
        self.node_at = self.node_addr()

    def assert_let_in(self, at, n=1):
        """Waits for the n-th punch answer at stand-in `at`, a permit; returns when it came."""
        got = at.wait_received(n, 4402, timeout=5)
        self.assertGreaterEqual(len(got), n, "no answer at %s:%d to punch %d; the run log on "
                                "the peer:\n%s" % (at.addr + (n, self.lines_of(at.peer_id))))
        self.assertEqual(got[n - 1][4]["isPermit"], 1)
        return got[n - 1][0]

    def assert_nothing_served_at(self, name, at):
        came = {c: len(at.received(c)) for c in (4407, 4410, 4412)}
        self.assertEqual(came, {4407: 0, 4410: 0, 4412: 0},
                         "(data packets, range answers, leave notices) at the %s" % name)

    def punch_through_router(self):
        """The peer's punch through its router, naming its local address."""
        self.router.punch(self.node_at, NODE_ID, local=self.real.addr)

    def announce_through_router(self):
        """The STUN service announces the peer with the router's address as its public one;
        returns once the node's punch reached the local address, which answers only when
        the test says, so that the test orders that answer and the punch through the
        router."""
        self.real.configure(punch_permit=None)
        self.stun.announce(PEER, self.real.addr, self.router.addr)
        self.assertTrue(self.real.wait_received(1, 4401, timeout=10),
                        "the node did not punch the announced peer at its local address")

    def answer_the_node(self):
        self.real.send(self.node_at, 4402, {"peerId": PEER, "dstPeerId": NODE_ID,
                                            "isPermit": 1})

    def hold_address(self, ip):
        """Puts ip on lo for the test, after the node's own address. Checks first that
        datagrams pass both ways between ip and the node's address: silence there would
        prove nothing."""
        dev = [ip + "/32", "dev", "lo"]
        r = subprocess.run(["ip", "addr", "add"] + dev, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, "cannot put %s on lo: %s" % (ip, r.stderr.strip()))
        self.addCleanup(subprocess.run, ["ip", "addr", "del"] + dev, capture_output=True)
        near, far = forger_socket("127.0.0.1"), forger_socket(ip)
        try:
            for src, dst in ((near, far), (far, near)):
                dst.settimeout(labwait.scaled(2))
                src.sendto(b"?", dst.getsockname())
                try:
                    dst.recvfrom(16)
                except OSError as e:
                    self.fail("nothing from %s:%d at %s:%d (%s)"
                              % (src.getsockname() + dst.getsockname() + (e,)))
        finally:
            near.close()
            far.close()

    def test_a_peer_that_punched_through_its_router_is_served_at_its_local_address(self):
        self.start()
        # Through the router, the local address it names is a mere claim.
        self.punch_through_router()
        self.assert_let_in(self.router)
        # Then it punches from that address itself, naming it again.
        self.real.punch(self.node_at, NODE_ID)
        self.assert_let_in(self.real)
        self.ask(1, 0, 64)
        self.complete(1, 0, 64)
        # Its public address stays its own: a punch through the router again is let in, and
        # moves nothing.
        self.punch_through_router()
        self.assert_let_in(self.router, 2)
        self.still_served()
        self.assert_nothing_served_at("router", self.router)

    def test_an_announced_peer_that_answered_first_stays_served_at_its_local_address(self):
        self.start()
        self.announce_through_router()
        # Its answer from the local address, then its own punch through the router: in
        # that order on the node's socket.
        self.answer_the_node()
        self.punch_through_router()
        self.assert_let_in(self.router)
        self.ask(2, 0, 64)
        self.complete(2, 0, 64)
        self.assert_nothing_served_at("router", self.router)

    def test_an_announced_peer_whose_punch_came_first_is_heard_at_its_local_address(self):
        self.start()
        self.announce_through_router()
        # Its own punch through the router comes first, naming the local address the STUN
        # service announced; its answer to the node's punch comes after, too late to count.
        self.punch_through_router()
        self.assert_let_in(self.router)
        self.answer_the_node()
        # A range asked for from the local address counts. The node serves it at one of
        # the peer's two addresses, whole.
        self.range_request(self.real, PEER, 3, 0, 64)
        places = {"local address": self.real, "router": self.router}
        labwait.wait_for(lambda: any(self.answers(p, 3) for p in places.values()), 5,
                         "range answer 3")
        answered = [name for name, p in places.items() if self.answers(p, 3)]
        self.assertEqual(len(answered), 1, "range 3 answered at %s; the run log on the "
                         "peer:\n%s" % (answered, self.lines_of(PEER)))
        at = places.pop(answered[0])
        self.assertEqual(self.answers(at, 3)[0]["result"], 0)
        self.complete(3, 0, 64, at=at)
        for name, p in places.items():
            self.assert_nothing_served_at(name, p)

    def test_a_switch_to_a_claimed_address_outside_the_network_reflects_nothing(self):
        self.hold_address(OUTSIDE)
        self.start()
        self.assertEqual(self.node_at[0], "127.0.0.1",
                         "the node took the added address for its own")
        self.real.punch(self.node_at, NODE_ID)
        self.assert_let_in(self.real)
        # A made-up id punches from the attacker's own address, naming the victim's as its
        # local one; everything else under the id is forged from the victim's address: the
        # switch to it, a range, acknowledgements claiming every packet lost, pings and
        # ping answers.
        attacker = self.quiet_peer("127.0.0.1", MADE_UP)
        victim = self.quiet_peer(OUTSIDE, MADE_UP)
        attacker.punch(self.node_at, NODE_ID, local=victim.addr)
        t0 = self.assert_let_in(attacker)
        victim.punch(self.node_at, NODE_ID)
        self.range_request(victim, MADE_UP, 9, 0, 64)
        # The node pings the attacker, where the id punched from. The forging stops well
        # before the id can go: from then on its punch would be a new id's own, answered
        # where it came from like any other.
        forge_until = t0 + 4.0

        def forge():
            if time.monotonic() < forge_until:
                victim.punch(self.node_at, NODE_ID)
                victim.send(self.node_at, 4408, {
                    "peerId": MADE_UP, "taskId": 3, "requestId": 9, "fileName": RES_ID,
                    "m_pieceInfo": serve_road.ack_pieces(64, {})})
                victim.send(self.node_at, 4404, {"peerId": MADE_UP, "sendTime": 0,
                                                 "sent": 0, "recv": 0})
                victim.ping(self.node_at, 5)

        pings = self.forge_while_watching(attacker, t0, forge)
        at_victim = collections.Counter(r[2] for r in victim.received())
        seen = ("at the victim: %s; at the attacker: %d data packets, %d range answers, the "
                "node's pings %s s after the punch; the run log on the id:\n%s"
                % (dict(at_victim) or "nothing", len(attacker.received(4407)),
                   len(attacker.received(4410)), ", ".join("%.1f" % p for p in pings),
                   self.lines_of(MADE_UP)))
        self.assertEqual(sum(at_victim.values()), 0, seen)
        self.assertEqual((len(attacker.received(4407)), len(attacker.received(4410))), (0, 0),
                         seen)
        self.assert_aged_out(pings, seen)
        self.still_served()
