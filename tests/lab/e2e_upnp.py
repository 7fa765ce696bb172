"""seednode and the UPnP gateway stand-in, in the lab's private network.

Run inside tests/lab/netns-run (root in the namespace): the test routes the SSDP multicast
group to loopback, so the stand-in joined to it there sees every search and nothing can leave
the machine.
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_upnp[.Class]

Only the server's configuration push turns UPnP mapping on; without it the node must leave the
gateway alone. With it (Mapping, RefusedPort, FullConeBehindTheMainPort) every service the
node talks to stands in: login, the tracker that pushes the settings, STUN, NAT detection (on
127.0.0.1 and 127.0.0.2, from the lab's hosts file) and the gateway. The NAT service shows the
mapped port a full cone whatever it shows the node's other ports, as a gateway's forward would.
"""

import re
import socket
import subprocess
import time
import unittest

import labwait
from dispatcher_server import DispatcherServer
from e2e_seednode import MAC, LabCase, NodeLab, run_log, stop_cleanly, wait_for
from login_server import LoginServer, server_entry
from nat_server import NatServer
from stun_server import StunServer
from tracker_server import TrackerServer
from upnp_gateway import SEARCH_TARGET, SSDP_GROUP, SSDP_PORT, UpnpGateway, arg

TRACKER_PORT = 14763
STUN_PORT = 3478
PORT_RESTRICT, FULL_CONE = 5, 9
# The node maps one port, internal and external alike, from this range.
MAP_PORTS = range(6000, 32767)
# Heartbeats every second and the shortest check interval the node accepts; the push that
# turns mapping on answers the first heartbeat.
SWITCH_ON = {176: 1, 177: 10000, 104: 1}


def route_group_to_loopback():
    subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
    subprocess.run(["ip", "route", "replace", SSDP_GROUP + "/32", "dev", "lo"], check=True)


class OffByDefault(LabCase):
    def setUp(self):
        super().setUp()
        route_group_to_loopback()
        self.gw = UpnpGateway(ssdp_port=SSDP_PORT).start()

    def tearDown(self):
        self.gw.stop()
        super().tearDown()

    def search_reaches_the_stand_in(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        try:
            s.sendto(("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                      "MAN: \"ssdp:discover\"\r\nMX: 6\r\nST: %s\r\n\r\n"
                      % SEARCH_TARGET).encode(), (SSDP_GROUP, SSDP_PORT))
            answer = s.recv(4096).decode()
        finally:
            s.close()
        self.assertIn("LOCATION: " + self.gw.location(), answer)

    def test_nothing_reaches_the_gateway_while_the_setting_is_off(self):
        # The group really is carried to the stand-in, so a search would be seen.
        self.search_reaches_the_stand_in()
        seen = len(self.gw.requests())
        args = ["--cache_path=" + self.cache, "--log_path=" + self.logs, "--mac=" + MAC,
                "--wanIfName=lo"]
        node = self.start_until_running(args, self.logs)
        # Several of the manager's one-second checks pass (the status line comes every
        # fifth second).
        self.assertTrue(wait_for(lambda: "printRunStatus" in run_log(self.logs), 15),
                        run_log(self.logs))
        rc, out, err, _ = node.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.strip(), "", "sanitizer or other report on stderr")
        log = run_log(self.logs)
        self.assertIn("start upnp thread", log)
        self.assertIn("upnp thread stop successfully", log)
        self.assertEqual(self.gw.requests()[seen:], [])


