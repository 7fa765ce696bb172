"""seednode registering with the stand-in tracker, in the lab's private network.

Run inside tests/lab/netns-run with the lab's hosts file (login and NAT names on loopback):
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_tracker[.Class]
The login stand-in lists the tracker stand-in; the NAT stand-in answers every step, so the
node detects FULL_CONE. Heartbeats go out every fifth second.
"""

import hashlib
import signal
import struct
import time
import unittest

import labwait
from e2e_seednode import NodeLab, stop_cleanly
from dispatcher_server import DispatcherServer
from login_server import LoginServer, server_entry
from nat_server import NatServer
from tracker_server import TrackerServer

PEER_ID = 0x554433221100  # from MAC, its first byte least significant
TRACKER_PORT = 14763
PERIOD = 5  # seconds between heartbeats


def expected_seq(peer_id):
    """The first four bytes of the MD5 of the peer id's eight bytes, both little-endian."""
    return struct.unpack("<I", hashlib.md5(struct.pack("<Q", peer_id)).digest()[:4])[0]


class TrackerLab(NodeLab):
    prefix = "seednode_tracker_"

    def setUp(self):
        super().setUp()
        self.login = LoginServer("127.0.0.1")
        self.login.configure(tracker_list=[server_entry("127.0.0.1", [TRACKER_PORT])])
        self.tracker = TrackerServer("127.0.0.1", (TRACKER_PORT,))
        # The dispatcher shares the tracker's address: its stand-in (not listening)
        # answers the node's hellos, so the dispatcher link's connections close.
        self.tracker.dispatcher = DispatcherServer(addrs=())
        self.nat = NatServer()

    def stop_standins(self):
        for srv in (self.tracker, self.login, self.nat):
            srv.stop()

    def start(self):
        self.nat.start()
        self.tracker.start()
        self.login.start()
        self.start_node()

    def stop_node(self, sig):
        return stop_cleanly(self, self.node, sig)[2]


class Session(TrackerLab):
    def test_the_queued_heartbeat_precedes_the_login_and_each_connection_closes_when_answered(self):
        # The first login goes unanswered: the list arrives with the retry at second 5,
        # after that second's heartbeat was queued.
        self.login.queue_fault("silence", command=1401)
        self.start()
        reqs = self.tracker.wait_requests(2, timeout=4 * PERIOD)
        self.assertEqual([r.command for r in reqs[:2]], [2403, 2401])
        self.assertEqual(reqs[0].conn_no, reqs[1].conn_no)
        self.wait_log("login success", 10)
        self.assertTrue(self.tracker.wait_for(
            lambda s: s.closed_by_peer() >= 1 and s.open_connections() == 0, 10,
            "the node's close of the tracker connection"))
        # The next heartbeat opens a connection of its own, without a login.
        beats = self.tracker.wait_requests(2, command=2403, timeout=3 * PERIOD)
        self.assertEqual(len(beats), 2)
        self.assertNotEqual(beats[1].conn_no, beats[0].conn_no)
        self.assertEqual(len(self.tracker.requests(2401)), 1)
        # The status line names the tracker.
        self.wait_log("trackerIp:[127.0.0.1] trackerStatus:", 3 * PERIOD)

    def test_every_request_carries_the_fixed_sequence_and_the_heartbeat_its_fields(self):
        self.start()
        self.wait_log("NatTypeDetect: 9, FULL_CONE", 15)
        beats = self.tracker.wait_requests(2, command=2403, timeout=4 * PERIOD)
        self.assertGreaterEqual(len(beats), 2)
        login = self.tracker.requests(2401)[0]
        seq = expected_seq(PEER_ID)
        for r in [login] + beats:
            self.assertEqual((r.result, r.seq), (0, seq), r)
        v = login.values
        self.assertEqual((v["session"]["peerId"], v["devType"], v["netType"], v["enable_p2p"],
                          v["flag"]), (PEER_ID, 10, 2, 1, 1))
        # The heartbeat's fields. No STUN service answers here, so the node knows no
        # address of its own yet, but its STUN link names the server the login listed
        # (127.0.0.1:3478, the address as the node's u32: octets low to high).
        b = beats[-1].values
        expected = {"devType": 10, "netType": 2, "enable_p2p": 1, "natType": 9,
                    "localIp": 0, "localPort": 0, "natIp": 0, "natPort": 0,
                    "stunIp": 127 | 1 << 24, "stunPort": 3478, "wanUploadUsableSubstreamNum": 30,
                    "lanUploadUsableSubstreamNum": 30, "overload": 0}
        self.assertEqual({k: b[k] for k in expected}, expected)
        self.assertEqual(b["session"]["peerId"], PEER_ID)
        gap = (beats[-1].values["timestamp"] - beats[-2].values["timestamp"]) & 0xFFFFFFFF
        # The node's own clock: the stamps it puts in its heartbeats.
        self.assertTrue(PERIOD * 1000 - 1500 < gap < PERIOD * 1000 + 1000 * max(1.5, labwait.LATE),
                        gap)


