"""The lab's road (road.py) read from files written as the node and the stand-ins write
them: steps done with their times and details, a failure with its log lines under it, a
step that waits told as waiting, and the steps not reached left pending."""

import io
import json
import os
import shutil
import tempfile
import time
import unittest

import road

STAMP = "2026-12-13 23:34:%06.3f\tINFO [f-1] "


def at(sec):
    return time.mktime(time.strptime("2026-12-13 23:34:00", "%Y-%m-%d %H:%M:%S")) + sec


class LogDir(unittest.TestCase):
    """A directory of log files of the test's own (self.dir), removed at the end."""

    prefix = "road_"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, *lines):
        with open(os.path.join(self.dir, name), "a") as f:
            for line in lines:
                f.write(line + "\n")


class RoadFiles(LogDir):
    def setUp(self):
        super().setUp()
        self.out = io.StringIO()
        self.road = road.Road(self.dir, since=at(10))
        self.view = road.PlainView(self.out)

    def run_log(self, *entries):
        self.write("vos-seedNode.txt", *[STAMP % sec + text for sec, text in entries])

    def step(self, name):
        return self.road.step(name)

    def test_steps_are_done_with_the_node_clock_and_their_details(self):
        self.run_log((12.2, "[login] domain: login.x"),
                     (12.25, "[login] recv PeerLoginRsp, retCode: 0, msg: ok, token len: 21, "
                             "isp: 3, province: 11 trackerNum 1 stunNum 1"),
                     (12.3, "[login] login success"),
                     (12.3, "[nat] startNatDetect domain: nat.x"),
                     (12.5, "[nat] NatTypeDetect: 9, FULL_CONE"),
                     (17.0, "[tracker] , recv trackerPingRsp, rtt 18, retCode: 0, msg: ok"),
                     (22.0, "[tracker] , recv trackerPingRsp, rtt 18, retCode: 0, msg: ok"),
                     (22.3, "[task] add Download Task taskId 1 protocol DownloadFileReq "
                            "srcTaskId 0 resId ab12 rangeStart 0 rangeEnd 299 fileSize 300 "
                            "fileSha ab12 fileName lab.bin"),
                     (22.4, "[task] taskId 1 resId ab12 rangeStart 0 rangeEnd 199 cost 5 "
                            "speed 40KB/s"))
        self.road.poll(at(23))
        self.view.show(self.road, at(23))
        self.assertEqual(self.step("platform answer").state, road.DONE)
        login = self.step("login")
        self.assertEqual((login.state, round(login.took(0), 3)), (road.DONE, 0.1))
        self.assertEqual(login.detail, "answer 0, 1 tracker(s), 1 STUN server(s)")
        self.assertEqual(self.step("NAT type").detail, "FULL_CONE (9)")
        self.assertEqual(self.step("tracker heartbeats answered").detail, "2 answered")
        download = self.step("download")
        self.assertEqual((download.state, download.detail),
                         (road.RUNNING, "200 of 300 bytes, 40 KB/s"))
        text = self.out.getvalue()
        self.assertIn("step login: done in 0.10 s (answer 0, 1 tracker(s), 1 STUN server(s))\n",
                      text)
        self.assertIn("step download: running (200 of 300 bytes, 40 KB/s)\n", text)
        self.assertFalse(self.road.complete())

    def test_plain_lines_come_in_the_order_the_steps_changed(self):
        # Read at one look: the dispatcher answered before the first heartbeat, and the
        # platform answer came before the charge line's minute began; road order says
        # otherwise for the first, and the charge line waits for the run log.
        self.view.show(self.road, at(10.5))
        self.run_log((12.2, "[login] domain: login.x"),
                     (12.3, "[login] login success"),
                     (12.3, "[tracker] send TrackerLoginReq"),
                     (12.4, "[distribution] DistributionTcpLink link connect 1"),
                     (14.0, "[distribution] recv DistributionPingRsp, retCode: 0"),
                     (17.0, "[tracker] , recv trackerPingRsp, rtt 18, retCode: 0, msg: ok"))
        self.road.poll(at(18))
        self.view.show(self.road, at(18))
        told = [l.split(" (")[0] for l in self.out.getvalue().splitlines()]
        self.assertEqual(told, [
            "step platform answer: running",
            "step platform answer: done in 2.20 s",
            "step charge line written: running",
            "step login: done in 0.10 s",
            "step dispatcher hello: done in 1.60 s",
            "step order received: running",
            "step tracker heartbeats answered: done in 4.70 s",
        ])

    def test_quoted_run_log_lines_sort_by_their_real_time(self):
        # The run log's milliseconds are unpadded: ".7" is 7 ms, before ".65".
        day = "2026-12-13 23:34:"
        lines = [day + "02.65\tINFO [a] sixty-five ms",
                 day + "02.7\tINFO [a] seven ms",
                 "a line without a stamp, after seven ms",
                 day + "01.999\tINFO [a] the second before",
                 day + "02.100\tINFO [a] a hundred ms",
                 day + "02.65\tINFO [a] sixty-five ms again, after the first"]
        self.assertEqual([l.rsplit("] ", 1)[-1] for l in road.by_time(lines)], [
            "the second before", "seven ms", "a line without a stamp, after seven ms",
            "sixty-five ms", "sixty-five ms again, after the first", "a hundred ms"])

    def test_a_failure_shows_its_log_lines_and_the_rest_stays_pending(self):
        self.run_log((12.2, "[login] domain: login.x"),
                     (13.0, "[net] something else"),
                     (14.0, "[login] open tcp link failed, connid: 1"),
                     (19.0, "[login] open tcp link failed, connid: 2"))
        self.road.poll(at(20))
        self.road.node_ended(at(21))
        self.view.show(self.road, at(21))
        self.assertEqual(self.step("login").state, road.FAILED)
        self.assertEqual(self.step("NAT type").state, road.PENDING)
        self.assertTrue(self.road.failed())
        text = self.out.getvalue()
        self.assertIn("step login: failed after 8.80 s (seednode ended first)\n", text)
        self.assertIn("    | " + STAMP % 19.0 + "[login] open tcp link failed, connid: 2\n", text)
        self.assertNotIn("[net] something else", text)
        self.assertNotIn("step NAT type", text)

    def test_a_step_that_takes_too_long_is_told_waiting_with_its_lines(self):
        self.run_log((12.2, "[login] domain: login.x"),
                     (13.0, "[login] open tcp link failed, connid: 1"))
        self.road.poll(at(13))
        self.view.show(self.road, at(13))
        self.view.show(self.road, at(12.2 + self.step("login").slow + 1))
        text = self.out.getvalue()
        self.assertIn("step login: waiting 16 s\n", text)
        self.assertIn("    | " + STAMP % 13.0 + "[login] open tcp link failed, connid: 1\n", text)
        # Told once per stretch, not at every redraw.
        self.view.show(self.road, at(12.2 + self.step("login").slow + 2))
        self.assertEqual(self.out.getvalue().count("waiting"), 1)

    def test_the_peer_and_the_charge_log_end_the_road(self):
        for name in ["dispatcher hello", "order received", "download", "NAT type",
                     "cache file verified against the source", "login", "STUN session",
                     "tracker heartbeats answered", "peer punched", "platform answer"]:
            self.step(name).done(at(11))
        self.step("range served with resends").start(at(11))
        self.write("peer.txt", "peer road: downloaded file ab: range [3000, 34220] "
                               "(31 packets, 3 resent) byte-identical")
        self.write("dizu_charging_20261213.log", "23:35\t5114\t0\t00:11:22:33:44:55\t0\t41888"
                                                  "\t302812\t0")
        self.road.poll(at(70))
        self.assertEqual(self.step("range served with resends").detail,
                         "bytes 3000-34220, 31 packets, 3 resent on gaps, byte-identical")
        self.assertEqual(self.step("charge line written").detail,
                         "minute 23:35: sent 41888 bytes, received 302812 bytes "
                         "(dizu_charging_20261213.log)")
        self.assertTrue(self.road.complete())

    def test_a_peer_that_did_not_get_its_range_fails_the_step(self):
        self.step("range served with resends").start(at(11))
        self.write("peer.txt", "peer road: the resends did not come")
        self.road.poll(at(20))
        st = self.step("range served with resends")
        self.assertEqual((st.state, st.detail), (road.FAILED, "the resends did not come"))


