"""fleetprobe as a whole process in the lab: command line, agent id file, platform lookup,
run log, start and stop.

Run inside tests/lab/netns-run (a private loopback, so the platform's default port is free):
    ZEL_FLEETPROBE=build/.../fleetprobe python3 -m unittest -v e2e_fleetprobe[.Class]
Bounds on time are generous; they only catch a program that hangs.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from labwait import LATE, log_times, scaled, wait_for
from standin import platform_api

FLEETPROBE = os.environ.get("ZEL_FLEETPROBE", "")
USAGE = ("./fleetprobe\n-v\n--mac=  --NIC= --directory= \n"
         "--billing_log_dir= (option string default empty)\n"
         "--debug_level= (option int 0-5 default 5)\n"
         "--enable_boce= (option int default 0)\n")
LOG_NAME = "vos-fleetProbe.txt"
ROTATE_SIZE = 50 * 1024 * 1024


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


class Probe:
    """One fleetprobe process; stdout is collected as it comes, so a test can wait for
    a line."""

    started = []

    def __init__(self, args, program=None):
        self.proc = subprocess.Popen([program or FLEETPROBE] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        Probe.started.append(self.proc)
        self.out = []
        self.err = []
        self._readers = [threading.Thread(target=self._pump, args=(s, b), daemon=True)
                         for s, b in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self._readers:
            t.start()

    @staticmethod
    def _pump(stream, into):
        for line in stream:
            into.append(line)

    def stdout(self):
        return "".join(self.out)

    def wait_out(self, text, timeout=20):
        return wait_for(lambda: text in self.stdout() or self.proc.poll() is not None, timeout) \
            and text in self.stdout()

    def finish(self, timeout=30):
        self.proc.wait(timeout)
        for t in self._readers:
            t.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, self.stdout(), "".join(self.err)

    def stop(self, sig=signal.SIGINT, timeout=20):
        t0 = time.monotonic()
        self.proc.send_signal(sig)
        rc, out, err = self.finish(timeout)
        return rc, out, err, time.monotonic() - t0


def kill_started():
    """Kills every fleetprobe started since the last call that still runs, and reaps it."""
    for proc in Probe.started:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for stream in (proc.stdout, proc.stderr):
            stream.close()
    Probe.started.clear()


class ProbeCase(unittest.TestCase):
    """One fleetprobe (self.probe) with a box directory of its own (self.dir) beside the
    stand-ins of the test, whose stops (self.stops) run last first at the end."""

    TMP_PREFIX = "fleetprobe_lab_"

    def setUp(self):
        self.assertTrue(FLEETPROBE and os.path.exists(FLEETPROBE), "set ZEL_FLEETPROBE")
        self.tmp = tempfile.mkdtemp(prefix=self.TMP_PREFIX)
        self.dir = os.path.join(self.tmp, "box")
        os.makedirs(self.dir)
        self.stops = []
        self.probe = None

    def tearDown(self):
        try:
            if self.probe is not None and self.probe.proc.poll() is None:
                self.probe.proc.kill()
                self.probe.finish(10)
        finally:
            for stop in reversed(self.stops):
                stop()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def serve(self, server):
        """Starts a stand-in (its start() returns it) that the test's end stops."""
        self.stops.append(server.start().stop)
        return server

    def log(self):
        return read(os.path.join(self.dir, LOG_NAME))

    def tail(self):
        return "run log:\n" + self.log()[-4000:]


class LabCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(FLEETPROBE and os.path.exists(FLEETPROBE), "set ZEL_FLEETPROBE")
        self.tmp = tempfile.mkdtemp(prefix="fleetprobe_lab_")
        self.dir = os.path.join(self.tmp, "box")
        os.makedirs(self.dir)
        self.api = None

    def tearDown(self):
        if self.api:
            self.api.stop()
        kill_started()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def log(self):
        return read(os.path.join(self.dir, LOG_NAME))

    def start(self, extra=(), program=None, level=None, directory=None):
        args = ["--directory=" + (directory or self.dir)] + list(extra)
        if level is not None:
            args.append("--debug_level=%d" % level)
        probe = Probe(args, program)
        if not probe.wait_out("debug level: "):
            self.fail("did not start: %r" % (probe.finish(10),))
        return probe

    def stop_cleanly(self, probe, sig=signal.SIGINT):
        rc, out, err, took = probe.stop(sig)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.strip(), "", "sanitizer or other report on stderr")
        return out, took

    def boxes(self, count):
        """`count` box directories of their own, for runs side by side: a stop is acted
        on only after the start-up pauses, so runs one after the other would add up."""
        dirs = [os.path.join(self.tmp, "box%d" % i) for i in range(count)]
        for d in dirs:
            os.makedirs(d, exist_ok=True)
        return dirs

    def run_side_by_side(self, runs):
        """Starts one fleetprobe per (directory, extra options), then stops them all at
        once; gives each one's standard output."""
        probes = [self.start(extra, directory=d) for d, extra in runs]
        for probe in probes:
            probe.proc.send_signal(signal.SIGINT)
        outs = []
        for probe in probes:
            rc, out, err = probe.finish()
            self.assertEqual(rc, 0, err)
            self.assertEqual(err.strip(), "", "sanitizer or other report on stderr")
            outs.append(out)
        return outs


class CommandLine(LabCase):
    def test_refused_command_lines_end_with_255_before_anything_starts(self):
        cases = [
            ([], USAGE),
            (["stray"], USAGE),
            (["--nosuch=1"], USAGE),
            (["--version=1"], USAGE),
            (["-v"], "10008\n"),
            (["--version"], "10008\n"),
        ]
        for args, want in cases:
            rc, out, err = Probe(args).finish(30)
            self.assertEqual((rc, out), (255, want), args)
        self.assertEqual(os.listdir(self.dir), [])

    def test_accepted_command_lines_start_with_their_values(self):
        cases = [
            (["--debug_level=7"], "debug level: 5\n"),
            (["--debug_level=-1"], "debug level: 5\n"),
            (["--debug_level="], "debug level: 5\n"),
            (["--debug_level=2", "--appId=12x"], "debug level: 2\n"),
        ]
        dirs = self.boxes(len(cases))
        outs = self.run_side_by_side([(d, extra) for d, (extra, _) in zip(dirs, cases)])
        for d, (extra, want), out in zip(dirs, cases, outs):
            self.assertTrue(out.startswith("start\nageng id is "), (extra, out))
            self.assertIn(want, out, extra)
            self.assertTrue(os.path.isdir(os.path.join(d, "p2p", "log")))


class IdFile(LabCase):
    def test_first_line_decides_and_the_file_holds_the_id(self):
        # content -> the id it must give (None: a new random one)
        cases = [(None, None), ("12345\n", 12345), ("0\n", None), ("12a\n", None),
                 ("2147483648\n", 2147483647), ("-7\n", None), ("", None)]
        dirs = self.boxes(len(cases))
        paths = [os.path.join(d, "id", "fleetprobe.id") for d in dirs]
        for path, (content, _) in zip(paths, cases):
            if content is not None:
                os.makedirs(os.path.dirname(path))
                with open(path, "w") as f:
                    f.write(content)
        outs = self.run_side_by_side([(d, ()) for d in dirs])
        ids = []
        for path, (content, want), out in zip(paths, cases, outs):
            got = int(re.search(r"ageng id is (\d+)\n", out).group(1))
            if want is not None:
                self.assertEqual(got, want, content)
            else:
                self.assertGreater(got, 0, content)
            self.assertEqual(read(path), "%d\n" % got, content)
            ids.append(got)
        # The same id on the next start.
        outs = self.run_side_by_side([(d, ()) for d in dirs])
        for got, out, (content, _) in zip(ids, outs, cases):
            self.assertIn("ageng id is %d\n" % got, out, content)


