"""seednode's reports of a served minute, in the lab's private network: the statistics
report the tracker stand-in receives, the line of the daily charge log, and the transfer
lines the log collector stand-in receives every 15 s.

Run inside tests/lab/netns-run with the lab's hosts file:
    ZEL_SEEDNODE=build/.../seednode ZEL_CACHE_PUT=build/.../cache_put \\
        python3 -m unittest -v e2e_reports[.Class]
A peer stand-in is served a few ranges early in the first minute; at the 60th second the node
reports to the tracker and writes the minute's bytes to the charge log. The node counts as
sent every byte it wrote on any link, whole frames included: the peer's datagrams, as the
peer received them, and what went to the stand-in services, read off the loopback by a
packet socket (which needs the root the lab runs as). The group takes some 65 to 75 s.
"""

import glob
import os
import signal
import socket
import struct
import threading
import time
import unittest

import labwait
from e2e_assess import NODE_ID, PACKET, RES_ID, TRACKER_PORT, PeerLab
from e2e_seednode import MAC, stop_cleanly, wait_for
from e2e_tracker import expected_seq
from log_collector import LogCollector
from login_server import LOGIN_PORTS
from nat_server import NAT_PORTS
from standin.servers import Background

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
RANGES = 6
RANGE_PACKETS = 40


class LoopbackTally(Background):
    """Counts the payload bytes of the TCP and UDP packets on the loopback that go to
    watched ports or come from them (or from further sources), each packet once (as it
    leaves), with the time it was seen."""

    def __init__(self, ports):
        self.ports = set(ports)
        self.sources = set(ports)  # the ports whose own packets are counted
        self._seen = []  # (monotonic time, to a watched port, port, payload bytes)
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
        self._sock.bind(("lo", 0))
        self._sock.settimeout(0.2)
        super().__init__()

    def stop(self):
        super().stop(2)
        self._sock.close()

    def watch_source(self, port):
        """Counts what leaves port too, but not what goes to it."""
        with self._lock:
            self.sources.add(port)

    def by_port(self, before, to=True):
        """{watched port: payload bytes} sent to (or from) it before monotonic time
        `before`."""
        out = {}
        with self._lock:
            for t, inbound, port, n in self._seen:
                if t < before and inbound == to:
                    out[port] = out.get(port, 0) + n
        return out

    def _run(self):
        while not self._stop.is_set():
            try:
                data, addr = self._sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if addr[2] != PACKET_OUTGOING:
                continue
            packet = self._payload(data[14:])  # behind the loopback's empty link header
            if packet is None:
                continue
            sport, dport, size = packet
            with self._lock:
                if dport in self.ports:
                    self._seen.append((time.monotonic(), True, dport, size))
                elif sport in self.sources:
                    self._seen.append((time.monotonic(), False, sport, size))

    @staticmethod
    def _payload(ip):
        """(source port, destination port, payload bytes) of an IPv4 TCP or UDP packet;
        None for anything else."""
        if len(ip) < 20 or ip[0] >> 4 != 4:
            return None
        head = (ip[0] & 0x0F) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        proto = ip[9]
        if proto == socket.IPPROTO_UDP and len(ip) >= head + 8:
            sport, dport, length = struct.unpack(">HHH", ip[head:head + 6])
            return sport, dport, length - 8
        if proto == socket.IPPROTO_TCP and len(ip) >= head + 20:
            sport, dport = struct.unpack(">HH", ip[head:head + 4])
            return sport, dport, total - head - (ip[head + 12] >> 4) * 4
        return None