class Answers(TrackerLab):
    def test_a_refused_login_reconnects_and_is_not_sent_again(self):
        self.tracker.configure(login_code=3)
        self.start()
        self.wait_log("login TrakcerSvr failed, retCode: 3", 15)
        self.wait_log("receive unkown package reopen channel", 5)
        self.tracker.wait_requests(3, command=2403, timeout=5 * PERIOD)
        self.assertEqual(len(self.tracker.requests(2401)), 1)
        self.assertGreaterEqual(self.tracker.accepted_connections(), 2)

    def test_an_unknown_command_logs_and_reconnects_to_the_same_tracker(self):
        self.tracker.queue_fault("wrong_command", command=2403)
        self.start()
        self.wait_log("err cmd type, cmdType: 2499", 15)
        self.wait_log("receive unkown package reopen channel", 5)
        # The same tracker keeps the session: the next heartbeat is answered there.
        self.wait_log(", recv trackerPingRsp", 3 * PERIOD)
        self.assertEqual(len(self.tracker.requests(2401)), 1)

    def test_a_push_is_applied_in_ascending_order_and_every_value_stored(self):
        self.tracker.push_instead({180: 2, 105: 4, 177: 0})
        self.start()
        self.wait_log("recv onConfigCtrlReq", 15)
        self.wait_log("update server config key 180 from 1 to 2", 5)
        log = self.log()
        self.assertLess(log.index("update server config key 105 from 3 to 4"),
                        log.index("update server config key 177 from 600000 to 0"))
        self.assertLess(log.index("update server config key 177 from 600000 to 0"),
                        log.index("update server config key 180 from 1 to 2"))

    def test_a_cap_pushed_alone_below_the_budget_takes_effect(self):
        self.tracker.push_instead({125: 20})
        self.start()
        self.wait_log("update server config key 125 from 50 to 20", 15)
        self.assertNotIn("refuse config", self.log())

    def test_an_empty_tracker_list_keeps_asking_the_login_service(self):
        self.login.configure(tracker_list=[])
        self.start()
        self.wait_log("update addr, num: 0", 15)
        self.assertTrue(self.login.wait_for(lambda s: len(s.requests(1403)) >= 1, 4 * PERIOD,
                                            "a tracker-list query"))
        self.assertEqual(self.tracker.accepted_connections(), 0)


class Exit(TrackerLab):
    def exit_reaches_the_tracker(self, sig):
        self.start()
        self.tracker.wait_requests(1, command=2403, timeout=4 * PERIOD)
        self.assertTrue(self.tracker.wait_for(lambda s: s.open_connections() == 0, 10,
                                              "the tracker connections' end"))
        took = self.stop_node(sig)
        self.assertLess(took, labwait.scaled(10))
        exits = self.tracker.wait_requests(1, command=2409, timeout=5)
        self.assertEqual(len(exits), 1)
        self.assertEqual((exits[0].result, exits[0].seq), (0, expected_seq(PEER_ID)))
        self.assertEqual(exits[0].values["session"]["peerId"], PEER_ID)
        self.assertIn("send PeerExitReq seq: %d" % expected_seq(PEER_ID), self.log())

    def test_sigint(self):
        self.exit_reaches_the_tracker(signal.SIGINT)

    def test_sigterm(self):
        self.exit_reaches_the_tracker(signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
