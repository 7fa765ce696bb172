"""The tracker and NAT stand-ins: what they answer, what they record and how they misbehave."""

import socket
import time
import unittest

import wire
from nat_server import NatServer
from tracker_server import TrackerServer

wire.load_families()

SESSION = {"sdkVersion": 1, "appId": 2, "peerId": 3, "accessToken": "t"}


def read_frames(conn, count, timeout=5):
    """Reads until `count` whole frames came; the frames."""
    conn.settimeout(timeout)
    buf = b""
    frames = []
    while len(frames) < count:
        data = conn.recv(4096)
        if not data:
            break
        buf += data
        while len(buf) >= 5:
            total = int.from_bytes(buf[1:5], "big")
            if len(buf) < total:
                break
            frames.append(buf[:total])
            buf = buf[total:]
    return frames


class Tracker(unittest.TestCase):
    def setUp(self):
        self.srv = TrackerServer("127.0.0.1", (0,)).start()
        self.port = self.srv.ports[0]

    def tearDown(self):
        self.srv.stop()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def test_answers_the_session_and_records_the_exit_and_the_other_family_silently(self):
        with self.connect() as c:
            c.sendall(wire.encode(2401, {"session": SESSION}, seq=77)
                      + wire.encode(2409, {"session": SESSION}, seq=77)
                      + wire.frame(9401, b"\0\0\0\0")  # the dispatcher's family
                      + wire.encode(2403, {"session": SESSION, "timestamp": 4242}, seq=77)
                      + wire.encode(2413, {}, seq=77))
            frames = read_frames(c, 3)
        got = [(wire.command_of(f), wire.decode(f).values) for f in frames]
        self.assertEqual([g[0] for g in got], [2402, 2404, 2414])
        self.assertEqual(got[0][1]["retCode"], 0)
        self.assertEqual(got[1][1]["timestamp"], 4242)
        reqs = self.srv.requests()
        self.assertEqual([r.command for r in reqs], [2401, 2409, 2403, 2413])
        self.assertTrue(all(r.seq == 77 and r.result == 0 for r in reqs), reqs)
        self.assertEqual(self.srv.other_family(), [(1, 9401)])

    def test_codes_pushes_and_faults(self):
        self.srv.configure(login_code=3, ping_code=5, stat_code=6)
        self.srv.push_instead({180: 2, 105: 4})
        self.srv.queue_fault("wrong_command", command=2413)
        with self.connect() as c:
            c.sendall(wire.encode(2401, {"session": SESSION})
                      + wire.encode(2403, {"session": SESSION})
                      + wire.encode(2403, {"session": SESSION})
                      + wire.encode(2413, {}))
            frames = read_frames(c, 4)
            self.assertTrue(self.srv.push({126: 40}))
            frames += read_frames(c, 1)
        cmds = [wire.command_of(f) for f in frames]
        self.assertEqual(cmds, [2402, 2410, 2404, 2499, 2410])
        self.assertEqual(wire.decode(frames[0]).values["retCode"], 3)
        self.assertEqual(wire.decode(frames[1]).values["configs"], {105: 4, 180: 2})
        self.assertEqual(wire.decode(frames[2]).values["retCode"], 5)
        self.assertEqual(wire.decode(frames[4]).values["configs"], {126: 40})

        self.srv.queue_fault("silence", command=2403)
        self.srv.queue_fault("garbage", command=2403)
        self.srv.queue_fault("close", command=2403)
        with self.connect() as c:
            c.sendall(wire.encode(2403, {"session": SESSION}))
            c.sendall(wire.encode(2403, {"session": SESSION}))
            c.settimeout(5)
            self.assertTrue(c.recv(100).startswith(b"\x07garbage"))
            c.sendall(wire.encode(2403, {"session": SESSION}))
            self.assertEqual(c.recv(100), b"")  # closed instead of an answer
        self.assertTrue(self.srv.wait_for(lambda s: s.open_connections() == 0, 5))
        self.assertFalse(self.srv.push({1: 1}))  # nobody connected


