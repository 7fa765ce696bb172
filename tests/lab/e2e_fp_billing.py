"""fleetprobe's charge-log upload against the log-server stand-in (tests/lab/log_server.py).

Run inside tests/lab/netns-run with the lab's hosts file (the log server's name on
127.0.0.12; ZEL_BILLING_HOSTS_TWO=1: on 127.0.0.12 and 127.0.0.13, for IdleClose):
    ZEL_FLEETPROBE=build/.../fleetprobe python3 -m unittest -v e2e_fp_billing[.Class]
The node's own timers (heartbeat minute, request expiry, idle close, watch retry) are read
from the stamps of its run log; waits for events are stretched for the build (labwait).
"""

import json
import os
import re
import shutil
import signal
import tempfile
import threading
import time
import unittest

import labwait
from e2e_fleetprobe import Probe, kill_started
from log_server import LogServer

FLEETPROBE = os.environ.get("ZEL_FLEETPROBE", "")
LOG_NAME = "vos-fleetProbe.txt"
TWO = os.environ.get("ZEL_BILLING_HOSTS_TWO") == "1"
ADDRS = ["127.0.0.12", "127.0.0.13"] if TWO else ["127.0.0.12"]
WRAP = 1 << 32
# The send line of a heartbeat: its head's lines up to "cmd: 20000", within one entry.
SEND_HEARTBEAT = (r"BillingLogUploadMgr send data_len \d+: \n"
                  r"(?:(?!\d{4}-\d\d-\d\d )[^\n]*\n)*?cmd: 20000")


def name(day):
    return "dizu_charging_202401%02d.log" % day


def lines(first, count, width=100):
    """count charge-log lines of width bytes each (newline included), numbered from first."""
    out = []
    for i in range(first, first + count):
        text = "2024-01-01 00:00:00 line %08d " % i
        out.append(text + "x" * (width - len(text) - 1) + "\n")
    return "".join(out).encode()


class BillingLab(unittest.TestCase):
    def setUp(self):
        self.assertTrue(FLEETPROBE and os.path.exists(FLEETPROBE), "set ZEL_FLEETPROBE")
        self.tmp = tempfile.mkdtemp(prefix="fp_billing_")
        self.box = os.path.join(self.tmp, "box")
        self.bill = os.path.join(self.tmp, "bill")
        os.makedirs(self.box)
        os.makedirs(self.bill)
        self.srv = LogServer(ADDRS).start()
        self.probe = None

    def tearDown(self):
        try:
            if self.probe is not None and self.probe.proc.poll() is None:
                child = self.child()
                if child:
                    os.kill(child, signal.SIGKILL)
                self.probe.proc.kill()
            kill_started()
        finally:
            self.srv.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- the node ----
    def start(self, wrapper=None):
        args = ["--directory=" + self.box, "--billing_log_dir=" + self.bill, "--debug_level=0",
                "--mac=02:00:00:00:00:01"]
        self.wrapped = bool(wrapper)
        if wrapper:
            self.probe = Probe(wrapper[1:] + [FLEETPROBE] + args, program=wrapper[0])
        else:
            self.probe = Probe(args)
        self.assertTrue(self.probe.wait_out("debug level: ", 30), self.probe.stdout())
        return self.probe

    def stop(self):
        if getattr(self, "wrapped", False):
            # unshare --fork waits for its child and passes its status on, but does not
            # pass signals: the stop goes to fleetprobe itself.
            os.kill(self.child(), signal.SIGINT)
            rc, out, err = self.probe.finish(labwait.scaled(30))
        else:
            rc, out, err, _ = self.probe.stop(signal.SIGINT, timeout=labwait.scaled(30))
        self.assertEqual(rc, 0, err[-3000:])
        self.assertEqual(err.strip(), "", "sanitizer or other report on stderr")
        return out

    def child(self):
        """fleetprobe's pid under the unshare wrapper, or None."""
        if not getattr(self, "wrapped", False):
            return None
        pid = self.probe.proc.pid
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def log(self):
        path = os.path.join(self.box, LOG_NAME)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def log_bytes(self):
        """The run log as written (line ends and all)."""
        path = os.path.join(self.box, LOG_NAME)
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    def tail(self):
        return self.log()[-4000:]

    def expect_log(self, pattern, timeout, what, count=1):
        labwait.expect(lambda: len(re.findall(pattern, self.log())) >= count, timeout, what,
                       self.tail)

    def expect_requests(self, cond, timeout, what):
        if not self.srv.wait_for(cond, timeout, what):
            self.fail("no %s; log:\n%s" % (what, self.tail()))

    def heartbeats(self):
        return self.srv.of("20000")

    def status(self, req):
        return {t["filename"]: t for t in json.loads(req.body.decode())}

    def start_time(self):
        times = labwait.log_times(self.log(), r"================================")
        self.assertTrue(times, "no start line")
        return times[0][0]

    def write(self, fname, data, mode="ab"):
        with open(os.path.join(self.bill, fname), mode) as f:
            f.write(data)

    def open_gate(self):
        """Starts the node and waits for its first answered heartbeat and the watch."""
        self.start()
        self.expect_requests(lambda r: any(x.cmd == "20000" for x in r), 40, "heartbeat")
        self.expect_log(r"inotify_add_watch \[.*\] WD=", 20, "directory watch")


