"""The lab's road as steps: follows the node's run log, its own output, the stand-ins'
output and the lab peer's, and shows one line per step of the main job with its state
and the time it took.

    road.py --logs DIR --pid P [--source F --cache DIR] [--seconds N] [--quiet]
    road.py --program fleetprobe --logs DIR [--seconds N] [--quiet]
    road.py --by-time < LINES

DIR holds the files lab.sh writes: vos-seedNode.txt (the node's run log), seednode.txt
(the node's own output), standins.txt, peer.txt and the charge log. On a terminal the
steps are redrawn in place; otherwise each change of state is one plain line, in the
order the changes happened (by the run log's stamps where they come from it):

    step NAME: running (detail)
    step NAME: done in 0.12 s (detail)
    step NAME: waiting 10 s (detail)
    step NAME: failed after 3.1 s (why)

With --program fleetprobe the road is fleetprobe's instead: its protocol thread, its node
report received by the statistics stand-in, the reply and its acknowledgement, and the NAT
type (from DIR/fleetprobe/vos-fleetProbe.txt and standins.txt); then the probe tasks: the
task server stand-in's record (DIR/tasks.jsonl, one JSON object per request or posted
result) shows a task fetched and a DNS, an HTTP and a ping run posted; the log server
stand-in's lines show a billing heartbeat and charge-log lines uploaded.

A step that waits or fails has its latest relevant log lines under it ("    | line"), in
time order. --by-time only sorts the run-log lines on its stdin by their stamps (the
summary's quotes of lab.sh).
Ends when every step is done (status 0), when a step failed or the node ended first
(status 1), after --seconds N (status 1 unless the road is complete) or on SIGINT/SIGTERM
(status 1 unless complete); the last state of every step is printed at the end.
"""

import argparse
import glob
import hashlib
import json
import os
import re
import signal
import sys
import time

PENDING, RUNNING, DONE, FAILED = "pending", "running", "done", "failed"
STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{1,3})\s")
LOG_LINES = 3  # relevant lines shown under a step that waits or fails


def stamp_of(line, seen):
    """The wall-clock time of a run-log line from its stamp (milliseconds unpadded: ".7"
    is 7 ms); the moment it was seen when it has none."""
    m = STAMP.match(line)
    if not m:
        return seen
    try:
        wall = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
    except ValueError:
        return seen
    return wall + int(m.group(2)) / 1000.0


class Follower:
    """New whole lines of a file that may not exist yet."""

    def __init__(self, path):
        self.path = path
        self.pos = 0
        self.rest = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.pos)
                data = f.read()
        except OSError:
            return []
        self.pos += len(data)
        data = self.rest + data
        parts = data.split(b"\n")
        self.rest = parts.pop()
        return [p.decode("utf-8", "replace").rstrip("\r") for p in parts]


class Step:
    def __init__(self, name, topic, slow):
        self.name = name
        self.topic = re.compile(topic)  # which log lines concern the step
        self.slow = slow  # seconds after which a running step is said to wait
        self.state = PENDING
        self.started = None
        self.finished = None
        self.detail = ""
        self.noted = []  # (time, line) of the latest relevant log lines, oldest first
        self.waits_told = 0  # plain mode: the waits already told

    def start(self, at):
        if self.state == PENDING:
            self.state = RUNNING
            self.started = at
            return True
        return False

    def done(self, at, detail=None):
        if self.state in (PENDING, RUNNING):
            if self.started is None:
                self.started = at
            self.state = DONE
            self.finished = max(at, self.started)
            if detail is not None:
                self.detail = detail
            return True
        return False

    def fail(self, at, why):
        if self.state in (PENDING, RUNNING):
            if self.started is None:
                self.started = at
            self.state = FAILED
            self.finished = max(at, self.started)
            self.detail = why
            return True
        return False

    def took(self, now):
        if self.started is None:
            return None
        return (self.finished if self.finished is not None else now) - self.started

    def note(self, line, at=None):
        """A relevant log line seen at time at (its stamp); the latest LOG_LINES are kept
        in time order, whichever file they came from."""
        at = at if at is not None else time.time()
        self.noted.append((at, line))
        self.noted.sort(key=lambda n: n[0])  # stable: a file's own order where times tie
        del self.noted[:-LOG_LINES]

    @property
    def lines(self):
        """The latest relevant log lines, oldest first."""
        return [l for _, l in self.noted]