class Nat(unittest.TestCase):
    def free_port(self):
        """A UDP port free on both addresses."""
        for _ in range(20):
            a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            a.bind(("127.0.0.1", 0))
            port = a.getsockname()[1]
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                b.bind(("127.0.0.2", port))
                return port
            except OSError:
                continue
            finally:
                a.close()
                b.close()
        self.skipTest("no port free on both addresses")

    def probe(self, sock, to, step):
        sock.sendto(wire.encode(8401, {"m_cmd": step, "peerId": 9, "stunIp2": 0}), to)

    def answer(self, sock):
        data, frm = sock.recvfrom(2048)
        return frm, wire.decode(data).values

    def test_each_step_answers_from_the_right_address_by_its_policy(self):
        port = self.free_port()
        srv = NatServer(ports=(port,)).start()
        try:
            srv.set_policy(3, "alter")
            srv.set_policy(4, "ignore")
            c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            c.bind(("127.0.0.1", 0))
            c.settimeout(5)
            me = c.getsockname()
            self.probe(c, ("127.0.0.1", port), 1)
            frm, v = self.answer(c)
            self.assertEqual((frm, v["m_cmd"], v["natIp"], v["natPort"]),
                             (("127.0.0.1", port), 1, wire.ipv4(me[0]), me[1]))
            self.probe(c, ("127.0.0.1", port), 2)
            frm, v = self.answer(c)
            self.assertEqual(frm, ("127.0.0.2", port))  # the second server answers
            self.probe(c, ("127.0.0.2", port), 3)
            frm, v = self.answer(c)
            self.assertEqual((frm[0], v["natPort"]), ("127.0.0.2", me[1] + 1))
            self.probe(c, ("127.0.0.1", port), 4)
            c.settimeout(0.3)
            self.assertRaises(socket.timeout, c.recvfrom, 2048)
            self.assertEqual([p.step for p in srv.probes()], [1, 2, 3, 4])
            self.assertEqual(srv.probes(3)[0].server, "127.0.0.2")
            # When each answer left, after its probe came; none for the ignored step.
            self.assertTrue(srv.wait_for(lambda s: all(p.answered for p in s.probes()[:3]), 5))
            self.assertTrue(all(p.when <= p.answered for p in srv.probes()[:3]), srv.probes())
            self.assertIsNone(srv.probes(4)[0].answered)
            srv.set_policy(1, "twice")
            c.settimeout(5)
            t0 = time.monotonic()
            self.probe(c, ("127.0.0.1", port), 1)
            self.answer(c)
            self.answer(c)
            self.assertGreater(time.monotonic() - t0, 0.15)
            c.close()
        finally:
            srv.stop()

    def test_a_source_port_policy_overrides_the_step_policy_for_that_port_only(self):
        # One port is shown a full cone (step 2 answered), every other one a restricted
        # NAT (step 2 ignored), as for a node whose second detector probes from a port
        # mapped on its gateway.
        port = self.free_port()
        srv = NatServer(ports=(port,)).start()
        socks = []
        try:
            for _ in range(2):
                c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                c.bind(("127.0.0.1", 0))
                socks.append(c)
            mapped, other = socks
            srv.set_policy(2, "ignore")
            srv.set_policy(2, "answer", source_port=mapped.getsockname()[1])
            for c, answered in ((mapped, True), (other, False)):
                with self.subTest(answered=answered):
                    self.probe(c, ("127.0.0.1", port), 2)
                    c.settimeout(5 if answered else 0.3)
                    if answered:
                        frm, v = self.answer(c)
                        self.assertEqual((frm, v["m_cmd"]), (("127.0.0.2", port), 2))
                    else:
                        self.assertRaises(socket.timeout, c.recvfrom, 2048)
            # The other steps of the mapped port keep the service's policy.
            self.probe(mapped, ("127.0.0.1", port), 1)
            mapped.settimeout(5)
            self.assertEqual(self.answer(mapped)[1]["m_cmd"], 1)
            self.assertEqual([p.sender[1] for p in srv.probes(2)],
                             [mapped.getsockname()[1], other.getsockname()[1]])
        finally:
            for c in socks:
                c.close()
            srv.stop()


if __name__ == "__main__":
    unittest.main()