class Heartbeat(BillingLab):
    def test_heartbeat_timing_and_no_file_work_before_a_good_reply(self):
        self.write(name(1), lines(0, 3))
        self.write(name(2), lines(0, 2))
        self.srv.plan("refuse", "20000")
        self.start()
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "20000"]) >= 1, 40,
                             "first heartbeat")
        self.expect_log(SEND_HEARTBEAT, 10, "the heartbeat's send line")
        log = self.log()
        t0 = self.start_time()
        tries = labwait.log_times(log, r"BillingLogUploadMgr::send tcp link is not ready")
        sends = labwait.log_times(log, SEND_HEARTBEAT)
        self.assertTrue(tries and sends, self.tail())
        # The first attempt one period after the five-second pause; resolve, connect, then
        # the request on the wire two periods later.
        self.assertGreaterEqual(tries[0][0] - t0, 6.5)
        self.assertLess(tries[0][0] - t0, 9 + 2 * labwait.LATE)
        self.assertGreaterEqual(sends[0][0] - tries[0][0], 3.5)
        self.assertLess(sends[0][0] - t0, 13 + 4 * labwait.LATE)
        self.assertEqual(self.heartbeats()[0].body, b"[]")
        # Its send line holds the whole request as it went out: data_len bytes, the head
        # with every parameter, the blank line and the body.
        hb = self.heartbeats()[0].headers
        raw = self.log_bytes()
        texts = [raw[m.end():m.end() + int(m.group(1)) + 1] for m in
                 re.finditer(rb"BillingLogUploadMgr send data_len (\d+): \n", raw)]
        texts = [t for t in texts if b"\r\nmsg_seq: %s\r\n" % hb["msg_seq"].encode() in t]
        self.assertEqual(len(texts), 1, self.tail())
        text = texts[0]
        self.assertTrue(text.startswith(b"POST / HTTP/1.1\r\n"), text)
        self.assertTrue(text.endswith(b"\r\nContent-Length: 2\r\n\r\n[]\n"), text)
        for key in ("agent_id", "agent_time", "agent_timeoffset", "cmd", "mac", "msg_seq"):
            self.assertIn(b"\r\n%s: %s\r\n" % (key.encode(), hb[key].encode()), text)
        # Refused: the gate stays shut until the next heartbeat a minute later.
        self.expect_log(r"BillingLogHeartbeatTask onHttpRsp retcode: 1", 10, "refusal logged")
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "20000"]) >= 2, 90,
                             "second heartbeat")
        self.assertEqual(self.srv.of("30000"), [])
        self.assertNotIn("inotify_add_watch", self.log().split("retcode: 1")[0])
        self.expect_log(SEND_HEARTBEAT, 10, "the second heartbeat's send line", count=2)
        sends = labwait.log_times(self.log(), SEND_HEARTBEAT)
        self.assertGreaterEqual(sends[1][0] - sends[0][0], 59.9)
        self.assertLess(sends[1][0] - sends[0][0], 62 + labwait.LATE)
        # Answered: the watch is set, the directory scanned and each file asks where to
        # resume; the heartbeat carries the agent id and the MAC given.
        self.expect_requests(
            lambda r: {x.headers.get("filename") for x in r if x.cmd == "30000"} >=
            {name(1), name(2)}, 20, "a resume question for each file")
        hb = self.heartbeats()[1].headers
        self.assertEqual(hb["mac"], "02:00:00:00:00:01")
        self.assertRegex(hb["agent_id"], r"^\d+$")
        self.stop()


