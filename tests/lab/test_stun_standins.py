"""The STUN service and peer stand-ins answer as the node expects its far ends to."""

import socket
import unittest

import wire
from peer_standin import PeerStandin
from stun_server import StunServer

wire.load_families()


class Client:
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.settimeout(5)
        self.port = self.s.getsockname()[1]

    def send(self, to, command, values):
        self.s.sendto(wire.encode(command, values), to)

    def recv(self):
        data, _ = self.s.recvfrom(4096)
        return wire.decode(data)

    def nothing_within(self, seconds):
        self.s.settimeout(seconds)
        try:
            self.s.recvfrom(4096)
            return False
        except socket.timeout:
            return True


class StunService(unittest.TestCase):
    def setUp(self):
        self.srv = StunServer("127.0.0.1", 0).start()
        self.to = ("127.0.0.1", self.srv.port)
        self.c = Client()

    def tearDown(self):
        self.srv.stop()
        self.c.s.close()

    def test_answers_a_ping_with_the_observed_source_and_the_echoed_stamp(self):
        self.c.send(self.to, 3401, {"peerId": 5, "sendTime": 4242})
        d = self.c.recv()
        self.assertEqual(d.command, 3402)
        self.assertEqual((d.values["retCode"], wire.ipv4_text(d.values["natIp"]),
                          d.values["natPort"], d.values["sendTime"]),
                         (0, "127.0.0.1", self.c.port, 4242))
        self.assertEqual(self.srv.node_addr(), ("127.0.0.1", self.c.port))

    def test_announces_a_peer_once_with_the_first_answer_and_can_fall_silent(self):
        self.srv.configure(announce_on_first_ping=(77, ("10.0.0.7", 7), ("1.2.3.7", 8)))
        self.c.send(self.to, 3401, {"peerId": 5, "sendTime": 1})
        self.assertEqual(self.c.recv().command, 3402)
        call = self.c.recv()
        self.assertEqual((call.command, call.values["peerId"], call.values["localPort"],
                          wire.ipv4_text(call.values["natIp"]), call.values["natPort"]),
                         (3405, 77, 7, "1.2.3.7", 8))
        self.c.send(self.to, 3401, {"peerId": 5, "sendTime": 2})
        self.assertEqual(self.c.recv().command, 3402)
        self.srv.configure(silent=True)
        self.c.send(self.to, 3401, {"peerId": 5, "sendTime": 3})
        self.assertTrue(self.c.nothing_within(0.5))
        self.assertEqual(len(self.srv.wait_received(3, 3401, timeout=5)), 3)


class Peer(unittest.TestCase):
    def setUp(self):
        self.peer = PeerStandin("127.0.0.1", 0, 9).start()
        self.c = Client()

    def tearDown(self):
        self.peer.stop()
        self.c.s.close()

    def test_answers_punches_with_the_configured_permit_or_not_at_all(self):
        for permit in (1, 0):
            self.peer.configure(punch_permit=permit)
            self.c.send(self.peer.addr, 4401, {"peerId": 3, "dstPeerId": 9})
            d = self.c.recv()
            self.assertEqual((d.command, d.values["peerId"], d.values["dstPeerId"],
                              d.values["isPermit"]), (4402, 9, 3, permit))
        self.peer.configure(punch_permit=None)
        self.c.send(self.peer.addr, 4401, {"peerId": 3, "dstPeerId": 9})
        self.assertTrue(self.c.nothing_within(0.5))

    def test_answers_pings_with_the_counts_a_node_computes(self):
        for carried, expected in ((100, (100, 1)), (120, (20, 1)), (110, (0, 0))):
            self.c.send(self.peer.addr, 4403, {"peerId": 3, "sendTime": 55,
                                               "sentTotal": carried})
            d = self.c.recv()
            self.assertEqual((d.command, d.values["sendTime"]), (4404, 55))
            self.assertEqual((d.values["sent"], d.values["recv"]), expected, carried)


if __name__ == "__main__":
    unittest.main()