# The road, in order: (name, topic of its log lines, seconds after which it waits).
STEPS = [
    ("platform answer", r"\[platform\] GET", 10),
    ("login", r"\[login\]", 15),
    ("NAT type", r"\[nat\]", 15),
    ("STUN session", r"\[stun\]", 15),
    ("tracker heartbeats answered", r"\[tracker\]", 15),
    ("dispatcher hello", r"\[distribution\]|\[dispatcher", 15),
    ("order received", r"\[task\]|\[content\]|\[dispatcher", 15),
    ("download", r"\[task\]|\[http\]|\[content\]", 15),
    ("cache file verified against the source", r"\[file\]|\[task\]", 10),
    ("peer punched", r"\[p2pNode\]|\[peer\]|announc", 20),
    ("range served with resends", r"peer road|\[wind\]|\[p2pData\]", 20),
    ("charge line written", r"\[stat\]|charg", 80),
]


class Road:
    def __init__(self, logs, source=None, cache=None, since=None):
        self.logs = logs
        self.source = source
        self.cache = cache
        self.since = since if since is not None else time.time()
        self.steps = [Step(*s) for s in STEPS]
        self.by_name = {s.name: s for s in self.steps}
        self.files = {
            "run": Follower(os.path.join(logs, "vos-seedNode.txt")),
            "node": Follower(os.path.join(logs, "seednode.txt")),
            "standins": Follower(os.path.join(logs, "standins.txt")),
            "peer": Follower(os.path.join(logs, "peer.txt")),
        }
        self.beats = 0
        self.total = None
        self.got = 0
        self.rate = None
        self.res_id = None
        self.source_data = None
        self.wind = None
        self.step("platform answer").start(self.since)
        self.step("charge line written").detail = "written at the end of the first minute"

    def step(self, name):
        return self.by_name[name]

    def complete(self):
        return all(s.state == DONE for s in self.steps)

    def failed(self):
        return any(s.state == FAILED for s in self.steps)

    # ---- what the files say ----
    def poll(self, now):
        for kind, follower in self.files.items():
            for line in follower.lines():
                at = stamp_of(line, now) if kind == "run" else now
                self.line(kind, line, at)
        self.check_cache(now)
        self.check_charge(now)

    def line(self, kind, line, at):
        s = self.step
        if kind == "node":
            # Before the run log exists, the node speaks only of the platform lookup.
            self.step("platform answer").note(line, at)
        elif "listening on" not in line:
            for st in self.steps:
                if st.topic.search(line):
                    st.note(line, at)
        if kind == "node":
            # The node's own output comes late (buffered): it only adds detail.
            if line.startswith("all_json:"):
                try:
                    a = json.loads(line[len("all_json:"):])
                    s("platform answer").detail = "WAN %s, NAT %s, up %s / down %s Mbit/s" % (
                        a.get("wan"), a.get("nat"), a.get("upload_bw"), a.get("download_bw"))
                except ValueError:
                    s("platform answer").detail = "not a JSON object: ignored"
            return
        if kind == "standins":
            if "[platform] GET" in line:
                st = s("platform answer")
                m = re.search(r"-> (\S+)", line)
                if st.state != DONE and m:
                    st.detail = "the stand-in answered (%s)" % m.group(1)
            elif "[stun] announcing peer" in line:
                s("STUN session").done(at, "the STUN stand-in answered the first ping")
                s("peer punched").start(at)
            elif "[peer] ping from" in line:
                s("peer punched").done(at, "the lab's peer is pinged by the node")
            elif "[content] download order" in line and "sent" in line:
                s("order received").start(at)
            return
        if kind == "peer":
            if line.startswith("peer road:"):
                text = line[len("peer road:"):].strip()
                m = re.search(r"range \[(\d+), (\d+)\] \((\d+) packets, (\d+) resent\)", text)
                if "byte-identical" in text and m:
                    detail = "bytes %s-%s, %s packets, %s resent on gaps, byte-identical" % (
                        m.group(1), m.group(2), m.group(3), m.group(4))
                    if self.wind:
                        detail += " (%s)" % self.wind
                    s("range served with resends").done(at, detail)
                else:
                    s("range served with resends").fail(at, text)
            return
        # The run log. It is written in the folder the platform's answer named: its
        # first line shows the answer taken.
        st = s("platform answer")
        if st.state == RUNNING:
            st.done(at, (st.detail or "answered") + "; the run log is where it said")
            # The node counts its traffic from its start: the first minute's line is due
            # at the minute's end.
            s("charge line written").start(at)
        if "[login] domain:" in line or "send PeerLoginReq" in line:
            s("login").start(at)
        elif "[login] login success" in line:
            s("login").done(at, s("login").detail)
        elif "[login] recv PeerLoginRsp" in line:
            m = re.search(r"retCode: (\d+).*trackerNum (\d+) stunNum (\d+)", line)
            if m:
                s("login").detail = "answer %s, %s tracker(s), %s STUN server(s)" % m.groups()
        elif "startNatDetect" in line:
            s("NAT type").start(at)
        elif "NatTypeDetect:" in line:
            m = re.search(r"NatTypeDetect: (\d+), (\w+)", line)
            s("NAT type").done(at, "%s (%s)" % (m.group(2), m.group(1)) if m else "")
        elif "[stun] openChannel" in line:
            s("STUN session").start(at)
        elif "stunStatus:1" in line:
            s("STUN session").done(at, "session up")
        elif "send TrackerLoginReq" in line:
            s("tracker heartbeats answered").start(at)
        elif "recv trackerPingRsp" in line and "retCode: 0" in line:
            self.beats += 1
            st = s("tracker heartbeats answered")
            st.done(at)
            st.detail = "%d answered" % self.beats
        elif "DistributionTcpLink link connect" in line:
            s("dispatcher hello").start(at)
        elif "recv DistributionPingRsp, retCode: 0" in line:
            s("dispatcher hello").done(at, "answered")
            s("order received").start(at)
        elif "add Download Task" in line:
            m = re.search(r"resId (\w+).*fileSize (\d+).*fileName (\S+)", line)
            if m:
                self.res_id, self.total = m.group(1), int(m.group(2))
                detail = "%s, %s bytes, resId %s" % (m.group(3), m.group(2), m.group(1))
            else:
                detail = ""
            s("order received").done(at, detail)
            s("download").start(at)
            s("download").detail = "0 of %s bytes" % (self.total if self.total else "?")
        elif "[task]" in line and " speed " in line:
            m = re.search(r"rangeStart (\d+) rangeEnd (\d+) cost (\d+) speed (\d+)KB/s", line)
            if m:
                self.got += int(m.group(2)) - int(m.group(1)) + 1
                self.rate = int(m.group(4))
                st = s("download")
                st.start(at)
                st.detail = "%d of %s bytes, %d KB/s" % (self.got, self.total or "?", self.rate)
        elif "download success" in line:
            st = s("download")
            took = st.took(at) or 0
            rate = self.rate if self.rate is not None else (
                int(self.got / took / 1024) if took > 0 else 0)
            st.done(at, "%d of %s bytes, %d KB/s" % (self.got, self.total or "?", rate))
            s("cache file verified against the source").start(at)
        elif "download error" in line:
            m = re.search(r"download error (-?\d+)", line)
            s("download").fail(at, "download error %s" % (m.group(1) if m else "?"))
        elif "nodeMgr punching:" in line:
            m = re.search(r"punched: (\d+), failed: (\d+)", line)
            if m and int(m.group(1)) > 0:
                s("peer punched").done(at, "punched %s, failed %s" % m.groups())
        elif "rangeReq summary" in line:
            m = re.search(r"pktCnt:(\d+) sendCnt:(\d+) resendCnt:(\d+)", line)
            if m:
                self.wind = "the node sent %s packets, %s of them resends" % (m.group(2),
                                                                             m.group(3))
                st = s("range served with resends")
                if st.state == DONE and "(" not in st.detail:
                    st.detail += " (%s)" % self.wind

    def check_cache(self, now):
        st = self.step("cache file verified against the source")
        if st.state != RUNNING or not self.source or not self.cache:
            return
        if self.source_data is None:
            try:
                with open(self.source, "rb") as f:
                    self.source_data = f.read()
            except OSError:
                return
        rid = hashlib.sha1(self.source_data).hexdigest()
        path = os.path.join(self.cache, rid[:2], rid)
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            st.detail = "no cache file %s" % path
            return
        n = len(self.source_data)
        if len(body) >= n and body[len(body) - n:] == self.source_data:
            st.done(now, "%s: the content server's %d bytes, byte-identical" % (rid[:12], n))
            self.step("range served with resends").start(now)
        else:
            st.detail = "cache file %s differs from the source" % rid[:12]

    def check_charge(self, now):
        st = self.step("charge line written")
        if st.state == DONE:
            return
        for path in sorted(glob.glob(os.path.join(self.logs, "*charging_*"))):
            try:
                with open(path, errors="replace") as f:
                    lines = [l.rstrip("\n") for l in f if l.strip()]
            except OSError:
                continue
            if lines:
                cols = lines[0].split("\t")
                if len(cols) >= 7:
                    detail = "minute %s: sent %s bytes, received %s bytes (%s)" % (
                        cols[0], cols[5], cols[6], os.path.basename(path))
                else:
                    detail = os.path.basename(path)
                st.done(now, detail)
                return

    def node_ended(self, now):
        # The steps under way fail; those not reached stay pending.
        for st in self.steps:
            if st.state == RUNNING:
                st.fail(now, "seednode ended first")