class MinuteReports(PeerLab):
    def setUp(self):
        super().setUp()
        self.collector = LogCollector("127.0.0.1").start()
        self.tally = None

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            self.collector.stop()
            if self.tally is not None:
                self.tally.stop()

    def charge_lines(self):
        lines = []
        for path in sorted(glob.glob(os.path.join(self.tmp, "**", "*charging_*"),
                                     recursive=True)):
            with open(path, errors="replace") as f:
                lines += [l.rstrip("\n") for l in f if l.strip()]
        return lines

    def log_moment(self, pattern):
        """The monotonic time of the first run-log line matching pattern, from its
        wall-clock stamp (the node's clock is the machine's; the milliseconds are not
        padded: ".7" is 7 ms)."""
        self.wait_log_match(pattern, 5)
        return labwait.to_monotonic(labwait.log_times(self.log(), pattern)[0][0])

    def serve(self, peer, node):
        """RANGES ranges one after the other, each waited for to its last packet; the
        data packets received."""
        for i in range(RANGES):
            start = i * RANGE_PACKETS * 1024 + 100
            end = start + RANGE_PACKETS * 1024 - 1
            peer.send(node, 4409, {"srcPeerId": peer.peer_id, "m_requestId": 10 + i,
                                   "m_taskId": 2, "m_resId": RES_ID,
                                   "m_ranges": {start: end}, "m_valueList": [],
                                   "m_filename": "minute.mp4"})
            self.assertTrue(peer.wait_for(
                lambda p: len([r for r in p.received(4407)
                               if r[4]["requestId"] == 10 + i]) >= RANGE_PACKETS, 10),
                "range %d was not served whole" % i)
        return [r[4] for r in peer.received(4407)]

    def start_and_serve(self, peer):
        """Starts the node; peer punches it and is served every range. When the node was
        started (monotonic), and the data packets."""
        self.start_node()
        started = time.monotonic()
        node = self.node_addr()
        self.punch_as_wan_peer(peer, node)
        packets = self.serve(peer, node)
        self.assertEqual(len(packets), RANGES * RANGE_PACKETS)
        return started, packets

    def test_a_served_minute_reaches_the_tracker_and_the_charge_log(self):
        self.put_file()
        services = ([TRACKER_PORT, self.stun.port, self.collector.port] + list(LOGIN_PORTS)
                    + list(NAT_PORTS))
        self.tally = LoopbackTally(services).start()
        peer = self.peer(0x0C0C0C0C0C03)
        # The peer's own datagrams to the node; what it receives it counts itself.
        self.tally.watch_source(peer.port)
        started, packets = self.start_and_serve(peer)
        self.assertLess(time.monotonic() - started, 45, "serving took too long for the minute")

        # The statistics report at the 60th second, answered by the stand-in.
        reports = self.tracker.wait_requests(1, command=2413, timeout=80)
        self.assertEqual(len(reports), 1)
        report = reports[0]
        self.assertEqual((report.result, report.seq), (0, expected_seq(NODE_ID)), report)
        v = report.values
        self.assertEqual((v["peerId"], v["bizId"], v["natType"]), (NODE_ID, b"VOD_QOR", 9))
        stats = v["stats"]
        data = sum(len(p["data"]) for p in packets)
        expected = {
            300: 1,  # one route
            21: 1, 22: 0, 23: 0, 27: 1,  # one peer punched, nothing failed or refused
            24: 0,  # the node's public address did not change
            30: RANGES, 31: RANGES, 32: 0,  # range requests, accepted, refused
            50: data,  # data bytes in the packets
            51: len(packets), 52: len(packets), 53: 0, 54: 0,  # packets, none resent
            101: 1,  # one punched peer at the samples: fewer than 10
        }
        self.assertEqual({k: stats.get(k) for k in expected}, expected, stats)
        self.assertNotIn(100, stats)
        # The map is the one the run log shows.
        m = self.wait_log_match(r"\[stat\] trackerReport (\S+)", 5)
        logged = dict(tuple(int(x) for x in item.split(":"))
                      for item in m.group(1).strip(",").split(","))
        self.assertEqual(logged, stats)

        # The charge log's line for the minute: the bytes the node wrote on every link.
        self.assertTrue(wait_for(self.charge_lines, 5, "charge log line"), "no charge log line")
        lines = self.charge_lines()
        self.assertEqual(len(lines), 1, lines)
        line = lines[0].split("\t")
        self.assertEqual(len(line), 8, line)
        self.assertRegex(line[0], r"^\d\d:\d\d$")
        self.assertEqual(line[1:5] + line[7:], [str(v["appId"]), "0", MAC, "0", "0"])
        sent = int(line[5])
        # Everything the node sent before the minute's reports began (the charge line is
        # written among them; the tracker report, a heartbeat and a post follow at once).
        cut = self.log_moment(r"\[stat\] statReportData Sysinfo ")
        datagrams, to_peer = peer.received_bytes(before=cut)
        to_services = self.tally.by_port(cut, to=True)
        one_packet = max(len(p["data"]) for p in packets) + 100  # with its frame head
        self.assertLessEqual(
            abs(sent - (to_peer + sum(to_services.values()))), one_packet,
            "charged %d sent, the peer received %d in %d datagrams, the services %r"
            % (sent, to_peer, datagrams, to_services))
        # And what came to the node: from the services and from the peer.
        received = int(line[6])
        came = self.tally.by_port(cut, to=False)
        self.assertLessEqual(abs(received - sum(came.values())), one_packet,
                             "charged %d received, came %r" % (received, came))
        # The peer's share is nearly all of it.
        self.assertGreater(to_peer, data)
        self.assertGreater(to_peer, 20 * sum(to_services.values()))


