"""seednode detecting its NAT type against the stand-in NAT service, in the lab's network.

Run inside tests/lab/netns-run with the lab's hosts file (the NAT service's name on
127.0.0.1 and 127.0.0.2; ZEL_NAT_HOSTS_ONE=1: on 127.0.0.1 only, for OneAddress):
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_nat[.Class]
Only loopback exists in the lab, so the node's WAN address never equals the mapped one and
the OPEN_ forms do not occur here (the unit tests cover them).
"""

import os
import re
import shutil
import tempfile
import unittest

import labwait
import wire
from e2e_seednode import MAC, Node, run_log, stop_cleanly, wait_for
from nat_server import NAT_PORTS, NatServer

SEEDNODE = os.environ.get("ZEL_SEEDNODE", "")
RESULT = re.compile(r"NatTypeDetect: (\d+), (\w+)")


class NatLab(unittest.TestCase):
    def setUp(self):
        self.assertTrue(SEEDNODE and os.path.exists(SEEDNODE), "set ZEL_SEEDNODE")
        self.tmp = tempfile.mkdtemp(prefix="seednode_nat_")
        self.nat = None
        self.node = None

    def tearDown(self):
        try:
            self.stop_node()
        finally:
            if self.nat is not None:
                self.nat.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def stop_node(self):
        if self.node is not None and self.node.proc.poll() is None:
            node, self.node = self.node, None
            stop_cleanly(self, node)

    def detect(self, policy, name):
        """Runs one node against a service with these step policies; the result line."""
        self.nat = NatServer()
        for step, what in policy.items():
            self.nat.set_policy(step, what)
        self.nat.start()
        logs = os.path.join(self.tmp, name)
        self.node = Node(["--cache_path=" + os.path.join(self.tmp, "cache"),
                          "--log_path=" + logs, "--mac=" + MAC, "--wanIfName=lo"], SEEDNODE)
        ok = wait_for(lambda: RESULT.search(run_log(logs)), 20, "NAT type in the run log")
        log = run_log(logs)
        self.assertTrue(ok, "no result in the run log:\n%s" % log[-3000:])
        self.stop_node()
        self.nat.stop()
        m = RESULT.search(log)
        return int(m.group(1)), m.group(2), log


class Policies(NatLab):
    def test_each_policy_gives_its_type(self):
        cases = [
            ({}, 9, "FULL_CONE"),
            ({2: "ignore", 3: "alter"}, 3, "SYMMETRIC"),
            ({2: "ignore"}, 7, "IP_RESTRICT"),
            ({2: "ignore", 4: "ignore"}, 5, "PORT_RESTRICT"),
            ({2: "ignore", 3: "ignore"}, 1, "UDP_BLOCKED"),
            # The duplicate of step 1 arrives while step 2 waits: ignored.
            ({1: "twice", 2: "ignore"}, 7, "IP_RESTRICT"),
        ]
        for i, (policy, number, name) in enumerate(cases):
            with self.subTest(policy=policy):
                got_number, got_name, log = self.detect(policy, "run%d" % i)
                self.assertEqual((got_number, got_name), (number, name))
                probes = self.nat.probes()
                # One port of the six for the whole detection, one source.
                self.assertEqual(len({p.port for p in probes}), 1)
                self.assertIn(probes[0].port, NAT_PORTS)
                self.assertEqual(len({p.sender for p in probes}), 1)
                for p in probes:
                    self.assertEqual(p.server, "127.0.0.2" if p.step == 3 else "127.0.0.1", p)
                    want_ip2 = wire.ipv4("127.0.0.2") if p.step == 2 else 0
                    self.assertEqual(p.values["stunIp2"], want_ip2, p)
                    self.assertEqual(p.values["peerId"], 0x554433221100)
                if 2 in policy and policy[2] == "ignore":
                    # Three sends of the unanswered step, and no more: the late
                    # duplicate did not start step 2 again.
                    self.assertEqual(len(self.nat.probes(2)), 3)
                self.assertIn("dns resolve, domain: ", log)
                self.assertEqual(log.count("NatTypeDetect:"), 1)

    def test_an_unanswered_step_is_sent_three_times_then_times_out(self):
        number, name, log = self.detect({1: "ignore"}, "blocked")
        self.assertEqual((number, name), (1, "UDP_BLOCKED"))
        sends = [p.when for p in self.nat.probes(1)]
        self.assertEqual(len(sends), 3)
        # On the node's clock: the kernel's arrival stamps of its datagrams (on loopback,
        # when it sent them) and its run log's stamp of the result. A timer of a loaded
        # node fires late, never early; a send may trail its timer by its pass's work.
        gaps = [b - a for a, b in zip(sends, sends[1:])]
        self.assertTrue(all(0.1 - labwait.pass_slack(0.1) <= g <= 0.1 + labwait.LATE
                            for g in gaps), gaps)
        # The result about 800 ms after the third send.
        result_at = labwait.to_monotonic(labwait.log_times(log, "NatTypeDetect: ")[0][0])
        self.assertTrue(0.6 <= result_at - sends[-1] <= 0.8 + labwait.LATE,
                        result_at - sends[-1])
        self.assertEqual(len(self.nat.probes()), 3)


@unittest.skipUnless(os.environ.get("ZEL_NAT_HOSTS_ONE") == "1", "needs the one-address hosts")
class OneAddress(NatLab):
    def test_one_address_ends_with_unknown_at_once(self):
        number, name, log = self.detect({}, "one")
        self.assertEqual((number, name), (0, "UNKOWN"))
        self.assertIn("dns resolve failed, ip size 1 is less then 2", log)
        self.assertEqual(self.nat.probes(), [])


if __name__ == "__main__":
    unittest.main()
