"""seednode's dispatcher client against the stand-in dispatcher, in the lab's private network.

The login stand-in (127.0.0.1) lists the dispatcher's three loopback addresses as its tracker
servers; the node sends its hello every fifth second on a short-lived connection. Run inside
tests/lab/netns-run with the lab's hosts file:
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_dispatch[.Class]
"""

import hashlib
import os
import struct
import unittest

import labwait
import wire
from dispatcher_server import DispatcherServer
from e2e_seednode import NodeLab
from login_server import LoginServer
from tracker_server import TrackerServer

TOKEN = "Dq9-secret-dispatch-token-not-for-logs"
PEER_ID = 0x554433221100  # from MAC, its first byte least significant
PERIOD = 5  # seconds between hellos with the default settings
A, B, C = "127.0.0.1", "127.0.0.2", "127.0.0.3"


def node_seq():
    return struct.unpack("<I", hashlib.md5(struct.pack("<Q", PEER_ID)).digest()[:4])[0]


class DispatchLab(NodeLab):
    prefix = "seednode_dispatch_"
    token = TOKEN
    modes = {}

    def setUp(self):
        super().setUp()
        self.disp = DispatcherServer((A, B, C))
        # The tracker shares the dispatcher's addresses; its stand-in (not listening)
        # answers the node's tracker frames, so the tracker link's connections close.
        self.disp.tracker = TrackerServer("127.0.0.1", ())
        for host, mode in self.modes.items():
            self.disp.set_mode(host, mode)
        self.disp.start()
        self.login = LoginServer(A)
        self.login.configure(token=TOKEN, isp=7, province=31, tracker_list=self.disp.entries())
        self.login.start()

    def stop_standins(self):
        self.login.stop()
        self.disp.stop()

    def wait(self, predicate, timeout, what):
        self.assertTrue(self.disp.wait_for(predicate, timeout, what),
                        "%s; frames %r\n%s" % (what, self.disp.frames(), self.log()[-3000:]))

    def hellos(self, host=None):
        return self.disp.frames(9409, host)


class Hello(DispatchLab):
    def test_a_hello_every_period_each_on_a_connection_closed_after_its_answer(self):
        self.start_node()
        self.wait(lambda d: len(d.frames(9409)) >= 2 and d.open_connections() == 0,
                  3 * PERIOD + 5, "two answered hellos")
        first, second = self.hellos()[:2]
        self.assertEqual((first.host, second.host), (A, A))
        self.assertNotEqual(first.conn_no, second.conn_no)
        # A period apart on the node's clock (its send lines' stamps): late on a loaded
        # machine, never early.
        # The run log is written every 50 ms: the second send's line may trail its frame.
        labwait.wait_for(
            lambda: len(labwait.log_times(self.log(), "send HelloDispatcherReq")) >= 2, 5,
            "the second hello's send line in the run log")
        sends = [t for t, _ in labwait.log_times(self.log(), "send HelloDispatcherReq")]
        self.assertGreaterEqual(len(sends), 2, self.log()[-3000:])
        self.assertTrue(PERIOD - 1.5 < sends[1] - sends[0] < PERIOD + max(1.5, labwait.LATE),
                        sends)
        seq = node_seq()
        for f in (first, second):
            v = f.values
            self.assertEqual(f.result, 0)
            self.assertEqual(v["session"]["peerId"], PEER_ID)
            self.assertEqual(v["session"]["accessToken"], TOKEN.encode())
            self.assertEqual(v["token"], TOKEN.encode())
            self.assertEqual((v["wanIp"], v["devType"], v["isp"], v["province"]),
                             (b"0.0.0.0", 10, 7, 31))
        self.wait_log("recv DistributionPingRsp, retCode: 0, msg: ok", 5)
        self.assertIn("send HelloDispatcherReq, seq %u peerid %u wanIp 0.0.0.0 token len %d"
                      % (seq, PEER_ID, len(TOKEN)), self.log())
        self.assertEqual(self.disp.accepted(B) + self.disp.accepted(C), 0)
        # One sequence, the same in every message.
        self.assertEqual({f.seq for f in self.disp.frames()}, {seq})


class HelloRefused(DispatchLab):
    modes = {A: "hello_refused"}

    def test_a_refused_hello_reconnects_to_the_same_address(self):
        self.start_node()
        self.wait(lambda d: d.accepted(A) >= 2 and len(d.frames(9409, A)) >= 2,
                  3 * PERIOD + 5, "a reconnect to the same address")
        self.wait_log("receive unkown package reopen channel", 5)
        self.assertEqual(self.disp.accepted(B) + self.disp.accepted(C), 0)


