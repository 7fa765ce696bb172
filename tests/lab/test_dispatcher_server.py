"""The stand-in dispatcher itself: answers, misbehaviour per address, pushed orders, and
frames of the tracker family recorded and ignored on the same connection."""

import socket
import unittest

import wire
from dispatcher_server import DispatcherServer

wire.load_families()

A, B, C = "127.0.0.1", "127.0.0.2", "127.0.0.3"
HELLO = wire.encode(9409, {"token": "t"}, seq=7)


class DispatcherStandIn(unittest.TestCase):
    def setUp(self):
        self.d = DispatcherServer((A, B, C))

    def tearDown(self):
        self.d.stop()

    def connect(self, i):
        e = self.d.entries()[i]
        s = socket.create_connection((wire.ipv4_text(e["ip"]), e["ports"][0]), timeout=5)
        self.addCleanup(s.close)
        return s

    def answer(self, s):
        cutter = b""
        while len(cutter) < 5 or len(cutter) < int.from_bytes(cutter[1:5], "big"):
            chunk = s.recv(4096)
            self.assertTrue(chunk, "closed before an answer")
            cutter += chunk
            if cutter[0] != wire.START_MARK:
                break  # not a frame: what came is the answer
        return cutter

    def test_modes_per_address(self):
        cases = [
            ("answer", lambda a: self.assertEqual(
                (wire.command_of(a), wire.decode(a).values["retCode"]), (9410, 0))),
            ("hello_refused", lambda a: self.assertEqual(wire.decode(a).values["retCode"], 1)),
            ("unknown_command", lambda a: self.assertEqual(wire.command_of(a), 9499)),
            ("bad_frame", lambda a: self.assertNotEqual(a[0], wire.START_MARK)),
        ]
        for mode, check in cases:
            with self.subTest(mode):
                self.d = DispatcherServer((A, B, C))
                self.d.set_mode(B, mode)
                self.d.start()
                s = self.connect(1)
                s.sendall(HELLO)
                check(self.answer(s))
                self.d.stop()

    def test_other_families_are_recorded_and_ignored_on_the_same_connection(self):
        self.d.start()
        s = self.connect(0)
        s.sendall(wire.frame(2403, b"\0\0\0\0") + HELLO)
        a = self.answer(s)
        self.assertEqual(wire.command_of(a), 9410)
        frames = self.d.frames()
        self.assertEqual([f.command for f in frames], [2403, 9409])
        self.assertEqual((frames[0].result, frames[1].result, frames[1].seq), (None, 0, 7))
        self.assertEqual({f.conn_no for f in frames}, {1})

    def test_silent_refused_and_pushed_order(self):
        self.d.set_mode(A, "silent")
        self.d.set_mode(C, "refused")
        self.d.start()
        s = self.connect(0)
        s.sendall(HELLO)
        self.assertTrue(self.d.wait_for(lambda d: len(d.frames(9409, A)) == 1, 5))
        s.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            s.recv(10)
        with self.assertRaises(ConnectionRefusedError):
            self.connect(2)
        # The order waits for a connection on which the node speaks to the dispatcher:
        # a tracker frame does not take it.
        self.d.push_order(wire.encode(9425, {}))
        s2 = self.connect(1)
        s2.sendall(wire.frame(2403, b"\0\0\0\0"))
        self.assertTrue(self.d.wait_for(lambda d: len(d.frames(2403)) == 1, 5))
        s2.sendall(HELLO)
        self.assertEqual(wire.command_of(self.answer(s2)), 9425)
        self.d.set_mode(C, "answer")
        s3 = self.connect(2)
        s3.sendall(HELLO)
        self.assertEqual(wire.command_of(self.answer(s3)), 9410)
        self.assertEqual(self.d.accepted(), 3)

    def test_where_orders_went_and_how_connections_ended(self):
        self.d.hello_msg = lambda conn_no: "hello on %d" % conn_no
        self.d.start()
        self.d.push_order(wire.encode(9425, {}))
        s = self.connect(0)
        s.sendall(HELLO)
        got = self.answer(s)
        first = int.from_bytes(got[1:5], "big")
        while len(got) < first + 5 or len(got) < first + int.from_bytes(got[first + 1:first + 5],
                                                                          "big"):
            chunk = s.recv(4096)  # the order, then the hello's answer
            self.assertTrue(chunk, "the stand-in closed before both frames came")
            got += chunk
        self.assertEqual([wire.command_of(got), wire.command_of(got[first:])], [9425, 9410])
        self.assertEqual(wire.decode(got[first:]).values["msg"], b"hello on 1")
        self.assertEqual(self.d.orders_written(), [(1, 9425)])
        self.assertIsNone(self.d.connection_end(1))
        s.close()
        self.assertTrue(self.d.wait_for(lambda d: d.connection_end(1) is not None, 5))
        self.assertEqual(self.d.connection_end(1)[1], "closed")
        # A connection reset by the other end (unread data at its close).
        s2 = self.connect(0)
        s2.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        s2.sendall(HELLO)
        self.assertEqual(wire.decode(self.answer(s2)).values["msg"], b"hello on 2")
        s2.close()
        self.assertTrue(self.d.wait_for(lambda d: d.connection_end(2) is not None, 5))
        self.assertEqual(self.d.connection_end(2)[1], "reset")


if __name__ == "__main__":
    unittest.main()