# fleetprobe's road: (name, topic, slow) as above. The node report: the first one leaves
# on the first 1000 ms tick after the protocol thread's 3 s pause. The probe tasks: the
# topics match the task server's lines.
REPORT_STEPS = [
    ("protocol thread", r"\[main\]", 15),
    ("node report received", r"\[stat\]|\[routerStatsSend\]|RouterStatTcpLink", 15),
    ("reply and acknowledgement", r"\[stat\]|collect svr|router stat items", 10),
    ("NAT type", r"\[nat\]", 15),
]
TASK_STEPS = [
    ("probe task fetched", r"task request", 15),
    ("DNS run posted", r"result dns", 20),
    ("HTTP run posted", r"result http", 30),
    ("ping run posted", r"result ping", 30),
    # The charge-log upload of the same run, read from the log server stand-in's lines.
    ("billing heartbeat", r"logsrv", 30),
    ("charge lines uploaded", r"logsrv", 45),
]
PROBE_STEPS = REPORT_STEPS + TASK_STEPS
# The lab's DNS task asks for a name no server knows, on purpose: its lookup must fail.
EXPECTED_TO_FAIL = {"nothing.invalid"}


def dns_result(d):
    """One lookup of a posted DNS run: the name, what it resolved to or the error, and
    whether that was the outcome the lab meant."""
    domain = d.get("domain")
    answer = d.get("m_ipv4_res")
    text = "%s -> %s" % (domain, answer or d.get("err_msg", "nothing"))
    if domain in EXPECTED_TO_FAIL:
        text += " (resolved, but it was to fail)" if answer else " (expected failure)"
    return text


