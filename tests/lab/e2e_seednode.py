"""seednode as a whole process in the lab: command line, platform lookup, start and stop.

Run inside tests/lab/netns-run (a private loopback, so the platform's default port is free):
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_seednode[.Class]
Deadlines are generous and stretched for the build (labwait); they only catch a node that
hangs.
"""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import labwait
from standin import platform_api

SEEDNODE = os.environ.get("ZEL_SEEDNODE", "")
USAGE = "./seednode\n-v\n--cache_path= --log_path= --wanIfName= --NIC= --mac= \n"
MAC = "00:11:22:33:44:55"
PEERID_BYTES = bytes([0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00])


def run_log(log_dir):
    path = os.path.join(log_dir, "vos-seedNode.txt")
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


def node_lines(out):
    """The node's own stdout, without the local-agent library's log lines (level word,
    then the time in parentheses), which its threads write to stdout whenever they run."""
    return "".join(l for l in out.splitlines(True)
                   if not re.match(r"(Lowest|ObjDbg|Debug|Info|Warning|Error) *\(", l))


def stop_cleanly(test, node, sig=signal.SIGINT, timeout=20):
    """Stops node with sig; it must end with 0 and nothing (no sanitizer report) on stderr.
    (stdout, stderr, seconds the stop took)."""
    rc, out, err, took = node.stop(sig, timeout=timeout)
    test.assertEqual(rc, 0, err)
    test.assertEqual(err.strip(), "", "sanitizer or other report on stderr")
    return out, err, took


# The lab's one way to wait (labwait: deadlines stretched for the build, a timeout says
# what was waited for); the other groups take it from here.
wait_for = labwait.wait_for


