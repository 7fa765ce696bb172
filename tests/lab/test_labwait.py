"""The lab's waits (labwait) and the UDP stand-ins' arrival stamps."""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import labwait
import wire
from standin.servers import FrameUdpServer

HERE = os.path.dirname(os.path.abspath(__file__))


class Deadlines(unittest.TestCase):
    def scale_with(self, **env):
        full = dict(os.environ)
        full.pop("ZEL_TEST_TIME_SCALE", None)
        full.pop("ZEL_BUILD_TIME_SCALE", None)
        full.update(env)
        out = subprocess.run([sys.executable, "-c", "import labwait; print(labwait.SCALE)"],
                             cwd=HERE, env=full, capture_output=True, text=True, check=True)
        return float(out.stdout)

    def test_the_build_gives_the_factor_and_the_environment_overrides_it(self):
        self.assertEqual(self.scale_with(), 1.0)
        self.assertEqual(self.scale_with(ZEL_BUILD_TIME_SCALE="3"), 3.0)
        self.assertEqual(self.scale_with(ZEL_BUILD_TIME_SCALE="3", ZEL_TEST_TIME_SCALE="7"), 7.0)
        self.assertEqual(self.scale_with(ZEL_BUILD_TIME_SCALE="0.5"), 1.0)  # never shorter

    def test_wait_for_returns_the_value_once_it_holds_and_falsy_at_the_deadline(self):
        t0 = time.monotonic()
        # Returned once it held, long before its deadline (four times the bound, at any scale).
        self.assertEqual(labwait.wait_for(lambda: time.monotonic() - t0 > 0.1 and "yes", 20),
                         "yes")
        self.assertLess(time.monotonic() - t0, labwait.scaled(5))
        t0 = time.monotonic()
        self.assertFalse(labwait.wait_for(lambda: [], 0.1 / labwait.SCALE))
        self.assertGreaterEqual(time.monotonic() - t0, 0.1)

    def test_a_condition_notifies_the_waiter(self):
        cv = threading.Condition()
        box = []

        def later():
            with cv:
                box.append(1)
                cv.notify_all()
        threading.Timer(0.05, later).start()
        self.assertTrue(labwait.wait_for(lambda: box, 5, "the box", cv=cv))

    def test_quiet_watches_the_whole_window_unscaled_and_stops_at_the_first_event(self):
        t0 = time.monotonic()
        self.assertTrue(labwait.quiet(lambda: False, 0.2))
        took = time.monotonic() - t0
        self.assertGreaterEqual(took, 0.2)
        self.assertLess(took, 0.2 * labwait.SCALE + 2)
        t0 = time.monotonic()
        window = labwait.scaled(20)
        self.assertFalse(labwait.quiet(lambda: time.monotonic() - t0 > 0.05, window))
        self.assertLess(time.monotonic() - t0, window / 4)


class LogTimes(unittest.TestCase):
    def test_stamps_of_matching_lines_in_order_milliseconds_unpadded(self):
        log = ("2026-12-13 23:04:05.7 [INFO] [login] send PeerLoginReq, appid:1\n"
               "2026-12-13 23:04:06.120 [INFO] [login] recv something\n"
               "2026-12-13 23:04:10.9 [INFO] [login] send PeerLoginReq, appid:1\n")
        got = labwait.log_times(log, "send PeerLoginReq")
        self.assertEqual(len(got), 2)
        self.assertAlmostEqual(got[1][0] - got[0][0], 5.002, places=6)
        self.assertTrue(got[0][1].group(0).endswith("send PeerLoginReq"))
        self.assertEqual(labwait.log_times(log, "nothing such"), [])


class ArrivalStamps(unittest.TestCase):
    def test_a_datagram_read_late_carries_the_moment_it_arrived(self):
        seen = []
        gate = threading.Event()

        class Slow(FrameUdpServer):
            def handle_frame(self, peer, frame):
                gate.wait(5)  # the reader is late for the second datagram
                seen.append(self.arrived())

        srv = Slow().start()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            wire.load_families()
            frame = wire.encode(4412, {"peerId": 1, "reason": 0})
            sent = []
            for _ in range(2):
                sent.append(time.monotonic())
                s.sendto(frame, ("127.0.0.1", srv.ports[0]))
            # The datagrams wait in the socket, unread, three times longer than the
            # bound below (at any scale): a stamp taken at reading would fail it.
            self.assertTrue(labwait.quiet(lambda: seen, labwait.scaled(0.3)))
            gate.set()
            self.assertTrue(labwait.wait_for(lambda: len(seen) == 2, 5, "both datagrams"))
            for at, when in zip(seen, sent):
                self.assertLess(abs(at - when), labwait.scaled(0.1), (seen, sent))

        finally:
            s.close()
            srv.stop()


if __name__ == "__main__":
    unittest.main()