class UnknownCommand(DispatchLab):
    modes = {A: "unknown_command"}

    def test_an_unknown_command_reconnects_to_the_same_address(self):
        self.start_node()
        # Hellos, not connections: the tracker link connects to the same address.
        self.wait(lambda d: len(d.frames(9409, A)) >= 2, 2 * PERIOD + 5, "a reconnect")
        self.wait_log("err cmd type, cmdType: 9499", 10)
        self.assertEqual(self.disp.accepted(B) + self.disp.accepted(C), 0)


class PushedOrder(DispatchLab):
    def test_an_inventory_order_of_an_empty_cache_is_answered_with_one_empty_report(self):
        # The tracker's connection goes to the same addresses and may be the node's
        # first: the order waits for the dispatcher's own connection.
        self.start_node()
        self.wait(lambda d: d.frames(9409, A), 3 * PERIOD, "a first hello")
        self.disp.push_order(wire.encode(9425, {}))
        self.wait(lambda d: d.frames(9426, A), 3 * PERIOD, "an inventory report")
        self.wait_log("send count: 1, total file num: 0", 5)
        reports = self.disp.frames(9426)
        self.assertEqual(len(reports), 1)
        self.assertEqual(reports[0].values["files"], [])
        self.assertEqual(self.disp.accepted(B) + self.disp.accepted(C), 0)


class InventoryOnItsConnection(DispatchLab):
    FILES = 151  # two batches: 150 and 1

    def test_the_inventory_and_the_hello_answer_stay_on_the_orders_connection(self):
        # A cache of 151 files in one of its hexadecimal directories.
        sub = os.path.join(self.cache, "ab")
        os.makedirs(sub)
        for i in range(self.FILES):
            with open(os.path.join(sub, "%040x" % (0xab << 152 | i)), "wb") as f:
                f.write(b"x" * (i + 1))
        # Each hello's answer names its connection, so the run log tells which were read.
        self.disp.hello_msg = lambda conn_no: "ok on %d" % conn_no
        self.start_node()
        self.wait(lambda d: d.frames(9409, A), 3 * PERIOD, "a first hello")
        # Written on the next hello's connection, ahead of that hello's answer.
        self.disp.push_order(wire.encode(9425, {}))
        self.wait(lambda d: d.orders_written(), 3 * PERIOD, "the order written")
        conn = self.disp.orders_written()[0][0]
        self.wait(lambda d: len(d.frames(9426)) >= 2 and d.connection_end(conn), 3 * PERIOD,
                  "the inventory and the close of the order's connection")
        reports = self.disp.frames(9426)
        self.assertEqual([r.conn_no for r in reports], [conn, conn])
        self.assertEqual([len(r.values["files"]) for r in reports], [150, 1])
        # The node closed it, after every batch: the last one owes no answer.
        ended, how = self.disp.connection_end(conn)
        self.assertIn(how, ("closed", "reset"))
        self.assertGreater(ended, reports[-1].when)
        # The hello answer written behind the order was read and handled.
        self.wait_log("recv DistributionPingRsp, retCode: 0, msg: ok on %d" % conn, 5)
        self.wait_log("send count: 2, total file num: %d" % self.FILES, 5)
        sizes = sorted(f["fileSize"] for r in reports for f in r.values["files"])
        self.assertEqual(sizes, list(range(1, self.FILES + 1)))


class RefusedAddress(DispatchLab):
    modes = {A: "refused"}

    def test_a_refused_address_is_left_for_the_next_one(self):
        self.start_node()
        self.wait(lambda d: len(d.frames(9409, B)) >= 1, 3 * PERIOD + 5, "a hello to B")
        self.assertEqual(self.disp.accepted(A), 0)
        self.assertEqual(self.disp.accepted(C), 0)
        self.wait_log("tcp link close", 5)


class AllUsed(DispatchLab):
    modes = {A: "refused", B: "refused", C: "refused"}

    def test_with_every_address_used_the_login_service_is_asked_for_a_list(self):
        self.start_node()
        self.login.wait_requests(1, 1403, timeout=4 * PERIOD)
        self.assertGreaterEqual(len(self.login.requests(1403)), 1, self.log()[-3000:])
        # The answer brings the list again; with one address serving, hellos reach it.
        self.disp.set_mode(C, "answer")
        self.wait(lambda d: len(d.frames(9409, C)) >= 1, 6 * PERIOD, "a hello to C")


class Silence(DispatchLab):
    modes = {A: "silent"}

    def test_a_silent_dispatcher_is_left_after_the_silence_limit(self):
        self.start_node()
        # First check records the time (5 s); four hello periods later the node moves on.
        self.wait(lambda d: len(d.frames(9409, B)) >= 1, 8 * PERIOD, "a hello to B")
        self.wait_log("onTimeout reopen, lastStamp", 5)
        silent = self.hellos(A)
        self.assertGreaterEqual(len(silent), 3)
        self.assertEqual(len({f.conn_no for f in silent}), 1, "one connection kept open")
        self.assertEqual(self.disp.accepted(C), 0)


if __name__ == "__main__":
    unittest.main()
