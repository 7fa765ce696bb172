"""seednode logging in to the stand-in login service, in the lab's private network.

Run inside tests/lab/netns-run with a hosts file that maps the login service's name to
127.0.0.1 (ZEL_LOGIN_HOSTS_TWO=1: to 127.0.0.3 first, where nothing listens, then 127.0.0.1):
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_login[.Class]
The login retry runs every fifth second: deadlines are generous multiples of that (stretched
for the build by labwait); the retry period itself is read off the run log's stamps.
"""

import os
import unittest

import labwait
from e2e_seednode import NodeLab
from dispatcher_server import DispatcherServer
from login_server import LOGIN_PORTS, LoginServer, server_entry
from tracker_server import TrackerServer

TOKEN = "Zq7-secret-access-token-not-for-logs"
PEER_ID = 0x554433221100  # from MAC, its first byte least significant
RETRY = 5  # seconds between login attempts


class LoginLab(NodeLab):
    prefix = "seednode_login_"
    token = TOKEN

    def setUp(self):
        super().setUp()
        self.srv = LoginServer("127.0.0.1")
        self.srv.configure(token=TOKEN, isp=7, province=31,
                           tracker_list=[server_entry("127.0.0.1", [14763, 24763])],
                           stun_list=[server_entry("10.2.0.1", [3478]),
                                      server_entry("10.2.0.2", [3479])])
        # The tracker the list names answers, and so does the dispatcher at the same
        # addresses (the tracker stand-in hands it the dispatcher's frames), so the node
        # never needs the login service again for a list.
        self.tracker = TrackerServer("127.0.0.1", (14763, 24763)).start()
        self.disp = DispatcherServer(addrs=()).start()
        self.tracker.dispatcher = self.disp

    def stop_standins(self):
        self.srv.stop()
        self.tracker.stop()
        self.disp.stop()

    def assert_logged_in_once(self):
        self.wait_log("login success", 4 * RETRY)
        self.assertIn("token len: %d" % len(TOKEN), self.log())
        self.assertIn("isp: 7, province: 31 trackerNum 1 stunNum 2", self.log())


class Success(LoginLab):
    def test_logs_in_once_and_closes_the_connection_after_the_answer(self):
        self.srv.start()
        self.start_node()
        self.assert_logged_in_once()
        reqs = self.srv.requests(1401)
        self.assertEqual(len(reqs), 1)
        v = reqs[0].values
        self.assertEqual((reqs[0].result, v["sdkVersion"], v["peerId"], v["devType"]),
                         (0, 5050011, PEER_ID, 10))
        self.assertEqual((v["token1"], v["token2"], v["flags"]), (b"null", b"null", 1))
        self.assertIn(reqs[0].port, self.srv.ports)
        # Every request answered: the node closes the connection.
        self.assertTrue(self.srv.wait_for(lambda s: s.closed_by_peer() == 1
                                          and s.open_connections() == 0, 10,
                                          "the node's close of the login connection"))
        # Logged in for the rest of the run: two more retry periods bring nothing.
        self.assertTrue(labwait.quiet(lambda: len(self.srv.requests()) > 1
                                      or self.srv.accepted_connections() > 1,
                                      2 * RETRY + 1, "a login after the success"))
        self.assertEqual(len(self.srv.requests()), 1)
        self.assertEqual(self.srv.accepted_connections(), 1)
        self.assertIn("domain: ", self.log())
        self.assertIn("dns resolve, domain: ", self.log())


class Refusal(LoginLab):
    def test_a_refusal_code_is_retried_on_the_fifth_second_until_success(self):
        self.srv.configure(login_code=-5, login_msg="try later")
        self.srv.start()
        self.start_node()
        first = self.srv.wait_requests(1, 1401)
        self.wait_log("recv PeerLoginPsp, retCode: 4294967291, msg: try later", 10)
        self.assertNotIn("login success", self.log())
        second = self.srv.wait_requests(2, 1401, timeout=3 * RETRY)
        self.assertEqual(len(second), 2, "no retry")
        self.srv.configure(login_code=0)
        self.srv.wait_requests(3, 1401, timeout=3 * RETRY)
        self.assert_logged_in_once()
        self.assertNotIn("set forbid query", self.log())
        # The retries come a fifth second apart (the first may follow the start sooner), on
        # the node's clock: the stamps of its send lines.
        # The run log is written every 50 ms: the third send's line may trail its frame.
        labwait.wait_for(lambda: len(labwait.log_times(self.log(), "send PeerLoginReq")) >= 3,
                         5, "the third login's send line in the run log")
        sends = [t for t, _ in labwait.log_times(self.log(), "send PeerLoginReq")]
        self.assertGreaterEqual(len(sends), 3, self.log()[-3000:])
        gaps = [b - a for a, b in zip(sends[1:], sends[2:])]
        self.assertTrue(all(RETRY - 1.5 < g < RETRY + labwait.LATE for g in gaps), gaps)
        self.assertTrue(first)

    def test_a_forbidding_code_is_logged_and_login_still_succeeds_later(self):
        self.srv.configure(login_code=-1006)
        self.srv.start()
        self.start_node()
        self.wait_log("set forbid query from 0 to 1", 10)
        self.srv.configure(login_code=0)
        self.assert_logged_in_once()
        self.assertEqual(self.log().count("set forbid query"), 1)