class ProbeRoad(Road):
    """fleetprobe's road: the node report from its run log and the statistics stand-in's
    lines, the probe runs from the task server stand-in's record."""

    def __init__(self, logs, since=None):
        self.logs = logs
        self.since = since if since is not None else time.time()
        self.steps = [Step(*s) for s in PROBE_STEPS]
        self.by_name = {s.name: s for s in self.steps}
        self.files = {
            "tasks": Follower(os.path.join(logs, "tasks.jsonl")),
            "run": Follower(os.path.join(logs, "fleetprobe", "vos-fleetProbe.txt")),
            "node": Follower(os.path.join(logs, "fleetprobe.txt")),
            "standins": Follower(os.path.join(logs, "standins.txt")),
        }
        self.reply = ""
        self.step("protocol thread").start(self.since)
        for name, _, _ in TASK_STEPS:
            self.step(name).start(self.since)

    def poll(self, now):
        for line in self.files["tasks"].lines():
            self.task_record(line, now)
        for kind in ("run", "node", "standins"):
            for line in self.files[kind].lines():
                at = stamp_of(line, now) if kind == "run" else now
                self.report_line(kind, line, at)

    def task_record(self, line, now):
        try:
            rec = json.loads(line)
        except ValueError:
            return
        now = rec.get("at", now)
        if "request" in rec:
            self.step("probe task fetched").done(now, "box %s asked, answer: %s" % (
                rec.get("mac") or "?", rec.get("answer")))
            return
        try:
            res = json.loads(rec.get("result", ""))
        except ValueError:
            return
        kind = res.get("type")
        data = res.get("data") or []
        if kind == "dns":
            self.step("DNS run posted").done(now, "; ".join(dns_result(d) for d in data))
        elif kind == "http":
            detail = "; ".join("%s %s %.3f s%s" % (
                d.get("domain"), d.get("err_code"), d.get("httptime", 0),
                " (%s)" % d["err_msg"] if d.get("err_msg") else "") for d in data)
            self.step("HTTP run posted").done(now, detail)
        elif kind == "ping":
            detail = "; ".join("%s (%s): %d of %d answered%s" % (
                d.get("host"), d.get("ip"), d.get("all_num", 0) - d.get("err_num", 0),
                d.get("all_num", 0), ", %d ms" % d["ping_time"] if "ping_time" in d else
                " (%s)" % d.get("err_msg")) for d in data)
            self.step("ping run posted").done(now, detail)

    def report_line(self, kind, line, at):
        s = self.step
        if "listening on" not in line:
            for name, _, _ in REPORT_STEPS:
                if s(name).topic.search(line):
                    s(name).note(line, at)
        if kind == "node":
            return
        if kind == "standins":
            if "[logsrv] " in line:
                text = line.split("[logsrv] ", 1)[1]
                if text.startswith("20000 "):
                    s("billing heartbeat").done(at, text[:160])
                elif text.startswith("10000 "):
                    s("charge lines uploaded").done(at, text[:160])
                return
            m = re.search(r"\[stat\] report seq (\d+) with (\d+) figures on port (\d+)", line)
            if m:
                s("node report received").done(at, "seq %s, %s figures, port %s" % m.groups())
                s("reply and acknowledgement").start(at)
            m = re.search(r"\[stat\] acknowledgement seq (\d+) mark (\d+)", line)
            if m:
                detail = "acknowledged with seq %s, mark %s" % m.groups()
                if self.reply:
                    detail = self.reply + "; " + detail
                s("reply and acknowledgement").done(at, detail)
            return
        if "sdk trans thread start" in line:
            s("protocol thread").done(at, "3 s pause before the managers")
            s("node report received").start(at)
        elif "RouterInfo myId" in line:
            s("node report received").detail = "report of %d bytes built" % len(
                line.split("RouterInfo myId", 1)[1].split(" ", 2)[-1])
        elif "router stat items number:" in line:
            m = re.search(r"items number:(\d+)", line)
            self.reply = "reply with %s items" % (m.group(1) if m else "?")
        elif "collect svr rsp mark:" in line:
            m = re.search(r"rsp mark:(\d+)", line)
            self.reply += ", mark %s" % (m.group(1) if m else "?")
        elif "startNatDetect" in line:
            s("NAT type").start(at)
        elif "NatTypeDetect:" in line:
            m = re.search(r"NatTypeDetect: (\d+), (\w+)", line)
            s("NAT type").done(at, "%s (%s)" % (m.group(2), m.group(1)) if m else "")

    def node_ended(self, now):
        for st in self.steps:
            if st.state == RUNNING:
                st.fail(now, "fleetprobe ended first")


