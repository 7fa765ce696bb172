"""seednode and the UPnP gateway stand-in, in the lab's private network.

Run inside tests/lab/netns-run (root in the namespace): the test routes the SSDP multicast
group to loopback, so the stand-in joined to it there sees every search and nothing can leave
the machine.
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_upnp[.Class]

Only the server's configuration push turns UPnP mapping on; without it the node must leave the
gateway alone.
"""

import os
import socket
import subprocess
import unittest

from e2e_seednode import MAC, LabCase, run_log, wait_for
from upnp_gateway import SEARCH_TARGET, SSDP_GROUP, SSDP_PORT, UpnpGateway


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


if __name__ == "__main__":
    unittest.main()