class PlatformLookup(LabCase):
    ANSWER = {"storage_log": "/var/log/box", "wan": "lo", "upload_bw": 1.5,
              "download_bw": 4, "storage_limit": 80}

    def setUp(self):
        super().setUp()
        self.install = os.path.join(self.tmp, "install")

    def platform(self, mode, answer=None, port=0, port_file=True, raw=None):
        self.api = platform_api.PlatformApi(answer or self.ANSWER, mode=mode, port=port).start()
        if port_file:
            platform_api.write_port_file(self.install, self.api.port, raw=raw)

    def test_answers_that_start_the_probe(self):
        # (mode, port file, default port): the body arrives whole or in pieces; without a
        # usable port file the default port is asked.
        cases = [("whole", True, False), ("split", True, False), ("whole", False, True),
                 ("whole", "big", True)]
        for mode, port_file, default in cases:
            shutil.rmtree(self.install, ignore_errors=True)
            raw = '{"rpc_port": 1}' + " " * 1100 if port_file == "big" else None
            self.platform(mode, port=platform_api.DEFAULT_PORT if default else 0,
                          port_file=bool(port_file), raw=raw)
            probe = self.start(["--install_path=" + self.install])
            out, _ = self.stop_cleanly(probe)
            self.assertIn("all_json:{", out, (mode, port_file))
            self.assertIn("\nstart\n", out)
            if default:
                self.assertIn("[error] getRpcPort: failed, use default value\n", out)
                self.assertIn("rpc_port: 49193\n", out)
            if port_file == "big":
                self.assertIn("is too long\n", out)
            self.assertEqual(self.api.requests, ["GET /api?method=all&cp=velmora HTTP/1.1"])
            self.api.stop()
            self.api = None

    def test_failed_lookups_end_with_255(self):
        no_log = {k: v for k, v in self.ANSWER.items() if k != "storage_log"}
        for mode, answer in (("whole", no_log), ("silent", None)):
            self.platform(mode, answer)
            t0 = time.monotonic()
            rc, out, err = Probe(["--install_path=" + self.install,
                                  "--directory=" + self.dir]).finish(30)
            self.assertEqual(rc, 255, (mode, out, err))
            self.assertNotIn("start\n", out)
            if mode == "silent":
                self.assertIn("curl_easy_perform() failed", out)
                # The GET has a time-out.
                self.assertLess(time.monotonic() - t0, scaled(15))
            self.api.stop()
            self.api = None

    def test_program_path_gives_the_log_path_when_the_answer_has_none(self):
        program_dir = os.path.join(self.tmp, "root", "usr", "sbin")
        os.makedirs(program_dir)
        program = os.path.join(program_dir, "swarmd")
        shutil.copy(FLEETPROBE, program)
        self.platform("whole", {"wan": "lo"})
        probe = self.start(["--install_path=" + self.install], program=program)
        out, _ = self.stop_cleanly(probe)
        self.assertIn("\nstart\n", out)


class RunLog(LabCase):
    STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(0|[1-9]\d{0,2}) [A-Z]+ \[")

    def test_default_level_writes_nothing(self):
        probe = self.start()
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.dir, "id")), 10))
        self.stop_cleanly(probe)
        self.assertEqual(self.log(), "")

    def test_threshold_one_writes_info_and_above_with_unpadded_milliseconds(self):
        probe = self.start(level=1)
        self.assertTrue(wait_for(lambda: "sdk trans thread start" in self.log(), 20), self.log())
        self.stop_cleanly(probe)
        lines = self.log().splitlines()
        self.assertIn("================================", lines[0])
        self.assertTrue(all(self.STAMP.match(l) for l in lines), lines[:5])
        self.assertFalse([l for l in lines if " DEBUG [" in l])
        self.assertTrue(any("[main] sdk trans thread start, sleep 3s..." in l for l in lines))

    def test_rotation_past_fifty_mebibytes_keeps_three_backups(self):
        path = os.path.join(self.dir, LOG_NAME)
        with open(path, "wb") as f:
            f.truncate(ROTATE_SIZE + 1)
        now = time.time()
        olds = ["vos-seedNode.txt-01-01-00-00-01.bak", "vos-fleetProbe.txt-01-01-00-00-02.bak",
                "vos-fleetProbe.txt-01-01-00-00-03.bak", "vos-fleetProbe.txt-01-01-00-00-04.bak"]
        for i, name in enumerate(olds):
            p = os.path.join(self.dir, name)
            open(p, "w").close()
            os.utime(p, (now - 400 + 100 * i, now - 400 + 100 * i))
        probe = self.start(level=1)
        self.assertTrue(wait_for(lambda: "===" in self.log(), 20))
        self.stop_cleanly(probe)
        backups = sorted(n for n in os.listdir(self.dir) if n.endswith(".bak"))
        self.assertEqual(len(backups), 3, backups)
        self.assertNotIn(olds[0], backups)
        self.assertNotIn(olds[1], backups)
        self.assertLess(os.path.getsize(path), 1024 * 1024)