def fmt_time(t):
    if t is None:
        return ""
    return "%.2f s" % t if t < 10 else "%.1f s" % t


class PlainView:
    """One line per change of state; waits told at 1x, 3x, 9x ... the step's slow time.
    What one look at the files brought is told in the order it happened (a step's start,
    end or wait by its time; steps of the same moment in road order), not in road order:
    a step done at once may have ended before another that began earlier."""

    def __init__(self, out):
        self.out = out
        self.told = {}

    def show(self, road, now):
        news = []  # (time, road order, lines)
        for i, st in enumerate(road.steps):
            key = st.state
            if self.told.get(st.name) != key:
                self.told[st.name] = key
                if st.state == RUNNING:
                    news.append((st.started, i, ["step %s: running%s" % (
                        st.name, " (%s)" % st.detail if st.detail else "")]))
                elif st.state == DONE:
                    news.append((st.finished, i, ["step %s: done in %s%s" % (
                        st.name, fmt_time(st.took(now)),
                        " (%s)" % st.detail if st.detail else "")]))
                elif st.state == FAILED:
                    news.append((st.finished, i, ["step %s: failed after %s (%s)" % (
                        st.name, fmt_time(st.took(now)), st.detail)] + self.quoted(st)))
            if st.state == RUNNING:
                took = st.took(now) or 0
                mark = st.slow * (3 ** st.waits_told)
                if took >= mark:
                    st.waits_told += 1
                    news.append((st.started + mark, i, ["step %s: waiting %d s%s" % (
                        st.name, took, " (%s)" % st.detail if st.detail else "")] +
                        self.quoted(st)))
        # A run log may begin before the road's clock (fleetprobe starts before the lab's
        # probers): what it told before counts as told at the start.
        news.sort(key=lambda n: (max(n[0], road.since) if n[0] is not None else now, n[1]))
        for _, _, lines in news:
            for text in lines:
                self.put(text)

    @staticmethod
    def quoted(st):
        return ["    | " + line for line in st.lines]

    def put(self, text):
        self.out.write(text + "\n")
        self.out.flush()

    def final(self, road, now):
        pass


