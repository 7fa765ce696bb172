"""scripts/lab.sh as a newcomer runs it, read from its plain-line output: every step of
the main job reaches its done state within the run, the exit status says so, the files
it names exist, and no work folder is left behind.

    ZEL_SEEDNODE=build/.../seednode BUILD_DIR=build/... python3 -m unittest -v e2e_road
Runs as root outside any namespace (lab.sh makes its own); BUILD_DIR holds lab-hosts.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import road

SEEDNODE = os.environ.get("ZEL_SEEDNODE", "")
LAB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lab.sh")
# The road, in the words lab.sh prints.
STEPS = [
    "platform answer", "login", "NAT type", "STUN session", "tracker heartbeats answered",
    "dispatcher hello", "order received", "download",
    "cache file verified against the source", "peer punched", "range served with resends",
    "charge line written",
]
# The charge line comes at the end of the node's first minute; the rest within seconds.
# A sanitizer build or qemu is several times slower: the bound is generous.
SECONDS = 240


class LabRun(unittest.TestCase):
    """lab.sh run with its logs and its work folder (TMPDIR) in the test's directory."""

    prefix = "lab_road_"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.prefix)
        self.scratch = os.path.join(self.tmp, "tmp")
        self.logs = os.path.join(self.tmp, "logs")
        os.mkdir(self.scratch)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_lab(self, args, timeout):
        """Runs lab.sh with args and the test's logs; its exit status and output."""
        env = dict(os.environ, TMPDIR=self.scratch, TERM="dumb")
        run = subprocess.run(
            ["bash", LAB] + args + ["--logs", self.logs],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=env, timeout=timeout)
        return run.returncode, run.stdout.decode("utf-8", "replace")


class Road(LabRun):
    def setUp(self):
        self.assertTrue(SEEDNODE and os.path.exists(SEEDNODE), "set ZEL_SEEDNODE")
        self.assertTrue(os.path.exists(os.path.join(os.environ.get("BUILD_DIR", ""),
                                                    "lab-hosts")), "set BUILD_DIR")
        super().setUp()

    def test_every_step_of_the_road_is_done(self):
        rc, out = self.run_lab(["--seednode", SEEDNODE, "--seconds", str(SECONDS)],
                               SECONDS + 60)
        states = {}
        for line in out.splitlines():
            m = re.match(r"^step (.+?): (running|done|waiting|failed)\b", line)
            if m:
                self.assertIn(m.group(1), STEPS, "a step of another name: %r" % line)
                states.setdefault(m.group(1), []).append(m.group(2))
        for step in STEPS:
            with self.subTest(step=step):
                self.assertIn("done", states.get(step, []), "not done:\n" + out[-6000:])
                self.assertNotIn("failed", states.get(step, []))
        self.assertEqual(rc, 0, out[-3000:])
        self.assertRegex(out, r"(?m)^road: 12 of 12 steps done in [\d.]+ s; the road is complete$")
        self.assertIn("lab: the road is complete", out)
        # The summary after the steps stays.
        self.assertRegex(out, r"lab: NAT type NatTypeDetect: 9, FULL_CONE")
        self.assertRegex(out, r"lab: cache file \w+ is byte-identical")
        # One line per step, not the run log's stream.
        self.assertNotIn("[run log]", out)
        # Told in the order it happened: the charge line's minute begins with the run log,
        # after the platform's answer and before the login is done.
        told = [l for l in out.splitlines() if l.startswith("step ")]
        self.assertLess(told.index(next(l for l in told if l.startswith(
                            "step platform answer: done"))),
                        told.index("step charge line written: running "
                                   "(written at the end of the first minute)"), out)
        self.assertLess(told.index(next(l for l in told if l.startswith(
                            "step charge line written: running"))),
                        told.index(next(l for l in told if l.startswith("step login: done"))))
        # The summary quotes the run log in the order of its stamps.
        quotes = [l[len("lab: "):] for l in out.splitlines()
                  if road.STAMP.match(l[len("lab: "):])]
        self.assertGreaterEqual(len(quotes), 4, out)
        self.assertEqual(quotes, road.by_time(quotes))
        self.assertLess(len(out.splitlines()), 80, out)
        # The files it names exist and hold the run.
        for name in ("vos-seedNode.txt", "seednode.txt", "standins.txt", "peer.txt"):
            path = os.path.join(os.path.realpath(self.logs), name)
            self.assertIn(path, out)
            self.assertGreater(os.path.getsize(path), 0, path)
        with open(os.path.join(self.logs, "vos-seedNode.txt"), errors="replace") as f:
            self.assertIn("login success", f.read())
        self.assertEqual(os.listdir(self.scratch), [], "work folder left behind")


class ProbeRoad(LabRun):
    """lab.sh --program fleetprobe: fleetprobe's road (its node report received and
    acknowledged, the NAT type; a DNS, an HTTP and a ping run posted to the task server
    stand-in) within seconds."""

    STEPS = ["protocol thread", "node report received", "reply and acknowledgement",
             "NAT type", "probe task fetched", "DNS run posted", "HTTP run posted",
             "ping run posted"]

    prefix = "lab_probe_road_"

    def setUp(self):
        build = os.environ.get("BUILD_DIR", "")
        self.assertTrue(os.path.exists(os.path.join(build, "apps", "fleetprobe")),
                        "set BUILD_DIR to a tree with fleetprobe")
        super().setUp()

    def test_a_dns_an_http_and_a_ping_run_are_posted(self):
        rc, out = self.run_lab(["--program", "fleetprobe", "--seednode", SEEDNODE,
                                "--seconds", "120", "--no-speed-wait"], 200)
        for step in self.STEPS:
            self.assertRegex(out, r"(?m)^step %s: done in " % re.escape(step), out[-3000:])
        self.assertRegex(out, r"(?m)^step DNS run posted: done .*localhost -> 127\.0\.0\.1")
        self.assertRegex(out, r"(?m)^step DNS run posted: done .*nothing\.invalid -> .*"
                              r"\(expected failure\)")
        self.assertRegex(out, r"(?m)^step HTTP run posted: done .*127\.0\.0\.9 200 ")
        self.assertRegex(out, r"(?m)^step ping run posted: done .*127\.0\.0\.1 \(127\.0\.0\.1\): "
                              r"5 of 5 answered")
        self.assertRegex(out, r"(?m)^step node report received: done .*39 figures")
        self.assertRegex(out, r"(?m)^step reply and acknowledgement: done .*"
                              r"acknowledged with seq 1, mark 1")
        self.assertRegex(out, r'(?m)^lab: first report: \{"mac":')
        # The summary names the fleetprobe that sent each report it lists: the lab runs
        # four, whose reports look alike otherwise.
        senders = re.findall(r"(?m)^lab: report seq \d+ from (.*?): upload_speed ", out)
        self.assertTrue(senders, out[-3000:])
        for sender in senders:
            self.assertRegex(sender, r"^(the main fleetprobe \(no mac: .*\)|"
                                     r"prober [1-3] \(mac 02:00:00:00:00:0[1-3]\))$")
        self.assertEqual(rc, 0, out[-3000:])
        self.assertIn("lab: the road is complete", out)
        # The run ends after the road, without the wait for the speed-test report.
        self.assertIn("lab: --no-speed-wait given: not waiting", out)
        self.assertEqual(os.listdir(self.scratch), [], "work folder left behind")


if __name__ == "__main__":
    unittest.main()