class Node:
    """One seednode process; its stdout is collected."""

    started = []  # every node of the current test, killed if a test leaves one behind

    def __init__(self, args, program=None):
        self.proc = subprocess.Popen([program or SEEDNODE] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.stopped = False  # by the test's signal (stop)
        Node.started.append(self.proc)

    def finish(self, timeout=30):
        out, err = self.proc.communicate(timeout=labwait.scaled(timeout))
        return self.proc.returncode, out, err

    def stop(self, sig=signal.SIGINT, timeout=10):
        self.stopped = True
        self.proc.send_signal(sig)
        t0 = time.monotonic()
        rc, out, err = self.finish(timeout)
        return rc, out, err, time.monotonic() - t0


class LabCase(unittest.TestCase):
    prefix = "seednode_lab_"  # of the test's directory

    def setUp(self):
        self.assertTrue(SEEDNODE and os.path.exists(SEEDNODE), "set ZEL_SEEDNODE")
        self.tmp = tempfile.mkdtemp(prefix=self.prefix)
        self.cache = os.path.join(self.tmp, "cache")
        self.logs = os.path.join(self.tmp, "logs")

    def tearDown(self):
        for proc in Node.started:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        Node.started.clear()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_node(self, args, timeout=30, program=None):
        return Node(args, program).finish(timeout)

    def start_until_running(self, args, log_dir, program=None):
        node = Node(args, program)
        ok = wait_for(lambda: "transport manager started" in run_log(log_dir)
                      or node.proc.poll() is not None, 20, "start of the node's manager")
        self.assertTrue(ok, "node did not start")
        if node.proc.poll() is not None:
            self.fail("node ended early: %r" % (node.finish(),))
        return node


class NodeLab(LabCase):
    """One node on loopback with the lab's MAC (start_node) beside stand-ins. At the end
    the node is stopped with SIGINT and must end with 0 and nothing on stderr (its output
    is kept in node_out); then stop_standins() runs and, with `token` set, no file of the
    test and no output of the node may hold that credential."""

    token = None
    stop_timeout = 20  # seconds the node may take to end at the test's end

    def setUp(self):
        super().setUp()
        self.node = None
        self.node_out = ("", "")

    def tearDown(self):
        try:
            try:
                if self.node is not None and self.node.proc.poll() is None:
                    self.node_out = stop_cleanly(self, self.node,
                                                 timeout=self.stop_timeout)[:2]
                elif self.node is not None and not self.node.stopped:
                    # A node that ended by itself (a crash, a failed check) would
                    # otherwise only show as whatever the test waited for in vain.
                    rc, _, err = self.node.finish()
                    self.fail("the node ended during the test with %r: %s" % (rc, err[-4000:]))
            finally:
                self.stop_standins()
            if self.token is not None:
                self.assert_token_nowhere()
        finally:
            super().tearDown()

    def stop_standins(self):
        pass

    def start_node(self):
        self.node = Node(["--cache_path=" + self.cache, "--log_path=" + self.logs,
                          "--mac=" + MAC, "--wanIfName=lo"], SEEDNODE)

    def log(self):
        return run_log(self.logs)

    def wait_log(self, text, timeout):
        ok = wait_for(lambda: text in self.log(), timeout, "run-log line %r" % text)
        self.assertTrue(ok, "%r not in the run log:\n%s" % (text, self.log()[-4000:]))

    def wait_log_match(self, pattern, timeout):
        """Waits for a run-log line (INFO and above) matching the regular expression; the
        match."""
        ok = wait_for(lambda: re.search(pattern, self.log()) is not None, timeout,
                      "run-log line %r" % pattern)
        self.assertTrue(ok, "%r not in the run log:\n%s" % (pattern, self.log()[-4000:]))
        return re.search(pattern, self.log())

    def assert_token_nowhere(self):
        """The access token is a credential: no log file and no output may hold it."""
        for root, _, files in os.walk(self.tmp):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(self.token.encode(), f.read(), os.path.join(root, name))
        for text in self.node_out:
            self.assertNotIn(self.token, text or "")


class CommandLine(LabCase):
    def test_usage_version_and_refused_values_end_with_255(self):
        cases = [
            ([], USAGE),
            (["stray"], USAGE),
            (["--nosuch=1"], USAGE),
            (["--version"], "5020036\n"),
            (["-v"], "5020036\n"),
            (["--version=1"], USAGE),
            (["--mac"], None),
            (["--cache_path", "/x"], None),
            (["--mac=00:11:22"], None),
            (["--up_bandwidth_limit=-5"], None),
            (["--storage_size_limit=99999999999"], None),
        ]
        for args, out_want in cases:
            rc, out, err = self.run_node(args)
            self.assertEqual(rc, 255, (args, out, err))
            if out_want is not None:
                self.assertEqual(out, out_want, args)
            else:
                self.assertTrue(out.endswith(USAGE), (args, out))
            self.assertNotIn("start\n", out)

    def test_missing_directories_end_with_255_silently(self):
        cases = [
            (["--conf_path=x"], []),
            (["--cache_path=" + self.cache], [self.cache]),
            (["--log_path=" + self.logs], []),
        ]
        for args, made in cases:
            rc, out, err = self.run_node(args)
            self.assertEqual((rc, out), (255, ""), args)
            for d in made:
                self.assertTrue(os.path.isdir(d), d)

    def test_no_peer_id_ends_nonzero_and_stops_what_started(self):
        rc, out, err = self.run_node(["--cache_path=" + self.cache, "--log_path=" + self.logs,
                                      "--mac=00:00:00:00:00:00", "--wanIfName=lo"], timeout=20)
        self.assertEqual(rc, 1, err)
        self.assertTrue(node_lines(out).startswith("start\npeerid is 0\n"), out)
        log = run_log(self.logs)
        self.assertIn("transport manager stopped", log)
        self.assertFalse(os.path.exists(os.path.join(self.logs, "dizuVodPeerid.log")))


class StartStop(LabCase):
    def args(self):
        return ["--cache_path=" + self.cache, "--log_path=" + self.logs, "--mac=" + MAC,
                "--wanIfName=lo"]

    def test_runs_its_timers_and_stops_cleanly_on_sigint_and_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            shutil.rmtree(self.tmp, ignore_errors=True)
            node = self.start_until_running(self.args(), self.logs)
            # The 1000 ms timer writes the status line every fifth second, and each
            # upload worker, idle as it is, its own.
            workers = ["[stat] SigP2PUper%d addPiece/removePiece/peerLeave:(0/0/0) " % i
                       for i in range(4)]
            self.assertTrue(wait_for(lambda: all(t in run_log(self.logs)
                                                 for t in ["printRunStatus"] + workers),
                                     15, "status lines"), run_log(self.logs))
            rc, out, err, took = node.stop(sig)
            self.assertEqual(rc, 0, err)
            self.assertTrue(node_lines(out).startswith("start\n"), out)
            self.assertLess(took, labwait.scaled(5))
            self.assertEqual(err.strip(), "", "sanitizer or other report on stderr")
            log = run_log(self.logs)
            self.assertIn("================================", log)
            self.assertIn("peerid:93751404007680", log)
            self.assertIn("transport manager stopped", log)
            path = os.path.join(self.logs, "dizuVodPeerid.log")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), PEERID_BYTES)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
            self.assertTrue(os.path.isdir(self.cache))

    def test_threads_start_and_stop_in_order(self):
        node = self.start_until_running(self.args(), self.logs)
        rc, out, err, took = node.stop()
        self.assertEqual(rc, 0, err)
        log = run_log(self.logs)
        starts = [log.find(t) for t in ("start DNSThread thread", "network thread started",
                                        "start transThread thread")]
        self.assertTrue(all(i >= 0 for i in starts) and starts == sorted(starts), starts)
        stops = [log.find(t) for t in ("stop transThread thread", "network thread stopped",
                                       "stop DNSThread thread")]
        self.assertTrue(all(i >= 0 for i in stops) and stops == sorted(stops), stops)