class TerminalView:
    """The whole road redrawn in place."""

    MARK = {PENDING: "  ", RUNNING: "..", DONE: "ok", FAILED: "!!"}

    def __init__(self, out):
        self.out = out
        self.drawn = 0

    def render(self, road, now):
        width = max(len(s.name) for s in road.steps)
        cols = os.get_terminal_size(self.out.fileno()).columns if self.out.isatty() else 200
        rows = ["lab road, %.0f s (Ctrl-C stops)" % (now - road.since)]
        for st in road.steps:
            state = st.state
            took = st.took(now)
            if state == RUNNING and took is not None and took >= st.slow:
                state = "waiting"
            rows.append("  %s %-*s  %-7s %8s  %s" % (self.MARK[st.state], width, st.name,
                                                   state, fmt_time(took), st.detail))
            if st.state == FAILED or state == "waiting":
                rows += ["       | " + l for l in st.lines]
        return [r[:max(cols - 1, 20)] for r in rows]

    def show(self, road, now):
        rows = self.render(road, now)
        text = ""
        if self.drawn:
            text += "\033[%dF" % self.drawn
        text += "\033[J" + "\n".join(rows) + "\n"
        self.out.write(text)
        self.out.flush()
        self.drawn = len(rows)

    def final(self, road, now):
        pass


