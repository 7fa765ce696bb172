"""The stand-in statistics server: reports answered with the configured reply, the
acknowledgement recorded and never answered, and its misbehaviours.

Runs on free ports of loopback (the fixed report ports are for the namespaced runs).
"""

import socket
import struct
import unittest

import fleetprobe_wire
import wire
from stat_server import StatServer
from test_login_server import read_frame

fleetprobe_wire.load_families()


def report(seq=0, info=b'{"cpu_corenum":4,"agent_id":-1}'):
    return fleetprobe_wire.encode(10001, {"m_mac": b"00:11:22:33:44:55", "m_version": 10008,
                                          "m_routerInfo": info}, seq=seq)


class StatServerCase(unittest.TestCase):
    def setUp(self):
        self.srv = StatServer("127.0.0.1", ports=[0, 0, 0]).start()
        self.addCleanup(self.srv.stop)

    def connect(self, index=0):
        s = socket.create_connection(("127.0.0.1", self.srv.ports[index]), timeout=5)
        self.addCleanup(s.close)
        return s


class Answers(StatServerCase):
    def test_a_report_gets_the_configured_reply_and_the_acknowledgement_none(self):
        self.assertEqual(len(self.srv.listening_ports()), 3)
        self.srv.configure(mark=3, items=[4, 200], echo=42, manufacture=9)
        s = self.connect(2)
        s.sendall(report())
        dec = fleetprobe_wire.decode(read_frame(s))
        self.assertEqual(dec.result, wire.OK)
        self.assertEqual(dec.command, 10002)
        self.assertEqual((dec.values["m_mark"], dec.values["m_items"], dec.values["m_echoValue"],
                          dec.values["m_manufacture"]), (3, [4, 200], 42, 9))
        s.sendall(report(seq=1, info=b""))
        acks = self.srv.wait_for(lambda srv: srv.acks(), 5)
        self.assertEqual(acks[0].seq, 1)
        self.assertEqual(self.srv.reports()[0].figures, {"cpu_corenum": 4, "agent_id": -1})
        s.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            s.recv(1)


class Faults(StatServerCase):
    def test_each_fault_answers_one_report(self):
        expect = {
            "bad_frame": lambda b: len(b) == 16 and struct.unpack(">I", b[1:5])[0] == 15,
            "wrong_command": lambda b: wire.command_of(b) == 10001,
            "garbage": lambda b: b[:1] != b"\x02",
            "close": lambda b: b == b"",
        }
        for fault, check in expect.items():
            with self.subTest(fault=fault):
                self.srv.queue_fault(fault)
                s = self.connect()
                s.sendall(report())
                s.settimeout(5)
                got = s.recv(65536)
                self.assertTrue(check(got), got)
        # The queue is used up: the next report is answered.
        s = self.connect()
        s.sendall(report())
        self.assertEqual(wire.command_of(read_frame(s)), 10002)

    def test_undecodable_reply_names_three_items_and_holds_two(self):
        self.srv.queue_fault("undecodable")
        s = self.connect()
        s.sendall(report())
        frame = read_frame(s)
        self.assertEqual(wire.command_of(frame), 10002)
        self.assertEqual(frame[-13:-1], struct.pack(">III", 3, 1, 2))

    def test_refused_ports_refuse_connections(self):
        port = self.srv.ports[1]
        self.srv.refuse([port])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
        self.assertEqual(len(self.srv.listening_ports()), 2)


if __name__ == "__main__":
    unittest.main()