class Directory(BillingLab):
    def test_status_array_follows_the_directory(self):
        self.open_gate()
        t_watch = labwait.log_times(self.log(), r"inotify_add_watch \[")[0][0]
        self.write(name(1), b"")                                   # created empty
        self.write(name(2), lines(0, 3))                           # created with lines
        self.expect_requests(lambda r: any(x.headers.get("filename") == name(2)
                                           for x in r if x.cmd == "10000"), 20, "upload of f2")
        os.rename(os.path.join(self.bill, name(2)), os.path.join(self.bill, name(3)))
        outside = os.path.join(self.tmp, name(4))
        with open(outside, "wb") as f:
            f.write(lines(0, 2))
        os.rename(outside, os.path.join(self.bill, name(4)))       # moved in
        os.rename(os.path.join(self.bill, name(1)), os.path.join(self.bill, "other.txt"))
        self.write(name(3), lines(3, 1))                           # modified under its new name
        n = len(self.heartbeats())
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "20000"]) > n, 75,
                             "next heartbeat")
        tasks = self.status(self.heartbeats()[n])
        self.assertEqual(set(tasks), {name(1), name(3), name(4)}, tasks)
        # The file renamed to a name failing the rule keeps its task under the old name
        # (the task learns of the loss from its next minute's status lookup).
        self.assertEqual(tasks[name(1)]["range_end"], "0")
        # The renamed task kept its offset: f3's bytes came as f2's, then as f3's from 300 on.
        self.expect_requests(lambda r: len(self.srv.held(name(3))) == 400, 20, "f3 complete")
        self.assertEqual(self.srv.held(name(3)), lines(0, 3) + lines(3, 1))
        self.assertEqual(self.srv.gaps, [])
        # The directory goes and comes back: the watch returns within 30 s and rescans.
        shutil.rmtree(self.bill)
        self.expect_log(r"DELETE_SELF", 20, "lost directory")
        os.makedirs(self.bill)
        self.write(name(5), lines(0, 1))
        self.expect_log(r"inotify_add_watch \[.*\] WD=", 45, "watch set again", count=2)
        watches = labwait.log_times(self.log(), r"inotify_add_watch \[.*\] WD=")
        gone = labwait.log_times(self.log(), r"DELETE_SELF")[0][0]
        self.assertLess(watches[1][0] - gone, 32 + labwait.LATE)
        n = len(self.heartbeats())
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "20000"]) > n, 75,
                             "heartbeat after the directory came back")
        self.assertEqual(set(self.status(self.heartbeats()[n])), {name(5)})
        del t_watch
        self.stop()