class BadAnswers(LoginLab):
    def login_after_fault(self, fault):
        self.srv.queue_fault(fault, command=1401)
        self.srv.start()
        self.start_node()
        self.assert_logged_in_once()
        reqs = self.srv.requests(1401)
        self.assertGreaterEqual(len(reqs), 2)
        self.assertNotEqual(reqs[0].conn_no, reqs[1].conn_no)
        # A node slowed down (qemu, a busy machine) may repeat the login on the new
        # connection once 5 s pass without an answer; never on a third one.
        self.assertEqual({r.conn_no for r in reqs[1:]}, {reqs[1].conn_no})
        # The request lost with the first connection does not keep the next one open.
        self.assertTrue(self.srv.wait_for(lambda s: s.open_connections() == 0, 10,
                                          "the login connection's end"),
                        "login connection left open")

    def test_a_bad_frame_drops_the_connection_and_login_goes_on(self):
        self.login_after_fault("garbage")

    def test_a_foreign_command_drops_the_connection_and_login_goes_on(self):
        self.login_after_fault("wrong_command")
        self.assertIn("err cmd type, cmdType: 1401", self.log())
        self.assertIn("closeChannel!!!", self.log())

    def test_silence_keeps_one_connection_and_repeats_the_login_on_it(self):
        self.srv.configure(silent=True)
        self.srv.start()
        self.start_node()
        reqs = self.srv.wait_requests(2, 1401, timeout=3 * RETRY)
        self.assertEqual(len(reqs), 2, "no retry during the silence")
        self.assertEqual({r.conn_no for r in reqs}, {1})
        self.srv.configure(silent=False)
        self.assert_logged_in_once()
        self.assertEqual(self.srv.accepted_connections(), 1)
        # Earlier requests are still unanswered: the connection stays open.
        self.assertEqual(self.srv.open_connections(), 1)


class RefusedPorts(LoginLab):
    def test_refused_ports_and_addresses_move_on_until_a_port_answers(self):
        # Five of the six ports refuse; with ZEL_LOGIN_HOSTS_TWO the first address refuses all.
        open_port = LOGIN_PORTS[3]
        self.srv.refuse([p for p in LOGIN_PORTS if p != open_port])
        self.srv.start()
        self.start_node()
        self.assert_logged_in_once()
        self.assertEqual({r.port for r in self.srv.requests()}, {open_port})
        if os.environ.get("ZEL_LOGIN_HOSTS_TWO"):
            # Both attempts on the first address fail before the second is tried.
            self.assertIn("ip: [127.0.0.3]", self.log())
            self.assertIn("tcp link close", self.log())


@unittest.skipUnless(os.environ.get("ZEL_LOGIN_HOSTS_TWO") == "1", "needs the two-address hosts")
class SilentAddress(LoginLab):
    def test_a_silent_first_address_is_left_for_the_second(self):
        # The first address accepts and reads, and never answers.
        quiet = LoginServer("127.0.0.3")
        quiet.configure(silent=True)
        quiet.start()
        self.addCleanup(quiet.stop)
        self.srv.start()
        self.start_node()
        first = quiet.wait_requests(1, 1401, timeout=4 * RETRY)
        self.assertTrue(first)
        self.assertTrue(self.srv.wait_requests(1, 1401, timeout=25 + 2 * RETRY),
                        "the second address was never tried (node %s, accepted: first "
                        "address %d, second %d):\n%s"
                        % ("running" if self.node.proc.poll() is None
                           else "ended with %r" % self.node.proc.poll(),
                           quiet.accepted_connections(), self.srv.accepted_connections(),
                           self.log()[-6000:]))
        moved = self.srv.requests(1401)[0].when - first[0].when
        # The node's own timer: late by a loaded machine at most, never early.
        self.assertLess(moved, 25 + 2 + labwait.LATE, moved)
        self.assert_logged_in_once()
        self.assertIn("login server silent for", self.log())
        self.assertEqual(quiet.accepted_connections(), 1)


if __name__ == "__main__":
    unittest.main()
