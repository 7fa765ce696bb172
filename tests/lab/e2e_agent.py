"""seednode reporting to the stand-in statistics agent (tests/lab/agent_server.py).

Run inside tests/lab/netns-run (a private loopback, so the agent's fixed port 49927 is free):
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_agent[.Class]
The node sends its self-statistics about 2 s after start and every 60 s, resends what is
not acknowledged every 5 s over a new connection, and gives a package up after 20 sends
(about 100 s: the GiveUp group is the one long test here).
"""

import os
import time
import unittest

from agent_server import AgentServer, decode_stat_records
import labwait
from e2e_seednode import NodeLab, run_log, wait_for

SELF_NAMES = ["call_commit", "curve_commit", "general_string_commit", "stat_commit",
              "struct_commit"]
RESEND = 5  # seconds between sends of an unacknowledged package


class AgentLab(NodeLab):
    prefix = "seednode_agent_"
    stop_timeout = 30
    mode = "ack"

    def setUp(self):
        super().setUp()
        self.agent = AgentServer(mode=self.mode)
        self.agent_started = False

    def stop_standins(self):
        if self.agent_started:
            self.agent.stop()

    def start_agent(self):
        self.agent.start()
        self.agent_started = True

    def start_node(self):
        self.started = time.monotonic()
        super().start_node()

    def sends_of(self, seq):
        return [p for p in self.agent.received() if p[3] == seq]

    def wait_sends(self, seq, n, timeout):
        ok = wait_for(lambda: len(self.sends_of(seq)) >= n, timeout,
                      "%d sends of package %d" % (n, seq))
        self.assertTrue(ok, "package %d sent %d times, not %d: %r"
                        % (seq, len(self.sends_of(seq)), n,
                           [(p[1], p[3]) for p in self.agent.received()]))
        return self.sends_of(seq)

    def assert_alive(self):
        self.assertIsNone(self.node.proc.poll(), "the node ended")

    def acknowledge_and_expect_no_resend(self):
        """From now on the agent acknowledges: package 1 reaches its third send, then no more."""
        self.agent.set_mode("ack")
        self.wait_sends(1, 3, 2 * RESEND + 2)
        count = len(self.sends_of(1))
        self.assertTrue(labwait.quiet(lambda: len(self.sends_of(1)) > count, RESEND + 2,
                                      "a resend of an acknowledged package"))


class FirstRecord(AgentLab):
    def test_self_statistics_arrive_about_two_seconds_after_start(self):
        self.start_agent()
        self.start_node()
        first = self.wait_sends(1, 1, 15)[0]
        # Not before: counted from the program's start, which precedes the agent client's.
        self.assertGreater(first[0] - self.started, 0.5)
        # Not much after, on the node's clock: its run log begins after the agent client
        # started, however slow a loaded machine made the program's start.
        # The run log is written in batches: on a slow machine its first line may trail
        # the first send.
        logs = os.path.join(self.tmp, "logs")
        labwait.wait_for(lambda: labwait.log_times(run_log(logs), ""), 5,
                         "the run log's first line")
        log = run_log(logs)
        begun = labwait.log_times(log, "")
        self.assertTrue(begun, log)
        took = first[0] - labwait.to_monotonic(begun[0][0])
        self.assertLess(took, 4 + labwait.LATE, log[-3000:])
        _, conn, ptype, seq, body = first
        self.assertEqual((ptype, seq), (4, 1))
        records = decode_stat_records(body)
        self.assertEqual(len(records), 1)
        rec = records[0]
        self.assertEqual(rec["zero"], 0)
        self.assertEqual(rec["attr"], "data_attr=stat_data#")
        key = rec["key"]
        self.assertEqual((key["id"], key["sub_id"], key["mark"], key["extra"], key["caller"],
                          key["callee"]), (0, 0, "73_43_agent_stat", "", "", ""))
        self.assertRegex(key["dimensions"], r"^agent_ip=\d+\.\d+\.\d+\.\d+\|version=v4\.3\.8$")
        self.assertEqual(rec["errors"], [])
        self.assertEqual([v[0] for v in rec["values"]], SELF_NAMES)
        self.assertEqual([v[1:] for v in rec["values"]], [(1, 1, 0)] * 5)
        # Acknowledged: not sent again.
        self.assertTrue(labwait.quiet(lambda: len(self.sends_of(1)) > 1, RESEND + 2,
                                      "a resend of an acknowledged package"))
        self.assertEqual(self.agent.connections, 1)
        self.assert_alive()


class Resend(AgentLab):
    mode = "none"

    def test_an_unacknowledged_package_is_resent_over_a_new_connection(self):
        self.start_agent()
        self.start_node()
        sends = self.wait_sends(1, 2, 20)
        self.assertEqual(sends[0][4], sends[1][4], "the same bytes again")
        self.assertGreater(sends[1][1], sends[0][1], "on a new connection")
        self.assertGreater(sends[1][0] - sends[0][0], RESEND - 1.5)
        self.acknowledge_and_expect_no_resend()
        self.assert_alive()

    def test_the_node_waits_for_an_agent_that_starts_late(self):
        self.start_node()
        # The first package falls due while nobody listens: the node stays up.
        self.assertTrue(labwait.quiet(lambda: self.node.proc.poll() is not None, 3,
                                      "the node's end"))
        self.start_agent()
        self.wait_sends(1, 1, 3 * RESEND)
        self.assert_alive()


class Misbehaving(AgentLab):
    def check_survives(self, mode):
        self.agent.set_mode(mode)
        self.start_agent()
        self.start_node()
        self.wait_sends(1, 2, 20)
        self.acknowledge_and_expect_no_resend()
        self.assert_alive()

    def test_a_head_announcing_two_gib_costs_only_the_connection(self):
        self.check_survives("huge")

    def test_garbage_costs_only_the_connection(self):
        self.check_survives("garbage")

    def test_an_agent_that_closes_is_reconnected(self):
        self.check_survives("close")


class GiveUp(AgentLab):
    mode = "none"

    def test_a_package_is_given_up_after_twenty_sends(self):
        self.start_agent()
        self.start_node()
        self.wait_sends(1, 20, 20 * RESEND + 20)
        self.assertTrue(labwait.quiet(lambda: len(self.sends_of(1)) > 20, RESEND + 2,
                                      "a twenty-first send"))
        self.assertGreaterEqual(self.agent.connections, 20)
        self.assert_alive()


if __name__ == "__main__":
    unittest.main()