class Replies(BillingLab):
    def seq_handled(self, seq):
        return re.search(r"onResponse:\nHTTP/1.1 200 OK\r?\nmsg_seq: %s\r?\n" % seq, self.log())

    def test_split_joined_wrong_silent_and_closed_replies(self):
        # Enough packages (one per file and cycle) for every misbehaviour below.
        self.write(name(1), lines(0, 2000))
        self.write(name(2), lines(0, 1000, width=50))
        self.srv.plan("split", "30000")
        self.srv.plan("join", "30000")
        self.open_gate()
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "30000"]) >= 2, 20,
                             "both resume questions")
        for req in self.srv.of("30000")[:2]:
            labwait.expect(lambda: self.seq_handled(req.headers["msg_seq"]), 20,
                           "reply to %s handled" % req.headers["msg_seq"], self.tail)
        # A reply with a wrong number is dropped; a silent one expires 5 to 7 s after the
        # request; a closed connection is opened again; every package still arrives.
        self.srv.plan("wrong_seq", "10000")
        self.expect_log(r"onResponse m_httpReqQue msg_seq \d+ not found", 30, "wrong number")
        n = len(self.srv.of("10000"))
        self.srv.plan("silent", "10000")
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "10000"]) > n, 20,
                             "an upload left unanswered")
        quiet = self.srv.of("10000")[n]
        seq = quiet.headers["msg_seq"]
        self.expect_log(r"checkHttpReqTimeout delete msg_seq:%s," % seq, 20, "expiry")
        expired = labwait.log_times(self.log(), r"checkHttpReqTimeout delete msg_seq:%s," % seq)
        took = labwait.to_monotonic(expired[0][0]) - quiet.when
        self.assertGreaterEqual(took, 4.8)
        self.assertLess(took, 7 + labwait.LATE)
        conns = self.srv.connections
        self.srv.plan("close", "10000")
        self.srv.plan("bad", "10000")
        self.expect_requests(lambda r: self.srv.connections > conns, 40, "a new connection")
        for fname, data in ((name(1), lines(0, 2000)), (name(2), lines(0, 1000, width=50))):
            self.expect_requests(lambda r: self.srv.held(fname) == data, 90, fname + " held")
        self.assertEqual(self.srv.gaps, [])
        self.assertNotIn("install data error", self.log())
        # Upload send lines show the whole request, the head and then the charge-log bytes,
        # up to the run log's line bound: a 10,200-byte upload is cut, never overrun.
        raw = self.log_bytes()
        heads = re.finditer(rb"send data_len \d+: \nPOST / HTTP/1\.1\r\n(?:[^\r\n]+\r\n)*?"
                            rb"cmd: 10000\r\n(?:[^\r\n]+\r\n)*\r\n", raw)
        bodies = [raw[m.end():m.end() + 3000] for m in heads]
        self.assertTrue(bodies, "no upload send line")
        for first in (lines(0, 30), lines(0, 60, width=50)):
            self.assertTrue(first in bodies, "no send line with %r...; the first shows %r" %
                            (first[:40], bodies[0][:200]))
        self.assertFalse(lines(0, 102) in raw, "a 10,200-byte body logged whole")
        self.stop()

    def test_replies_without_or_with_too_long_a_length_leave_the_connection_readable(self):
        # One file: one request at a time, so no reply without Content-Length shares a
        # read with the next (it would take that one as its body).
        self.write(name(1), lines(0, 3000))
        # Heartbeat and resume answers without Content-Length, each with a body of two
        # lines: the gate opens and the file goes on to upload.
        self.srv.plan("nolength", "20000")
        self.srv.plan("nolength", "30000")
        self.open_gate()
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "10000"]) >= 2, 30,
                             "uploads")
        req = self.srv.of("30000")[0]
        labwait.expect(lambda: self.seq_handled(req.headers["msg_seq"]), 20,
                       "reply to %s handled" % req.headers["msg_seq"], self.tail)
        # An upload answered with a Content-Length beyond its body: what follows is held
        # back until the request expires, then the connection reads cleanly again.
        n = len(self.srv.of("10000"))
        self.srv.plan("longlength", "10000")
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "10000"]) > n, 20,
                             "the upload answered with too long a length")
        held_back = self.srv.of("10000")[n]
        self.expect_log(r"incomplete reply of \d+ bytes dropped", 20, "the incomplete reply dropped")
        after = len(self.srv.of("10000"))
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "10000"]) > after, 20,
                             "an upload after the drop")
        nxt = self.srv.of("10000")[after]
        self.assertEqual(nxt.conn, held_back.conn)
        labwait.expect(lambda: self.seq_handled(nxt.headers["msg_seq"]), 20,
                       "the reply to the upload after the drop handled", self.tail)
        self.expect_requests(lambda r: self.srv.held(name(1)) == lines(0, 3000), 120,
                             "the file held")
        # The next heartbeat, a minute after the first, is answered too.
        self.expect_requests(lambda r: len([x for x in r if x.cmd == "20000"]) >= 2, 75,
                             "second heartbeat")
        seq = self.heartbeats()[1].headers["msg_seq"]
        labwait.expect(lambda: self.seq_handled(seq), 20, "second heartbeat answered", self.tail)
        self.assertEqual(self.srv.gaps, [])
        self.assertNotIn("install data error", self.log())
        self.stop()


class Resume(BillingLab):
    def test_growing_files_survive_misbehaviour_and_a_kill(self):
        files = [name(d) for d in (1, 2, 3)]
        for i, f in enumerate(files):
            self.write(f, lines(0, 150 * (i + 1)))
        stop = threading.Event()
        written = {f: 150 * (i + 1) for i, f in enumerate(files)}

        def grow():
            while not stop.wait(0.5):
                for f in files:
                    self.write(f, lines(written[f], 3))
                    written[f] += 3

        grower = threading.Thread(target=grow, daemon=True)
        grower.start()
        try:
            self.srv.plan("split", "10000", count=3)
            self.srv.plan("join", "10000", count=3)
            self.open_gate()
            self.expect_requests(lambda r: len([x for x in r if x.cmd == "10000"]) >= 8, 60,
                                 "uploads")
            self.srv.silent_all = True  # a silent period: every request expires
            n = len(self.srv.requests)
            self.expect_requests(lambda r: len(r) >= n + 3, 30, "requests while silent")
            self.expect_log(r"onHttpRspTimeout", 30, "expiry while silent")
            self.srv.silent_all = False
            self.expect_requests(lambda r: len(r) >= n + 8, 30, "uploads after the silence")
            # kill -9 and a restart: the tasks ask where to resume; nothing is kept on disk.
            self.probe.proc.kill()
            self.probe.proc.wait()
            asked = len(self.srv.of("30000"))
            self.start()
            self.expect_requests(lambda r: len([x for x in r if x.cmd == "30000"]) >= asked + 3,
                                 60, "resume questions after the restart")
        finally:
            stop.set()
            grower.join()
        for f in files:
            with open(os.path.join(self.bill, f), "rb") as fh:
                source = fh.read()
            self.expect_requests(lambda r: self.srv.held(f) == source, 120, f + " complete")
        self.assertEqual(self.srv.gaps, [])
        self.stop()