class UpnpLab(NodeLab):
    """The node among stand-ins of every service it talks to. The NAT service answers every
    step by default (a full cone); main_policy narrows what the node's main port is shown."""

    main_policy = {}

    def setUp(self):
        super().setUp()
        route_group_to_loopback()
        self.servers = []
        self.nat = NatServer()
        for step, what in self.main_policy.items():
            self.nat.set_policy(step, what)
        self.gw = UpnpGateway(ssdp_port=SSDP_PORT)
        self.gw.on_add = self.full_cone_behind
        self.stun = StunServer("127.0.0.1", STUN_PORT)
        self.tracker = TrackerServer("127.0.0.1", (TRACKER_PORT,))
        # The dispatcher shares the tracker's address: its stand-in (not listening)
        # answers the node's hellos, so the dispatcher link's connections close.
        self.tracker.dispatcher = DispatcherServer(addrs=())
        self.login = LoginServer("127.0.0.1")
        self.login.configure(tracker_list=[server_entry("127.0.0.1", [TRACKER_PORT])],
                             stun_list=[server_entry("127.0.0.1", [STUN_PORT])])
        for srv in (self.nat, self.gw, self.stun, self.tracker, self.login):
            srv.start()
            self.servers.append(srv)

    def stop_standins(self):
        for srv in reversed(self.servers):
            srv.stop()

    def full_cone_behind(self, external, internal):
        # Probes from the mapped port pass the gateway's forward: every step is answered.
        for step in (1, 2, 3, 4):
            self.nat.set_policy(step, "answer", source_port=internal)

    def start_node(self):
        self.tracker.push_instead(SWITCH_ON)
        super().start_node()

    def stop_node(self):
        node, self.node = self.node, None
        return stop_cleanly(self, node)[2]

    def wait_gateway(self, kind, count, timeout=20):
        ok = wait_for(lambda: len(self.gw.requests(kind)) >= count, timeout,
                      "%d %s requests at the gateway" % (count, kind))
        self.assertTrue(ok, "%d %s wanted, gateway saw %r" % (
            count, kind, [k for k, _ in self.gw.requests()]))
        return self.gw.requests(kind)

    def kinds(self):
        """The gateway's requests by kind, repeated searches folded into one."""
        out = []
        for kind, _ in self.gw.requests():
            if not (out and kind == "M-SEARCH" and out[-1] == "M-SEARCH"):
                out.append(kind)
        return out

    def mapped_port(self, index=-1):
        """The port of an AddPortMapping, checked: internal = external, in the range, for the
        node's own address, over UDP, for a day."""
        text = self.gw.requests("AddPortMapping")[index][1]
        external, internal = int(arg(text, "NewExternalPort")), int(arg(text, "NewInternalPort"))
        self.assertEqual(external, internal, text)
        self.assertIn(external, MAP_PORTS)
        self.assertEqual((arg(text, "NewInternalClient"), arg(text, "NewProtocol"),
                          arg(text, "NewLeaseDuration"), arg(text, "NewEnabled")),
                         ("127.0.0.1", "UDP", "86400", "1"))
        return external

    def deleted_ports(self):
        deletes = self.gw.requests("DeletePortMapping")
        self.assertEqual({arg(t, "NewProtocol") for _, t in deletes} - {"UDP"}, set())
        return [int(arg(t, "NewExternalPort")) for _, t in deletes]

    def stun_pings_from(self, port):
        return [r for r in self.stun.received(3401) if r.source == ("127.0.0.1", port)]

    def beats(self, after=0.0):
        return [r for r in self.tracker.requests(2403) if r.when > after]

    def wait_beat(self, nat_type, after, port=None, timeout=20):
        """The first heartbeat after `after` (a monotonic time) announcing nat_type (and,
        given port, that port as the node's local and public one)."""
        def fits(b):
            v = b.values
            return v["natType"] == nat_type and port in (None, v["localPort"]) and \
                port in (None, v["natPort"])
        ok = self.tracker.wait_for(lambda s: any(fits(b) for b in self.beats(after)), timeout,
                                   "a heartbeat announcing NAT type %d" % nat_type)
        self.assertTrue(ok, "no heartbeat with NAT type %d (port %s), saw %r" % (
            nat_type, port, [(b.values["natType"], b.values["natPort"])
                             for b in self.beats(after)]))
        return next(b for b in self.beats(after) if fits(b))

    def wait_verified(self, port, after):
        """The node's second detector probed from the mapped port and found a full cone; the
        STUN socket moved there and the heartbeat announces the mapped port's NAT type."""
        self.assertTrue(self.nat.wait_for(
            lambda s: any(p.step == 2 for p in s.probes() if p.sender[1] == port), 20),
            "no NAT probe from the mapped port %d: %r" % (port, self.nat.probes()))
        self.wait_log_match(r"reconnWithLocalPort reopen, oldPort \d+ newPort %d" % port, 10)
        self.assertTrue(self.stun.wait_for(lambda s: self.stun_pings_from(port), 15),
                        "no STUN ping from the mapped port %d" % port)
        return self.wait_beat(FULL_CONE, after)