class QuietView:
    def show(self, road, now):
        pass

    def final(self, road, now):
        # The stream was shown instead: the steps' last state as plain lines.
        PlainView(sys.stdout).show(road, now)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def by_time(lines):
    """Log lines quoted from one or more run logs, in the order of their stamps (the real
    time: ".7" is 7 ms, before ".65"); a line without a stamp stays after the one before
    it."""
    keyed = []
    last = float("-inf")
    for i, line in enumerate(lines):
        last = stamp_of(line, last)
        keyed.append((last, i, line))
    return [line for _, _, line in sorted(keyed)]


def main(argv=None):
    p = argparse.ArgumentParser(prog="road.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--logs")
    p.add_argument("--pid", type=int, help="the node's process: the road ends with it")
    p.add_argument("--source", help="the content server's file")
    p.add_argument("--cache", help="the node's cache directory")
    p.add_argument("--seconds", type=float, default=0)
    p.add_argument("--since", type=float, help="when the node started (seconds since the epoch)")
    p.add_argument("--quiet", action="store_true", help="show nothing until the end")
    p.add_argument("--plain", action="store_true", help="plain lines even on a terminal")
    p.add_argument("--program", default="seednode", choices=("seednode", "fleetprobe"),
                   help="whose road: seednode's main job or fleetprobe's report and probe runs")
    p.add_argument("--by-time", action="store_true",
                   help="only sort the log lines on stdin by their stamps, to stdout")
    a = p.parse_args(argv)
    if a.by_time:
        sys.stdout.write("".join(l + "\n" for l in by_time(sys.stdin.read().splitlines())))
        return 0
    if not a.logs:
        p.error("--logs is needed")

    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append("interrupted"))
    signal.signal(signal.SIGTERM, lambda *_: stop.append("stopped"))
    if a.program == "fleetprobe":
        road = ProbeRoad(a.logs, a.since)
    else:
        road = Road(a.logs, a.source, a.cache, a.since)
    if a.quiet:
        view = QuietView()
    elif sys.stdout.isatty() and not a.plain and os.environ.get("TERM", "dumb") != "dumb":
        view = TerminalView(sys.stdout)
    else:
        view = PlainView(sys.stdout)
    end = road.since + a.seconds if a.seconds > 0 else None
    why = None
    while True:
        now = time.time()
        road.poll(now)
        if a.pid and not alive(a.pid) and not road.complete():
            road.poll(time.time())  # the last lines it wrote
            if not road.complete():
                road.node_ended(time.time())
        view.show(road, now)
        if road.complete():
            why = "the road is complete"
        elif road.failed():
            why = "a step failed"
        elif end is not None and now >= end:
            why = "%g seconds are over" % a.seconds
        elif stop:
            why = stop[0]
        if why:
            break
        time.sleep(0.2)
    now = time.time()
    view.final(road, now)
    done = sum(1 for s in road.steps if s.state == DONE)
    print("road: %d of %d steps done in %.1f s; %s" % (done, len(road.steps),
                                                     now - road.since, why))
    for st in road.steps:
        if st.state in (RUNNING, FAILED):
            print("road: %s: %s (%s)" % ("failed" if st.state == FAILED else "not done",
                                         st.name, st.detail or "no detail"))
    pending = [st.name for st in road.steps if st.state == PENDING]
    if pending:
        print("road: not reached: " + ", ".join(pending))
    sys.stdout.flush()
    return 0 if road.complete() else 1


if __name__ == "__main__":
    sys.exit(main())
