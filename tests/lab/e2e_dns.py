"""seednode finding its servers the way a router does: through the name server its
resolv.conf names, not the hosts file, with no name-service library to load.

Run inside tests/lab/netns-run --resolv FILE with a hosts file that names nothing but
localhost and a resolv.conf naming the DNS stand-in's address (127.0.0.53):
    ZEL_SEEDNODE=... ZEL_LOGIN_DOMAIN=... ZEL_NAT_SERVER_DOMAIN=... \\
        python3 -m unittest -v e2e_dns
ZEL_SEEDNODE may be a cross-built static seednode under qemu-user: the test hides every
cross library of the machine, every shared name-service module (libnss_*) and the
name-service switch file inside the namespace first, so only what the program carries can
resolve. The mounts go with the namespace.
"""

import glob
import os
import subprocess
import unittest

from dns_server import DnsServer
from dispatcher_server import DispatcherServer
from e2e_seednode import NodeLab
from login_server import LoginServer, server_entry
from nat_server import NatServer
from tracker_server import TrackerServer

LOGIN = os.environ.get("ZEL_LOGIN_DOMAIN", "")
NAT = os.environ.get("ZEL_NAT_SERVER_DOMAIN", "")
# Where a guest program under qemu-user, or a dynamic one here, could find libraries.
CROSS_DIRS = ["/usr/mips-linux-gnu", "/usr/mipsel-linux-gnu", "/usr/gnemul", "/etc/qemu-binfmt",
              "/lib/mips-linux-gnu", "/usr/lib/mips-linux-gnu",
              "/lib/mipsel-linux-gnu", "/usr/lib/mipsel-linux-gnu"]
NSS_GLOBS = ["/lib/*/libnss_*", "/usr/lib/*/libnss_*", "/lib/libnss_*", "/usr/lib/libnss_*",
             "/lib64/libnss_*", "/usr/lib64/libnss_*"]


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


def hide_libraries():
    """Empties the cross library folders and blanks every name-service module and the
    switch file (a router has none: the C library's defaults hold). Returns what it hid."""
    hidden = []
    for d in CROSS_DIRS:
        if os.path.isdir(d) and not os.path.islink(d):
            mount("-t", "tmpfs", "-o", "mode=0755", "hidden", d)
            hidden.append(d)
    for pattern in NSS_GLOBS:
        for path in sorted(set(glob.glob(pattern))):
            real = os.path.realpath(path)
            if os.path.isfile(real) and real not in hidden:
                mount("--bind", "/dev/null", real)
                hidden.append(real)
    if os.path.exists("/etc/nsswitch.conf"):
        mount("--bind", "/dev/null", "/etc/nsswitch.conf")
        hidden.append("/etc/nsswitch.conf")
    return hidden


class NamesFromDns(NodeLab):
    prefix = "seednode_dns_"

    @classmethod
    def setUpClass(cls):
        cls.hidden = hide_libraries()
        print("hidden in the namespace: " + ", ".join(cls.hidden), flush=True)

    def setUp(self):
        super().setUp()
        self.assertTrue(LOGIN and NAT, "set ZEL_LOGIN_DOMAIN and ZEL_NAT_SERVER_DOMAIN")
        os.environ.pop("QEMU_LD_PREFIX", None)
        self.dns = DnsServer("127.0.0.53", 53, {LOGIN: ["127.0.0.1"],
                                                NAT: ["127.0.0.1", "127.0.0.2"]}).start()
        self.login = LoginServer("127.0.0.1")
        self.login.configure(tracker_list=[server_entry("127.0.0.1", [14763])])
        self.login.start()
        self.tracker = TrackerServer("127.0.0.1", (14763,)).start()
        self.disp = DispatcherServer(addrs=()).start()
        self.tracker.dispatcher = self.disp
        self.nat = NatServer().start()

    def stop_standins(self):
        for s in (self.nat, self.disp, self.tracker, self.login, self.dns):
            s.stop()

    def test_login_and_nat_names_come_from_the_name_server(self):
        with open("/etc/hosts") as f:
            hosts = f.read()
        self.assertNotIn(LOGIN, hosts)
        self.assertNotIn(NAT, hosts)
        with open("/etc/resolv.conf") as f:
            self.assertIn("nameserver 127.0.0.53", f.read())
        self.start_node()
        self.wait_log("[login] login success", 60)
        self.wait_log("NatTypeDetect: 9, FULL_CONE", 60)
        log = self.log()
        self.assertIn("dns resolve, domain: %s, ip: [127.0.0.1]" % LOGIN, log)
        self.assertIn("dns resolve, domain: %s, ip: [127.0.0.2]" % NAT, log)
        asked = self.dns.asked()
        self.assertIn((LOGIN, 1), asked)
        self.assertIn((NAT, 1), asked)
        # The NAT service was reached on both addresses the name server gave.
        self.assertTrue(self.nat.probes(), "no NAT probe")


if __name__ == "__main__":
    unittest.main()