class Mapping(UpnpLab):
    # The node's main port is shown a port-restricted NAT: step 2 (answer from the second
    # address) and step 4 (from another port) never come back.
    main_policy = {2: "ignore", 4: "ignore"}

    def test_a_pushed_switch_maps_verifies_announces_and_deletes_the_port(self):
        self.start_node()
        self.wait_log_match(r"NatTypeDetect: %d, PORT_RESTRICT" % PORT_RESTRICT, 20)
        self.wait_gateway("GetExternalIPAddress", 1)
        mapped_at = time.monotonic()
        # Discovery, description, then the mapping and the external address.
        self.assertEqual(self.kinds()[:4],
                         ["M-SEARCH", "GET", "AddPortMapping", "GetExternalIPAddress"])
        self.assertIn("ST: " + SEARCH_TARGET, self.gw.requests("M-SEARCH")[0][1])
        self.assertTrue(self.gw.requests("GET")[0][1].startswith("GET /desc.xml HTTP/1.1\r\n"))
        port = self.mapped_port()
        # Until the port is verified the heartbeat announces the main detector's type.
        before = [b.values["natType"] for b in self.beats() if b.when < mapped_at]
        self.assertTrue(before and FULL_CONE not in before, before)
        self.assertEqual(before[-1], PORT_RESTRICT)
        self.wait_verified(port, mapped_at)
        # Once the STUN service has answered the moved socket, the heartbeat also names
        # the mapped port as the node's own, where peers can now reach it.
        self.wait_beat(FULL_CONE, mapped_at, port=port, timeout=10)
        # Two detections, the main one's and the mapped port's, each with its own result.
        self.assertEqual(re.findall(r"NatTypeDetect: (\d+)", self.log()),
                         [str(PORT_RESTRICT), str(FULL_CONE)])
        self.assertEqual(self.deleted_ports(), [])

        # Switching the setting off deletes the mapping and the heartbeat falls back.
        self.tracker.push_instead({176: 0})
        self.assertTrue(wait_for(lambda: self.deleted_ports() == [port], 15),
                        self.deleted_ports())
        self.wait_beat(PORT_RESTRICT, time.monotonic())
        self.assertEqual(len(self.gw.requests("AddPortMapping")), 1)

        # On again: a new mapping, verified the same way; the stop deletes it.
        self.tracker.push_instead({176: 1})
        self.wait_gateway("GetExternalIPAddress", 2)
        remapped_at = time.monotonic()
        again = self.mapped_port()
        # The gateway was found once; the second mapping goes straight to it.
        self.assertEqual(len(self.gw.requests("GET")), 1)
        if again != port:  # one chance in 26767 of the same port: nothing to move then
            self.wait_verified(again, remapped_at)
        self.assertLess(self.stop_node(), labwait.scaled(10))
        self.assertEqual(self.deleted_ports(), [port, again])


class RefusedPort(UpnpLab):
    main_policy = Mapping.main_policy

    def test_a_refused_external_port_is_replaced_and_the_internal_one_kept(self):
        self.gw.add_refusals = 2
        self.start_node()
        self.wait_gateway("GetExternalIPAddress", 1)
        adds = [(int(arg(t, "NewExternalPort")), int(arg(t, "NewInternalPort")))
                for _, t in self.gw.requests("AddPortMapping")]
        self.assertEqual(len(adds), 3, adds)
        internal = adds[0][1]
        self.assertEqual(adds[0][0], internal)
        # The retries ask for other external ports, from the retry range, for the same
        # internal port.
        self.assertEqual({i for _, i in adds}, {internal})
        self.assertTrue(all(e in range(6000, 16000) for e, _ in adds[1:]), adds)
        external = adds[-1][0]
        # The node itself is reached on the internal port: the detector probes from it and
        # the STUN socket moves onto it.
        self.wait_verified(internal, 0.0)
        # The stop deletes the mapping the gateway accepted: its external port.
        self.stop_node()
        self.assertEqual(self.deleted_ports(), [external])


class FullConeBehindTheMainPort(UpnpLab):
    def test_a_mapping_is_not_used_when_the_main_port_is_already_full_cone(self):
        self.start_node()
        self.wait_log_match(r"NatTypeDetect: %d, FULL_CONE" % FULL_CONE, 20)
        self.wait_gateway("GetExternalIPAddress", 1)
        port = self.mapped_port()
        self.assertTrue(self.nat.wait_for(
            lambda s: any(p.step == 2 for p in s.probes() if p.sender[1] == port), 20))
        self.wait_log_match("checkNeedUpdateNatInfo nattype is full cone, no need upnp", 10)
        # No rebinding: two more STUN pings, all from the node's first port.
        pings = len(self.stun.received(3401))
        self.stun.wait_received(pings + 2, 3401, timeout=15)
        self.assertEqual(self.stun_pings_from(port), [])
        self.assertNotIn("reconnWithLocalPort reopen", self.log())
        self.assertEqual({b.values["natType"] for b in self.beats()}, {FULL_CONE})
        # The failed mapping stays on the gateway until the stop deletes it.
        self.assertEqual(self.deleted_ports(), [])
        self.stop_node()
        self.assertEqual(self.deleted_ports(), [port])


if __name__ == "__main__":
    unittest.main()
