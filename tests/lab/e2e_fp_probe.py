"""fleetprobe's probe tasks end to end: the probe thread fetches tasks from the task
server stand-in (tests/lab/task_server.py), runs DNS, HTTP and ping probes against
targets on loopback and posts each run's result, which the stand-in decodes.

Run inside tests/lab/netns-run with the clock moved forward (the first fetch waits for
the tick to pass 300 000), a hosts file naming the task server and a resolv.conf naming
the DNS stand-in at 127.0.0.53:
    tests/lab/netns-run --monotonic 400 --resolv RESOLV HOSTS -- \\
        env ZEL_FLEETPROBE=... python3 -m unittest -v e2e_fp_probe[.Class]
HTTP targets: Debian's nginx with a private configuration (its own pid, log and
temporary paths, loopback ports, https with a certificate made by openssl req at test
time) and the content stand-in (tests/lab/content_server.py) for an announced length
beyond the limit and an answer that never comes. FTP target: Debian's pyftpdlib
(python3-pyftpdlib), anonymous and read-only on 127.0.0.1:21.
"""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import content_server
from dns_server import DnsServer
from e2e_fleetprobe import FLEETPROBE, Probe, ProbeCase, read
from lab_nginx import Nginx, listening
from labwait import expect, log_times, scaled, wait_for
from task_server import TaskServer

MAC = "aa:bb:cc:00:00:01"

# The probe targets' names, answered by the DNS stand-in.
NAMES = {
    "three.probe.lab": ["127.0.0.1", "127.0.0.2", "127.0.0.3"],
    "web.probe.lab": ["127.0.0.1"],
    "other.probe.lab": ["127.0.0.2"],
    "ftp.probe.lab": ["127.0.0.1"],
}

# The targets' part of nginx's http block: plain http on two addresses (one redirects to
# the other), https with the certificate made at start.
TARGETS_CONF = """
    log_format hosts '$host $request $status';
    server {{
        listen 127.0.0.1:8080;
        root {d}/www;
        access_log {d}/access.log hosts;
        location = /moved {{ return 302 http://other.probe.lab:8081/ok.txt; }}
    }}
    server {{
        listen 127.0.0.2:8081;
        root {d}/www;
    }}
    server {{
        listen 127.0.0.1:8443 ssl;
        ssl_certificate {d}/cert.pem;
        ssl_certificate_key {d}/key.pem;
        root {d}/www;
    }}"""


