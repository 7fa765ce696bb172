"""fleetprobe's node report against the stand-in statistics server, in the lab's network.

Run inside tests/lab/netns-run with the clock moved forward (--monotonic), so the first
1000 ms tick already lies past the report's 300 s gate, and with the lab's hosts file (the
statistics server's name on 127.0.0.11; ZEL_STAT_HOSTS_TWO=1: on 127.0.0.11 and then
127.0.0.12, for SecondAddress):
    ZEL_FLEETPROBE=build/.../fleetprobe python3 -m unittest -v e2e_fp_routerstat[.Class]
"""

import os
import re
import shutil
import time
import unittest

import labwait
from e2e_fleetprobe import Probe, ProbeCase
from nat_server import NatServer
from stat_server import StatServer

MAC = "00:11:22:33:44:55"
FIRST, SECOND = "127.0.0.11", "127.0.0.12"
# The 36 figures: id 31 writes two members; the manager adds two of its own.
FIGURES = ["mac", "dev_name", "dev_arch", "cpu_corenum", "cpu_freq", "mem_total", "disk_num",
           "disk_total_storage", "disk_details", "NIC_speed", "OS_type", "OS_ver", "OS_arch",
           "biz_name", "biz_ver", "ver", "cpu_usage", "cpu_load", "mem_available",
           "NIC_wan_down_traffic", "NIC_wan_up_traffic", "NIC_wan_down_package_num",
           "NIC_wan_up_package_num", "NIC_wan_down_top", "NIC_wan_up_top",
           "disk_available_storage", "disk_IO_util", "nat_type", "wan_ip", "lan_ip",
           "upload_speed", "upload_NIC_speed", "dev_uptime", "agent_start_time", "pid",
           "manufacture", "mem_rate", "agent_id", "runningTime"]


class ReportLab(ProbeCase):
    TMP_PREFIX = "fleetprobe_stat_"

    def start(self):
        self.probe = Probe(["--directory=" + self.dir, "--debug_level=0", "--mac=" + MAC,
                            "--NIC=lo"])
        labwait.expect(lambda: self.probe.wait_out("debug level: ", 0.1), 20, "start")
        return re.search(r"ageng id is (\d+)", self.probe.stdout())

    def stop(self):
        rc, out, err, took = self.probe.stop()
        self.probe = None
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.strip(), "", "sanitizer or other report on stderr")


class Report(ReportLab):
    def test_first_report_its_acknowledgement_and_the_close(self):
        nat = self.serve(NatServer())
        stat = self.serve(StatServer(FIRST))
        stat.configure(mark=1, items=[4, 17, 28], echo=4242, manufacture=6)
        started = time.monotonic()
        agent = int(self.start().group(1))
        # The protocol thread pauses 3 s, then the first tick reports.
        labwait.expect(lambda: stat.acks(), 12, "acknowledged report", self.tail)
        report, ack = stat.reports()[0], stat.acks()[0]
        self.assertEqual(report.seq, 0)
        self.assertEqual(report.values["m_mark"], 0)
        self.assertEqual(report.values["m_echoValue"], 0)
        self.assertEqual(report.values["m_version"], 10008)
        self.assertEqual(report.values["m_mac"], MAC.encode())
        figures = report.figures
        self.assertIsNotNone(figures, report.values["m_routerInfo"])
        self.assertEqual(list(figures), FIGURES)
        self.assertEqual(figures["agent_id"], agent)
        self.assertEqual(figures["mac"], MAC)
        self.assertEqual(figures["dev_name"], "linux")
        self.assertEqual((figures["upload_speed"], figures["upload_NIC_speed"]), (-1, -1))
        for zero in ("cpu_usage", "NIC_wan_down_traffic", "NIC_wan_up_package_num",
                     "NIC_wan_down_top", "NIC_wan_up_top", "disk_IO_util", "manufacture",
                     "cpu_freq"):
            self.assertEqual(figures[zero], 0, zero)
        self.assertEqual(figures["disk_details"], {})
        self.assertEqual((figures["biz_name"], figures["biz_ver"], figures["ver"]),
                         ("test_agent", 1111, 10008))
        self.assertEqual(figures["pid"], self.probe.proc.pid)
        # Seconds since the program's start: no more than have passed here, however long
        # a loaded machine took to get the report out.
        self.assertLessEqual(figures["runningTime"], time.monotonic() - started + 1)
        # The acknowledgement: seq 1, mode 1's mark, the echo value, on the same connection.
        self.assertEqual((ack.seq, ack.values["m_mark"], ack.values["m_echoValue"]), (1, 1, 4242))
        self.assertEqual(ack.conn_no, report.conn_no)
        self.assertEqual(stat.accepted_connections(), 1)
        # The box closes the connection once the reply is handled.
        labwait.expect(lambda: stat.closed_by_peer() == 1 and stat.open_connections() == 0, 10,
                       "the box closing the connection", self.tail)
        # The report started NAT detection against the NAT service.
        labwait.expect(lambda: nat.probes(), 10, "a NAT probe", self.tail)
        # The run log is written a moment after the lines are logged.
        for line in ("router stat items number:3", "collect svr rsp mark:1",
                     "router status is 0"):  # the last logged as the report leaves
            labwait.expect(lambda: line in self.log(), 10, line, self.tail)
        log = self.log()
        self.stop()
        # The first report left within about five seconds of the protocol thread's start.
        start = labwait.log_times(log, r"sdk trans thread start")[0][0]
        sent = labwait.log_times(log, r"RouterInfo myId")[0][0]
        self.assertLess(sent - start, 3.0 + 1.0 + labwait.LATE + 1.0, (start, sent))
        self.assertEqual(len(stat.reports()), 1)