class StopBilling(MinuteReports):
    # Only the stop's own test here; the served minute runs in MinuteReports.
    test_a_served_minute_reaches_the_tracker_and_the_charge_log = None

    def test_a_stop_in_the_first_minute_bills_what_was_served(self):
        self.put_file()
        peer = self.peer(0x0C0C0C0C0C04)
        started, packets = self.start_and_serve(peer)
        # Some 15 s in: well before the first minute's report.
        wait_for(lambda: time.monotonic() - started >= 15, 20)
        self.assertLess(time.monotonic() - started, 50, "serving took too long for the minute")
        self.assertEqual(self.charge_lines(), [])
        stop_cleanly(self, self.node, signal.SIGINT)
        lines = self.charge_lines()
        self.assertEqual(len(lines), 1, lines)
        line = lines[0].split("\t")
        self.assertEqual(len(line), 8, line)
        self.assertEqual(line[3], MAC)
        _, to_peer = peer.received_bytes()
        data = sum(len(p["data"]) for p in packets)
        self.assertGreater(to_peer, data)
        # Everything the peer received, plus what went to the services.
        self.assertGreaterEqual(int(line[5]), to_peer)
        self.assertGreater(int(line[6]), 0)


class TransferLog(PeerLab):
    """The 15-second transfer-log post at the collector stand-in: one line per ended
    substream, the node's peer id and app id, then the substream's 14 fields."""

    # The collector's key for the transfer-log post.
    ACCESS_ID = "e2c87b14-3d9a-4f60-b7c5-58e0a1d92f3b"

    def setUp(self):
        super().setUp()
        self.collector = LogCollector("127.0.0.1").start()

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            self.collector.stop()

    def posts(self, requests=None):
        return [r for r in (self.collector.requests if requests is None else requests)
                if r.headers.get("access_id") == self.ACCESS_ID]

    def test_a_peers_file_name_stays_one_field_of_one_line(self):
        # The peer names its file with a comma and a line end that would, unescaped,
        # add fields and forge a whole line of another peer.
        name = "clip,1.mp4\n0,0,%s,forged.mp4,999,0,0,0,1,0,0,0,0,%d,0,0" % (RES_ID, 0xBAD)
        escaped = name.replace("%", "%25").replace(",", "%2C").replace("\n", "%0A")
        self.put_file()
        peer = self.peer(0x0C0C0C0C0C05)
        self.start_node()
        node = self.node_addr()
        self.punch_as_wan_peer(peer, node)
        peer.send(node, 4409, {"srcPeerId": peer.peer_id, "m_requestId": 1, "m_taskId": 2,
                               "m_resId": RES_ID, "m_ranges": {0: 4 * PACKET - 1},
                               "m_valueList": [], "m_filename": name})
        self.assertTrue(peer.wait_for(lambda p: len(p.received(4407)) >= 4, 10),
                        "the range was not served")
        # The substream ends 500 ms after its last packet; its line goes with the next
        # post, at most 15 s later.
        self.assertTrue(self.collector.wait_for(self.posts, 30),
                        "no transfer-log post; run log:\n" + self.log()[-4000:])
        body = self.posts()[0].body.decode("latin-1")
        self.assertTrue(body.endswith("\n"), body)
        lines = body[:-1].split("\n")
        self.assertEqual(len(lines), 1, lines)
        fields = lines[0].split(",")
        self.assertEqual(len(fields), 2 + 14, fields)
        self.assertEqual(fields[0], str(NODE_ID))
        self.assertEqual(fields[2:4], [RES_ID, escaped])
        self.assertEqual(fields[4:7], [str(4 * PACKET), "0", str(4 * PACKET - 1)])
        self.assertEqual(fields[8], "1")  # an upload line
        self.assertEqual(fields[13], str(peer.peer_id))


if __name__ == "__main__":
    unittest.main()