class StartStop(LabCase):
    def test_a_stop_signal_in_the_start_pause_is_acted_on_after_it(self):
        # SIGINT and SIGTERM side by side, each at a level of its own.
        runs = [(signal.SIGINT, 0), (signal.SIGTERM, 1)]
        dirs = self.boxes(len(runs))
        probes = [self.start(level=level, directory=d) for d, (_, level) in zip(dirs, runs)]
        for d, probe, (sig, _) in zip(dirs, probes, runs):
            # start has ended with the billing thread's line: the 5 s pause is under way.
            self.assertTrue(wait_for(lambda: "start billing log upload thread" in
                                     read(os.path.join(d, LOG_NAME)), 20))
            probe.proc.send_signal(sig)
        for d, probe, (sig, level) in zip(dirs, probes, runs):
            rc, out, err = probe.finish()
            self.assertEqual(rc, 0, err)
            self.assertEqual(err.strip(), "", "sanitizer or other report on stderr")
            log = read(os.path.join(d, LOG_NAME))

            def at(pattern):
                times = log_times(log, pattern)
                self.assertTrue(times, (pattern, log[-2000:]))
                return times[0][0]
            # Both pauses run their whole length (the stamps keep whole milliseconds);
            # the stop comes when the main thread's pause ends, not later.
            thread_pause = at(r"\[main\] sdk trans thread start, sleep 3s")
            self.assertGreaterEqual(at(r"\[stat\] report url") - thread_pause, 2.999, sig)
            main_pause = at(r"-+start billing log upload thread")
            stopping = at(r"transport manager stopping")
            self.assertGreaterEqual(stopping - main_pause, 4.999, sig)
            self.assertLess(stopping - main_pause, 5 + LATE, sig)
            starts = [log.find(t) for t in ("start DNSThread thread", "NetModStart",
                                            "start transThread thread")]
            stops = [log.find(t) for t in ("stop transThread thread", "NetModStop",
                                           "stop DNSThread thread")]
            if level == 0:
                self.assertTrue(all(i >= 0 for i in starts) and starts == sorted(starts), starts)
                self.assertTrue(all(i >= 0 for i in stops) and stops == sorted(stops), stops)

    def test_runs_its_timers_after_the_pauses(self):
        probe = self.start(level=0)
        # The NAT detector's 10 ms timer runs only once the 3 s pause is over; the
        # main thread's 5 s pause follows the end of start, the billing thread's line.
        time_out = 30
        self.assertTrue(wait_for(lambda: probe.proc.poll() is None and
                                 "start billing log upload thread" in self.log(), time_out))
        main_pause = log_times(self.log(), r"-+start billing log upload thread")[0][0]
        # Past the main thread's pause on the program's clock (its stamps are wall time).
        self.assertTrue(wait_for(lambda: time.time() > main_pause + 5 + LATE, 10))
        self.assertIsNone(probe.proc.poll())
        out, took = self.stop_cleanly(probe)
        self.assertLess(took, scaled(5))


if __name__ == "__main__":
    unittest.main()