class ProbeRoadFiles(LogDir):
    """fleetprobe's road (--program fleetprobe) from its run log and the stand-ins' output."""

    PROBE_STAMP = "2026-12-13 23:34:%06.3f INFO [f-1] "

    prefix = "probe_road_"

    def setUp(self):
        super().setUp()
        os.mkdir(os.path.join(self.dir, "fleetprobe"))
        self.road = road.ProbeRoad(self.dir, since=at(10))

    def test_report_reply_acknowledgement_and_nat_type_are_done(self):
        self.write("fleetprobe/vos-fleetProbe.txt", *[self.PROBE_STAMP % sec + text for sec, text in [
            (11.0, "[main] sdk trans thread start, sleep 3s..."),
            (15.0, '[stat] RouterInfo myId 0 {"mac":"x","agent_id":5,"runningTime":1}'),
            (15.0, "[nat] startNatDetect domain: nat.x"),
            (15.1, "[nat] NatTypeDetect: 9, FULL_CONE"),
            (15.2, "router stat items number:3"),
            (15.2, "collect svr rsp mark:1")]])
        self.write("standins.txt", "23:34:15 [stat] report seq 0 with 39 figures on port 21700 "
                                   "(connection 1)",
                   "23:34:15 [stat] acknowledgement seq 1 mark 1 on port 21700 (connection 1)")
        self.road.poll(at(16))
        for name, _, _ in road.REPORT_STEPS:
            self.assertEqual(self.road.step(name).state, road.DONE, name)
        # The probe runs are still to come.
        self.assertFalse(self.road.complete())
        self.assertEqual(self.road.step("node report received").detail,
                         "seq 0, 39 figures, port 21700")
        self.assertEqual(self.road.step("reply and acknowledgement").detail,
                         "reply with 3 items, mark 1; acknowledged with seq 1, mark 1")
        self.assertEqual(self.road.step("NAT type").detail, "FULL_CONE (9)")

    def test_a_run_log_begun_before_the_road_is_told_at_its_start(self):
        # fleetprobe starts before the lab's probers, whose start is the road's clock.
        self.write("fleetprobe/vos-fleetProbe.txt", *[self.PROBE_STAMP % sec + text for sec, text in [
            (9.0, "[main] sdk trans thread start, sleep 3s..."),
            (9.5, "[nat] startNatDetect domain: nat.x"),
            (9.6, "[nat] NatTypeDetect: 9, FULL_CONE")]])
        out = io.StringIO()
        self.road.poll(at(11))
        road.PlainView(out).show(self.road, at(11))
        self.assertEqual([l.split(" (")[0] for l in out.getvalue().splitlines()[:4]], [
            "step protocol thread: done in 0.00 s", "step node report received: running",
            "step NAT type: done in 0.10 s", "step probe task fetched: running"])

    def test_the_dns_run_tells_the_lookup_meant_to_fail(self):
        cases = [
            ({"domain": "localhost", "m_ipv4_res": "127.0.0.1"}, "localhost -> 127.0.0.1"),
            ({"domain": "nothing.invalid", "err_msg": "dns parse error!"},
             "nothing.invalid -> dns parse error! (expected failure)"),
            ({"domain": "nothing.invalid", "m_ipv4_res": "10.0.0.1"},
             "nothing.invalid -> 10.0.0.1 (resolved, but it was to fail)"),
        ]
        result = {"type": "dns", "task_id": 1, "data": [d for d, _ in cases]}
        self.write("tasks.jsonl", json.dumps({"result": json.dumps(result), "at": at(12)}))
        self.road.poll(at(13))
        st = self.road.step("DNS run posted")
        self.assertEqual((st.state, st.detail), (road.DONE, "; ".join(t for _, t in cases)))

    def test_a_probe_that_ends_before_its_report_fails_the_running_steps(self):
        self.write("fleetprobe/vos-fleetProbe.txt",
                   self.PROBE_STAMP % 11.0 + "[main] sdk trans thread start, sleep 3s...")
        self.road.poll(at(12))
        self.road.node_ended(at(13))
        st = self.road.step("node report received")
        self.assertEqual((st.state, st.detail), (road.FAILED, "fleetprobe ended first"))
        self.assertEqual(self.road.step("reply and acknowledgement").state, road.PENDING)


if __name__ == "__main__":
    unittest.main()
