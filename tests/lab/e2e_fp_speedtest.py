"""fleetprobe's upload speed test end to end: the statistics stand-in asks for the
upload-speed figure (31) in its reply, the next report starts one test against the lab's
speed-test service (tests/lab/speedtest_service.py: nginx with the documents and latency
files, the upload sink behind it), and a later report carries the figures.

The report is sent every 300 s on the node's own clock, so the figures come with the
third report, about 600 s after the first: this test lasts as long as the node's own
schedule takes to get there. The sink is held to 200 Mbit/s, so the figures can be checked against what it
measured.

Run inside tests/lab/netns-run with the clock moved forward (--monotonic: the first report
at once, the test's 600 s gate passed by the second) and the lab's hosts file (the
statistics server on 127.0.0.11, the speed-test service's two hosts on 127.0.0.21):
    ZEL_FLEETPROBE=build/.../fleetprobe python3 -m unittest -v e2e_fp_speedtest[.Class]
"""

import os
import re
import unittest

import labwait
from e2e_fleetprobe import Probe, ProbeCase
from nat_server import NatServer
from speedtest_service import SpeedtestService
from stat_server import StatServer

MAC = "00:11:22:33:44:66"
STAT = "127.0.0.11"
REPORT_S = 300
RATE_MBIT = 200
UPLOAD_BYTES = 3 * 15 * 1024 * 1024


class UploadSpeed(ProbeCase):
    TMP_PREFIX = "fleetprobe_speed_"

    def test_a_reply_with_31_brings_the_figures_in_a_later_report(self):
        self.serve(NatServer())
        stat = self.serve(StatServer(STAT))
        stat.configure(mark=1, items=[31], echo=1)
        service = self.serve(SpeedtestService(os.path.join(self.tmp, "service"),
                                              rate_bps=RATE_MBIT * 1e6))
        self.probe = Probe(["--directory=" + self.dir, "--debug_level=0", "--mac=" + MAC,
                            "--NIC=lo"])

        # First report: no test asked for yet.
        labwait.expect(lambda: len(stat.reports()) >= 1, 20, "the first report", self.tail)
        first = stat.reports()[0].figures
        self.assertEqual((first["upload_speed"], first["upload_NIC_speed"]), (-1, -1))
        # Second report, 300 s on: it asks for the test, and has no result itself.
        labwait.expect(lambda: len(stat.reports()) >= 2, REPORT_S + 60, "the second report",
                       self.tail)
        second = stat.reports()[1].figures
        self.assertEqual((second["upload_speed"], second["upload_NIC_speed"]), (-1, -1))
        # The test: documents, latency of the five nearest servers, three uploads.
        labwait.expect(lambda: service.sink.measured(), 60, "three uploads at the sink",
                       self.tail)
        labwait.expect(lambda: "all upload thread finish" in self.log(), 30, "the test's end",
                       self.tail)
        uploads, total, seconds = service.sink.measured()[0]
        self.assertEqual((uploads, total), (3, UPLOAD_BYTES))
        sink_kbps = total * 8 / 1024.0 / seconds
        log = self.log()
        self.assertIn("all upload thread finish, error thread:0", log)
        gate = re.search(r"maxStartTransferTimeMs:(\d+), avgStartTransferTimeMs:(\d+)", log)
        self.assertIsNotNone(gate, self.tail())
        # An upload that took over 29 ms to start leaves the test without a result: on a
        # loaded machine that is the box's answer, and the figures stay -1.
        gate_held = max(int(gate.group(1)), int(gate.group(2))) <= 29
        # One server's latency file three times, for each of the five nearest (s1 to s5).
        access = service.access()
        for name in ("s1", "s2", "s3", "s4", "s5"):
            self.assertEqual(len(re.findall(r"GET /%s/latency\.txt\?x=\d+ " % name, access)), 3,
                             name)
        self.assertNotIn("/s6/", access)
        # The uploads go to one of them, the fastest to answer.
        self.assertEqual(len(re.findall(r"POST /s\d/upload\.php ", access)), 3)

        # Third report: the figures, once.
        labwait.expect(lambda: len(stat.reports()) >= 3, REPORT_S + 60, "the third report",
                       self.tail)
        third = stat.reports()[2].figures
        upload, nic = third["upload_speed"], third["upload_NIC_speed"]
        if gate_held:
            self.assertGreater(upload, 1, third)
            self.assertGreaterEqual(nic, upload)
            # The box's figure against the sink's own measurement (1024-bit kbit both).
            self.assertLess(abs(upload - sink_kbps) / sink_kbps, 0.25, (upload, sink_kbps))
        else:
            self.assertEqual((upload, nic), (-1, -1), third)
        rc, out, err, _ = self.probe.stop()
        self.probe = None
        self.assertEqual(rc, 0, err[-2000:])
        # libcurl's trace and the body's progress lines go to stderr; no sanitizer report.
        self.assertNotRegex(err, r"(AddressSanitizer|ThreadSanitizer|LeakSanitizer|runtime error)")
        self.assertIn("speedtestUploadCallback readSize:", err)


if __name__ == "__main__":
    unittest.main()