class IdleClose(BillingLab):
    def test_idle_close_moves_to_the_next_address_then_resolves_again(self):
        self.open_gate()
        self.expect_log(r"onThreadRun close tcp link", 20, "idle close")
        closes = labwait.log_times(self.log(), r"onThreadRun close tcp link")
        replies = labwait.log_times(self.log(), r"BillingLogUploadMgr onResponse:")
        self.assertGreater(closes[0][0] - replies[0][0], 9.9)
        self.assertLess(closes[0][0] - replies[0][0], 12 + labwait.LATE)
        self.expect_requests(lambda r: len(r) >= 2, 75, "second heartbeat")
        first, second = self.heartbeats()[:2]
        self.assertNotEqual(first.local, second.local)
        self.assertEqual(self.log().count("onDnsResolved, host:"), 1)
        self.expect_requests(lambda r: len(r) >= 3, 75, "third heartbeat")
        # Every address used: the name is resolved again before the third connection.
        self.assertEqual(self.log().count("onDnsResolved, host:"), 2)
        self.assertEqual(self.srv.connections, 3)
        # An empty directory sends nothing but heartbeats.
        self.assertEqual({r.cmd for r in self.srv.requests}, {"20000"})
        self.stop()


class TickWrap(BillingLab):
    def node_tick(self):
        return int((time.monotonic() + self.offset) * 1000) % WRAP

    def test_uploads_and_expiry_across_the_tick_wrap(self):
        # The node's clock 40 s before its 32-bit millisecond tick wraps.
        mono = time.monotonic()
        period = WRAP / 1000.0
        target = (WRAP - 40000) / 1000.0
        while target < mono:
            target += period
        self.offset = int(round(target - mono))
        self.write(name(1), lines(0, 2500))  # uploads for about 50 s, across the wrap
        self.start(["unshare", "--time", "--monotonic", str(self.offset), "--fork",
                    "--kill-child"])
        self.expect_requests(lambda r: any(x.cmd == "10000" for x in r), 40, "first upload")
        # Silence from 4 s before the wrap until 1 s after it: what was asked then must
        # still expire after the wrap, and its package come again.
        labwait.expect(lambda: self.node_tick() > WRAP - 4000 or self.node_tick() < 20000,
                       40, "the node's tick near the wrap")
        self.assertGreater(self.node_tick(), WRAP - 4000, "started too late for the wrap")
        self.srv.silent_all = True
        n = len(self.srv.requests)
        labwait.expect(lambda: self.node_tick() < 20000 and self.node_tick() > 1000, 10,
                       "the wrap")
        self.srv.silent_all = False
        silenced = [r for r in self.srv.requests[n:] if r.cmd != "20000"]
        self.assertTrue(silenced, "nothing asked across the wrap")
        for req in silenced:
            self.expect_log(r"delete msg_seq:%s," % req.headers["msg_seq"], 20,
                            "expiry of %s" % req.headers["msg_seq"])
        self.expect_requests(lambda r: self.srv.held(name(1)) == lines(0, 2500), 120,
                             "the whole file after the wrap")
        self.assertEqual(self.srv.gaps, [])
        self.stop()


class Stop(BillingLab):
    def test_stop_with_a_reply_in_flight(self):
        self.write(name(1), lines(0, 300))
        self.open_gate()
        self.expect_requests(lambda r: any(x.cmd == "10000" for x in r), 20, "an upload")
        self.srv.delay = 1.5
        n = len(self.srv.requests)
        self.srv.plan("delay", "10000")
        self.expect_requests(lambda r: len([x for x in r[n:] if x.cmd == "10000"]) >= 1, 20,
                             "the delayed upload")
        self.stop()
        self.assertIn("BillingLogUploadMgr destruction end", self.log())


if __name__ == "__main__":
    unittest.main()
