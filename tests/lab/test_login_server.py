"""The stand-in login service: frame cutting, answers, recording and its misbehaviours.

Runs on free ports of loopback (the fixed login ports are for the namespaced end-to-end runs).
"""

import socket
import struct
import time
import unittest

import wire
from login_server import LoginServer, server_entry

wire.load_families()

SESSION = {"sdkVersion": 5050011, "appId": 7, "peerId": 42, "accessToken": b"tok"}


def login_req():
    return wire.encode(1401, {"sdkVersion": 5050011, "appId": 7, "peerId": 42, "devType": 10,
                              "token1": "null", "token2": "null", "flag0": True})


_leftover = {}


def read_frame(sock, timeout=5.0):
    """One frame cut by its length field (bytes after it are kept for the next call); what
    was read when the peer closed first."""
    sock.settimeout(timeout)
    buf = _leftover.pop(sock, b"")
    while len(buf) < 5 or len(buf) < struct.unpack(">I", buf[1:5])[0]:
        chunk = sock.recv(65536)
        if not chunk:
            return buf
        buf += chunk
    total = struct.unpack(">I", buf[1:5])[0]
    _leftover[sock] = buf[total:]
    return buf[:total]


class LoginServerCase(unittest.TestCase):
    def setUp(self):
        self.srv = LoginServer("127.0.0.1", ports=[0] * 6).start()
        self.addCleanup(self.srv.stop)

    def connect(self, index=0):
        s = socket.create_connection(("127.0.0.1", self.srv.ports[index]), timeout=5)
        self.addCleanup(s.close)
        return s


class Answers(LoginServerCase):
    def test_listens_on_six_ports_and_answers_each_request_kind(self):
        self.assertEqual(len(self.srv.listening_ports()), 6)
        self.srv.configure(token="T-123", isp=5, province=9,
                           tracker_list=[server_entry("10.0.0.1", [80, 81])],
                           stun_list=[server_entry("10.0.0.2", [3478]),
                                      server_entry("10.0.0.3", [3479])])
        s = self.connect(3)
        cases = [
            (login_req(), 1402, {"retCode": 0, "token": b"T-123", "isp": 5, "province": 9}),
            (wire.encode(1403, {"session": SESSION, "devType": 10, "flag0": True}), 1404,
             {"trackerList": [{"ip": wire.ipv4("10.0.0.1"), "ports": [80, 81]}]}),
            (wire.encode(1405, {"session": SESSION, "devType": 10}), 1406,
             {"stunList": [{"ip": wire.ipv4("10.0.0.2"), "ports": [3478]},
                           {"ip": wire.ipv4("10.0.0.3"), "ports": [3479]}]}),
        ]
        for req, want_cmd, want in cases:
            with self.subTest(want_cmd):
                s.sendall(req)
                dec = wire.decode(read_frame(s))
                self.assertEqual((dec.result, dec.command), (0, want_cmd))
                for k, v in want.items():
                    self.assertEqual(dec.values[k], v)
        reqs = self.srv.requests()
        self.assertEqual([r.command for r in reqs], [1401, 1403, 1405])
        self.assertEqual({r.port for r in reqs}, {self.srv.ports[3]})
        self.assertEqual(reqs[1].values["session"]["accessToken"], b"tok")

    def test_cuts_frames_split_and_coalesced_in_the_stream(self):
        s = self.connect()
        two = bytes(login_req()) * 2
        s.sendall(two[:7])
        time.sleep(0.1)
        s.sendall(two[7:60])
        time.sleep(0.1)
        s.sendall(two[60:])
        self.assertEqual(wire.decode(read_frame(s)).command, 1402)
        self.assertEqual(wire.decode(read_frame(s)).command, 1402)
        self.assertEqual(len(self.srv.requests(1401)), 2)

    def test_configured_refusal_code_is_answered(self):
        self.srv.configure(login_code=-1006, tracker_code=-10001, stun_code=-5)
        s = self.connect()
        s.sendall(login_req())
        self.assertEqual(wire.decode(read_frame(s)).values["retCode"], -1006)
        s.sendall(wire.encode(1403, {"session": SESSION}))
        self.assertEqual(wire.decode(read_frame(s)).values["retCode"], -10001)
        s.sendall(wire.encode(1405, {"session": SESSION}))
        self.assertEqual(wire.decode(read_frame(s)).values["retCode"], -5)

    def test_drops_a_connection_that_does_not_speak_frames(self):
        for junk in (b"GET / HTTP/1.0\r\n\r\n", b"\x02\x00\x00\x00\x03xx"):
            with self.subTest(junk):
                s = self.connect()
                s.sendall(junk)
                self.assertEqual(read_frame(s), b"")


class Misbehaviour(LoginServerCase):
    def test_each_queued_fault_hits_one_request_then_answers_resume(self):
        cases = [
            ("close", lambda data: self.assertEqual(data, b"")),
            ("garbage", lambda data: self.assertNotEqual(data[:1], b"\x02")),
            ("wrong_command", lambda data: self.assertEqual(wire.command_of(data), 1401)),
        ]
        for fault, check in cases:
            with self.subTest(fault):
                self.srv.queue_fault(fault, command=1401)
                s = self.connect()
                s.sendall(login_req())
                s.settimeout(5)
                check(s.recv(65536))
                s2 = self.connect()
                s2.sendall(login_req())
                self.assertEqual(wire.decode(read_frame(s2)).command, 1402)

    def test_silence_records_but_never_answers(self):
        self.srv.configure(silent=True)
        s = self.connect()
        s.sendall(login_req())
        self.srv.wait_requests(1)
        s.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            s.recv(10)
        self.assertEqual(len(self.srv.requests()), 1)
        self.srv.configure(silent=False)
        s.sendall(login_req())
        s.settimeout(5)
        self.assertEqual(wire.decode(read_frame(s)).command, 1402)

    def test_refused_ports_refuse_until_reopened(self):
        refused = self.srv.ports[:2]
        self.srv.refuse(refused)
        for p in refused:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", p), timeout=5).close()
        self.connect(2).close()
        self.srv.accept_on(refused)
        self.connect(0).close()
        self.assertEqual(len(self.srv.listening_ports()), 6)


if __name__ == "__main__":
    unittest.main()