def start_targets(d):
    """Debian's nginx on loopback serving the HTTP targets from `d`."""
    os.makedirs(os.path.join(d, "www"))
    with open(os.path.join(d, "www", "ok.txt"), "w") as f:
        f.write("ok\n")
    with open(os.path.join(d, "www", "big.bin"), "wb") as f:
        f.write(os.urandom(300 * 1024))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=web.probe.lab", "-keyout", os.path.join(d, "key.pem"),
                    "-out", os.path.join(d, "cert.pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Nginx(d, TARGETS_CONF.format(d=d), "127.0.0.1", 8080).start()


def ftp_python():
    """An interpreter that has pyftpdlib: this one, else Debian's own."""
    for exe in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([exe, "-c", "import pyftpdlib"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return exe
    raise AssertionError("pyftpdlib is missing (scripts/deps.sh installs python3-pyftpdlib)")


class Ftp:
    """pyftpdlib serving directory `d` anonymously, read-only, on 127.0.0.1:21; its log
    (one line per command) in `log`."""

    def __init__(self, d, log):
        self.log = log
        with open(log, "w") as out:
            self.proc = subprocess.Popen([ftp_python(), "-m", "pyftpdlib", "-i", "127.0.0.1",
                                          "-p", "21", "-d", d], stdout=out, stderr=out)
        expect(lambda: listening("127.0.0.1", 21) or self.proc.poll() is not None, 20,
               "the FTP server")
        if self.proc.poll() is not None:
            raise AssertionError("pyftpdlib ended: " + self.text())

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class ProbeLab(ProbeCase):
    """fleetprobe with --enable_boce=1 beside the task server and the DNS stand-in."""

    TMP_PREFIX = "fleetprobe_probe_"

    def setUp(self):
        super().setUp()
        self.dns = self.serve(DnsServer("127.0.0.53", 53, NAMES, silent=["silent.probe.lab"]))
        self.tasks = self.serve(TaskServer("127.0.0.1", 80))

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            Probe.started.clear()

    def serve_content(self):
        """The content stand-in on 127.0.0.1:8090, serving an empty directory."""
        root = os.path.join(self.tmp, "content")
        os.makedirs(root)
        srv = content_server.Server(("127.0.0.1", 8090), content_server.Handler)
        srv.root = root
        srv.log_path = os.path.join(self.tmp, "content.log")
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.stops.append(lambda: (srv.shutdown(), srv.server_close()))
        return srv

    def expect_logged(self, line, timeout=10):
        # The log writer flushes on its own period: a line may trail the result
        # it comes with.
        expect(lambda: line in self.log(), timeout, "log line " + repr(line),
               lambda: self.log()[-2000:])

    def start(self, prefix=()):
        self.started = time.monotonic()
        args = ["--directory=" + self.dir, "--mac=" + MAC.upper(), "--enable_boce=1",
                "--debug_level=0"]
        if prefix:
            self.probe = Probe(list(prefix[1:]) + [FLEETPROBE] + args, program=prefix[0])
        else:
            self.probe = Probe(args)
        return self.probe

    def result(self, count=1, timeout=60):
        expect(lambda: len(self.tasks.results) >= count, timeout, "posted result %d" % count,
               lambda: self.log()[-3000:])
        text, parsed, _ = self.tasks.results[count - 1]
        return text, parsed

    def stop_cleanly(self, sig=signal.SIGINT):
        rc, out, err, took = self.probe.stop(sig, timeout=scaled(30))
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.strip(), "", "sanitizer or other report on stderr")
        return out, took

    def stop_on_the_log(self):
        """The last stop as the run log stamps it: (when it began, how long it took), on
        the node's clock. A stop asked for in the start-up pause begins when that ends."""
        log = self.log()
        began = log_times(log, r"transport manager stopping")
        ended = log_times(log, r"transport manager stopped")
        self.assertTrue(began and ended, log[-2000:])
        return began[-1][0], ended[-1][0] - began[-1][0]

    def envelope(self, text, parsed, kind, task_id):
        self.assertEqual(parsed["type"], kind)
        self.assertEqual(parsed["task_id"], task_id)
        self.assertEqual(parsed["mac"], MAC)
        # json-c's spaced form; the envelope's keys in the runner's order.
        keys = ["mac", "data", "task_id", "type"] if kind == "ping" else \
            ["data", "task_id", "type", "mac"]
        self.assertEqual(list(parsed), keys)
        self.assertTrue(text.startswith("{ \"%s\": " % keys[0]), text[:40])


class Fetch(ProbeLab):
    def test_first_fetch_about_two_seconds_after_start_and_the_posted_json(self):
        self.tasks.queue({"type": "dns", "task_id": 77, "try_num": 1,
                          "data": [{"domain": "three.probe.lab", "boce_id": 5}]})
        self.start()
        expect(lambda: self.tasks.requests, 30, "task fetch")
        fetched = time.monotonic() - self.started
        # The probe thread's first pass comes one period (2 s) after its start.
        self.assertGreater(fetched, 1.5)
        self.assertLess(fetched, scaled(6))
        self.assertEqual(self.tasks.requests[0], ("/task/task_get", "1101" + MAC))
        text, parsed = self.result()
        self.envelope(text, parsed, "dns", 77)
        self.stop_cleanly()
        # The probe thread starts right after the run log, before the resolver thread and
        # the identity; the fetch still carries the "mac" option's text.
        log = self.log()
        order = [log.find(t) for t in ("enable boce, start boce thread",
                                       "start boce thread unurgent",
                                       "start DNSThread thread", "[sdkInfo] sdkInfo appid")]
        self.assertTrue(all(i >= 0 for i in order) and order == sorted(order), order)
        # One run, and no second fetch within the 300 s.
        self.assertEqual(len(self.tasks.requests), 1)
        self.assertEqual(len(self.tasks.results), 1)

    def test_a_bad_task_is_dropped_with_its_log_line(self):
        self.tasks.queue({"mode": "raw", "body": "bm90IGpzb24gYXQgYWxs"})  # "not json at all"
        self.start()
        expect(lambda: "BoceParse Failed !!" in self.log(), 30, "the refusal's log line",
               lambda: self.log()[-2000:])
        self.assertIn("json parse str error. not json at all", self.log())
        self.stop_cleanly()
        self.assertEqual(self.tasks.results, [])


class Dns(ProbeLab):
    def test_dns_table(self):
        self.tasks.queue({"type": "dns", "task_id": 1, "try_num": 1, "data": [
            {"domain": "three.probe.lab", "boce_id": 1, "ldns": "9.9.9.9"},
            {"domain": "missing.probe.lab", "boce_id": 2},
            {"domain": 5},
            None,
            {"domain": "web.probe.lab"},
        ]})
        self.start()
        text, parsed = self.result()
        self.envelope(text, parsed, "dns", 1)
        data = parsed["data"]
        self.assertEqual([d["boce_id"] for d in data], [1, 2, 0])
        three, missing, web = data
        self.assertEqual(list(three), ["boce_id", "domain", "ldnsserver", "rsl_time", "err_code",
                                       "m_ipv4_res", "m_ipv6_res"])
        self.assertEqual(three["m_ipv4_res"], "127.0.0.1,127.0.0.2,127.0.0.3")
        self.assertEqual(three["m_ipv6_res"], "")
        self.assertEqual(three["err_code"], 0)
        # resolv.conf's first name server (behind comments and a tab), not the item's ldns.
        self.assertEqual(three["ldnsserver"], "127.0.0.53")
        self.assertLess(missing["err_code"], 0)
        self.assertEqual(missing["err_msg"], "dns parse error!")
        self.assertEqual((missing["m_ipv4_res"], missing["m_ipv6_res"]), ("", ""))
        self.assertEqual(web["m_ipv4_res"], "127.0.0.1")
        self.expect_logged("get url from data error in data。 index: 2")
        self.stop_cleanly()


class Http(ProbeLab):
    def setUp(self):
        super().setUp()
        self.nginx = start_targets(os.path.join(self.tmp, "nginx"))
        self.stops.append(self.nginx.stop)
        pub = os.path.join(self.tmp, "ftp", "pub")
        os.makedirs(pub)
        with open(os.path.join(pub, "ok.txt"), "w") as f:
            f.write("ok\n")
        self.ftp = Ftp(os.path.dirname(pub), os.path.join(self.tmp, "ftp.log"))
        self.stops.append(self.ftp.stop)
        srv = self.serve_content()
        with open(os.path.join(srv.root, "lab.bin"), "wb") as f:
            f.write(b"x" * 1000)

    def test_http_table(self):
        # (item, expected err_code, err_msg, host, domain, https)
        cases = [
            ({"url": "http://web.probe.lab:8080/ok.txt", "boce_id": 1},
             200, "", "127.0.0.1", "web.probe.lab", False),
            ({"url": "http://web.probe.lab:8080/nothing-here", "boce_id": 2},
             404, "", "127.0.0.1", "web.probe.lab", False),
            ({"url": "http://missing.probe.lab:8080/", "boce_id": 3},
             0, "Couldn't resolve host name", "", "missing.probe.lab", False),
            ({"url": "http://web.probe.lab:8080/moved", "boce_id": 4},
             200, "", "127.0.0.2", "web.probe.lab", False),
            ({"url": "http://pinned.probe.lab:8080/ok.txt", "host": "127.0.0.1", "boce_id": 5},
             200, "", "127.0.0.1", "pinned.probe.lab", False),
            ({"url": "http://web.probe.lab:8080/big.bin", "boce_id": 6},
             200, "", "127.0.0.1", "web.probe.lab", False),
            ({"url": "http://web.probe.lab:8090/lab.bin?length=600000", "boce_id": 7},
             200, "Maximum file size exceeded", "127.0.0.1", "web.probe.lab", False),
            ({"url": "http://web.probe.lab:8090/lab.bin?stall=1", "boce_id": 8},
             0, "Timeout was reached", "127.0.0.1", "web.probe.lab", False),
            ({"url": "file:///etc/hostname", "boce_id": 9},
             0, "Unsupported protocol", "", "file", False),
            ({"url": "http://web.probe.lab:8090/x?redirect=file:///etc/hostname", "boce_id": 10},
             302, "Unsupported protocol", "127.0.0.1", "web.probe.lab", False),
            ({"url": "https://web.probe.lab:8443/ok.txt", "boce_id": 11},
             200, "", "127.0.0.1", "web.probe.lab", True),
            # A pin that is no address: reported, never handed to the transfer.
            ({"url": "http://web.probe.lab:8080/ok.txt", "host": "a.b", "boce_id": 12},
             0, "Malformed option provided in a setopt", "", "web.probe.lab", False),
            # ftp: the last reply's code; a pin holds on ftp's own port (the name is unknown).
            ({"url": "ftp://ftp.probe.lab/pub/ok.txt", "boce_id": 13},
             226, "", "127.0.0.1", "ftp.probe.lab", False),
            ({"url": "ftp://pinned.probe.lab/pub/ok.txt", "host": "127.0.0.1", "boce_id": 14},
             226, "", "127.0.0.1", "pinned.probe.lab", False),
            ({"url": "ftp://ftp.probe.lab/pub/none.txt", "boce_id": 15},
             550, "Remote file not found", "127.0.0.1", "ftp.probe.lab", False),
            ({"url": "http://web.probe.lab:8090/x?redirect=ftp://ftp.probe.lab/pub/ok.txt",
              "boce_id": 16}, 226, "", "127.0.0.1", "web.probe.lab", False),
            ({"url": "gopher://web.probe.lab:8080/", "boce_id": 17},
             0, "Unsupported protocol", "", "gopher", False),
        ]
        self.tasks.queue({"type": "http", "task_id": 2, "try_num": 1,
                          "data": [c[0] for c in cases]})
        self.start()
        text, parsed = self.result(timeout=90)
        self.envelope(text, parsed, "http", 2)
        got = parsed["data"]
        self.assertEqual([d["boce_id"] for d in got], [c[0]["boce_id"] for c in cases])
        for (item, code, msg, host, domain, https), d in zip(cases, got):
            keys = ["boce_id", "httptime", "err_msg", "err_code", "host", "domain"]
            self.assertEqual(list(d), keys + (["type"] if https else []), item)
            self.assertEqual((d["err_code"], d["err_msg"], d["host"], d["domain"]),
                             (code, msg, host, domain), item)
            if https:
                self.assertEqual(d["type"], 1)
        slow = got[7]
        self.assertGreaterEqual(slow["httptime"], 3.9)
        self.expect_logged("host pin a.b of url http://web.probe.lab:8080/ok.txt is not an IPv4 "
                           "address, transfer refused")
        # Three whole downloads from the FTP server.
        served = self.ftp.text()
        self.assertEqual(served.count("/pub/ok.txt completed=1"), 3, served)
        # The pinned fetch named the URL's host; the redirect reached the other port.
        access = self.nginx.access()
        self.assertIn("pinned.probe.lab GET /ok.txt HTTP/1.1 200", access)
        self.assertIn("web.probe.lab GET /moved HTTP/1.1 302", access)
        self.stop_cleanly()


class Ping(ProbeLab):
    TASK = {"type": "ping", "task_id": 3, "try_num": 1, "data": [
        {"host": "127.0.0.1", "boce_id": 1},
        {"host": "missing.probe.lab", "boce_id": 2},
        {"host": 12},
        {"host": "web.probe.lab"},
    ]}

    def test_ping_table(self):
        self.tasks.queue(self.TASK)
        self.start()
        text, parsed = self.result()
        self.envelope(text, parsed, "ping", 3)
        one, missing, web = parsed["data"]
        self.assertEqual(list(one), ["boce_id", "ping_time", "ip", "host", "all_num"])
        self.assertEqual((one["ip"], one["host"], one["all_num"]), ("127.0.0.1", "127.0.0.1", 5))
        self.assertGreaterEqual(one["ping_time"], 1)
        self.assertEqual(list(missing), ["boce_id", "ip", "host", "err_num", "err_msg", "all_num"])
        self.assertEqual((missing["ip"], missing["err_num"], missing["err_msg"], missing["all_num"]),
                         ("", 5, "unknown host", 5))
        self.assertEqual((web["ip"], web["boce_id"]), ("127.0.0.1", 0))
        self.expect_logged("get target from data error")
        self.stop_cleanly()

    def test_without_the_raw_socket_capability_every_attempt_is_refused(self):
        self.tasks.queue(self.TASK)
        self.start(prefix=["setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw", "--"])
        text, parsed = self.result()
        for d in parsed["data"]:
            want = "unknown host" if d["host"] == "missing.probe.lab" else "permission denied"
            self.assertEqual((d["err_num"], d["err_msg"], d["all_num"]), (5, want, 5), d)
            self.assertNotIn("ping_time", d)
        self.stop_cleanly()


class Stop(ProbeLab):
    def test_stop_during_a_run_ends_within_seconds_and_posts_nothing(self):
        srv = self.serve_content()
        for sig in (signal.SIGINT, signal.SIGTERM):
            # Five answers that never come: 20 s of run.
            items = [{"url": "http://web.probe.lab:8090/x?stall=1&sig=%d&n=%d" % (sig, i)}
                     for i in range(5)]
            self.tasks.queue({"type": "http", "task_id": 4, "try_num": 1, "data": items})
            self.start()
            expect(lambda: "sig=%d&n=0" % sig in read(srv.log_path), 30,
                   "the run's first transfer")
            # The stop is acted on once the start-up pause is over; the run goes on till then.
            self.stop_cleanly(sig)
            began, took = self.stop_on_the_log()
            # The stop itself is short: with the pause before it, a service manager that
            # kills after about 10 s never has to.
            self.assertLess(took, min(scaled(4), 4.5), sig)
            # The transfer under way was cut, the rest skipped: the stand-in saw the
            # transfers the run began before the stop, and not all five. The last one
            # begun may be cut before its request left (a loaded machine), so it may be
            # missing; nothing the run did not begin reaches the stand-in. The probe
            # thread ends before the run log, so its last line is written.
            log = self.log()
            begun = [int(m.groups()[-1]) for t, m in
                     log_times(log, r"HTTPURL: \S*sig=%d&n=(\d)" % sig) if t <= began]
            asked = sorted(int(n) for n in
                           re.findall(r"sig=%d&n=(\d)" % sig, read(srv.log_path)))
            self.assertIn(asked, (begun, begun[:-1]), sig)
            self.assertEqual(begun, list(range(len(begun))), sig)
            self.assertLess(len(begun), 5, sig)
            self.assertIn("run of task 4 cut by the stop, not posted", log)
        self.assertEqual(self.tasks.results, [])

    def test_stop_during_a_lookup_the_name_server_never_answers(self):
        # Lookups of a silent name last the resolver's time-outs (resolv.conf); the
        # stop does not wait for them.
        items = [{"domain": "silent.probe.lab", "boce_id": i} for i in range(5)]
        self.tasks.queue({"type": "dns", "task_id": 5, "try_num": 1, "data": items})
        self.start()
        expect(lambda: ("silent.probe.lab", 1) in self.dns.asked(), 30, "the silent lookup")
        self.stop_cleanly()
        _, took = self.stop_on_the_log()
        self.assertLess(took, min(scaled(4), 4.5))
        self.assertEqual(self.tasks.results, [])


if __name__ == "__main__":
    unittest.main()