class PlatformLookup(LabCase):
    ANSWER = {"storage_log": "", "wan": "lo", "nat": "Symmetric", "upload_bw": 1.5,
              "download_bw": 4096, "storage_limit": 80}

    def setUp(self):
        super().setUp()
        self.install = os.path.join(self.tmp, "install")
        self.answer = dict(self.ANSWER, storage_log=os.path.join(self.tmp, "platform_logs"))
        self.api = None

    def tearDown(self):
        if self.api:
            self.api.stop()
        super().tearDown()

    def platform(self, mode, port=0, port_file=True):
        self.api = platform_api.PlatformApi(self.answer, mode=mode, port=port).start()
        if port_file:
            platform_api.write_port_file(self.install, self.api.port)
        return self.api

    def node_args(self):
        return ["--install_path=" + self.install, "--cache_path=" + self.cache,
                "--log_path=" + self.logs, "--mac=" + MAC]

    def check_answer_used(self, node):
        log_dir = self.answer["storage_log"]
        rc, out, err, took = node.stop()
        self.assertEqual(rc, 0, err)
        self.assertIn("all_json:{", out)
        self.assertIn("\nstart\n", out)
        log = run_log(log_dir)
        self.assertIn("outsideNatType:3", log)
        self.assertIn("key 2 from 0 to 1572864", log)
        self.assertIn("key 3 from 0 to 2147483647", log)
        self.assertIn("key 6 from 100 to 80", log)
        self.assertEqual(run_log(self.logs), "")  # the answer's directory wins

    def test_whole_split_and_error_status_answers_fill_the_start_up_record(self):
        # The status line does not matter: a body that arrived is the answer.
        for mode in ("whole", "split", "error"):
            self.platform(mode)
            node = self.start_until_running(self.node_args(), self.answer["storage_log"])
            self.check_answer_used(node)
            self.assertEqual(len(self.api.requests), 1)
            self.assertEqual(self.api.requests[0], "GET /api?method=all&cp=velmora HTTP/1.1")
            self.api.stop()
            shutil.rmtree(self.answer["storage_log"])

    def test_without_port_file_the_default_port_is_asked(self):
        self.platform("whole", port=platform_api.DEFAULT_PORT, port_file=False)
        node = self.start_until_running(self.node_args(), self.answer["storage_log"])
        self.check_answer_used(node)

    def test_failed_lookups_without_program_marker_end_with_255(self):
        for mode in ("silent",):
            self.platform(mode)
            t0 = time.monotonic()
            rc, out, err = self.run_node(self.node_args(), timeout=30)
            self.assertEqual(rc, 255, (mode, out, err))
            self.assertIn("curl_easy_perform() failed", out)
            self.assertNotIn("start\n", out)
            # The GET has a time-out.
            self.assertLess(time.monotonic() - t0, labwait.scaled(15), mode)
            self.api.stop()

    def test_program_path_fallback_gives_the_log_directory(self):
        program_dir = os.path.join(self.tmp, "root", "usr", "sbin")
        os.makedirs(program_dir)
        program = os.path.join(program_dir, "swarmd")
        shutil.copy(SEEDNODE, program)
        log_dir = os.path.join(self.tmp, "root", "var", "log", "velmora")
        # No platform at all: the GET is refused, the program path decides.
        node = self.start_until_running(self.node_args(), log_dir, program=program)
        rc, out, err, took = node.stop()
        self.assertEqual(rc, 0, err)
        self.assertIn("[error] getRpcPort: failed, use default value", out)
        self.assertIn("rpc_port: 49193", out)
        self.assertIn("transport manager stopped", run_log(log_dir))

    def test_stop_signal_before_the_manager_exists_ends_quietly(self):
        program_dir = os.path.join(self.tmp, "root", "usr", "sbin")
        os.makedirs(program_dir)
        program = os.path.join(program_dir, "swarmd")
        shutil.copy(SEEDNODE, program)
        self.platform("silent")
        node = Node(self.node_args(), program)
        self.assertTrue(wait_for(lambda: len(self.api.requests) == 1, 10, "platform request"))
        node.proc.send_signal(signal.SIGINT)  # while the platform is being asked
        rc, out, err = node.finish(30)
        self.assertEqual(rc, 0, err)
        self.assertNotIn("start\n", out)
        self.assertEqual(run_log(os.path.join(self.tmp, "root", "var", "log", "velmora")), "")


if __name__ == "__main__":
    unittest.main()