@unittest.skipUnless(os.environ.get("ZEL_STAT_HOSTS_TWO") == "1", "needs the two-address hosts")
class SecondAddress(ReportLab):
    def test_a_refusing_first_address_gives_way_to_the_second(self):
        # Nothing listens on the first address: the waiting report goes to the second.
        second = self.serve(StatServer(SECOND))
        self.start()
        labwait.expect(lambda: second.acks(), 15, "acknowledgement on the second address",
                       self.tail)
        self.assertEqual(second.reports()[0].seq, 0)
        self.assertEqual(second.acks()[0].seq, 1)
        self.assertIn("tcp link close", self.log())
        self.stop()

    def test_a_bad_frame_writes_the_first_address_off_and_opens_the_second(self):
        # fault -> the run log's line for it
        cases = {"bad_frame": "err cmd type, len: 16 from addr: 127.0.0.11:",
                 "garbage": "err cmd type, len: ",
                 "wrong_command": "err cmd type, cmdType: 10001",
                 "undecodable": "decode failed, cmdType: 10002"}
        for fault, line in cases.items():
            with self.subTest(fault=fault):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                first = self.serve(StatServer(FIRST))
                second = self.serve(StatServer(SECOND))
                first.queue_fault(fault)
                self.start()
                labwait.expect(lambda: first.reports(), 12, "the report on the first address",
                               self.tail)
                # The next address is opened at once, with no frame waiting.
                labwait.expect(lambda: second.accepted_connections() == 1, 10,
                               "a connection to the second address", self.tail)
                self.stop()
                self.assertIn(line, self.log())
                # Nothing that did not decode is acknowledged.
                self.assertEqual(first.acks(), [])
                self.assertEqual(second.requests(), [])
                for s in (first, second):
                    s.stop()
                self.stops = []

    def test_a_close_without_reply_loses_the_report_but_keeps_the_first_address(self):
        # The link reopens on another port of the first address and stays up for the next
        # report; the lost report is not resent, nothing is written off and no other
        # address is opened.
        first = self.serve(StatServer(FIRST))
        second = self.serve(StatServer(SECOND))
        first.queue_fault("close")
        self.start()
        labwait.expect(lambda: first.accepted_connections() == 2 and first.open_connections() == 1,
                       15, "a reconnection to the first address", self.tail)
        connected = r"open tcp link success, connid: \d+, addr: ([\d.]+):(\d+)"
        labwait.expect(lambda: len(re.findall(connected, self.log())) == 2, 10,
                       "both connections in the run log", self.tail)
        self.stop()
        # The box's close ends the reconnection: whatever it carried has been read.
        labwait.expect(lambda: first.open_connections() == 0, 10, "the reconnection's end",
                       self.tail)
        self.assertEqual(len(first.reports()), 1)
        self.assertEqual(first.acks(), [])
        self.assertEqual(first.accepted_connections(), 2)
        self.assertEqual(second.accepted_connections(), 0)
        log = self.log()
        (ip1, port1), (ip2, port2) = re.findall(connected, log)
        self.assertEqual((ip1, ip2), (FIRST, FIRST))
        self.assertEqual(int(port1), first.reports()[0].port)
        self.assertNotEqual(port1, port2)
        self.assertEqual(log.count("send data to LoginSvr"), 1)
        for written_off in ("err cmd type", "decode failed", "tcp link close"):
            self.assertNotIn(written_off, log)


if __name__ == "__main__":
    unittest.main()
