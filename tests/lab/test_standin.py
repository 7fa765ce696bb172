"""The stand-in servers' bases: frame cutting over TCP and UDP, and the platform API modes."""

import json
import os
import socket
import tempfile
import unittest
import urllib.error
import urllib.request

import wire
from standin import platform_api
from standin.servers import FrameCutter, FrameTcpServer, FrameUdpServer


class Echo:
    name = "echo"

    def handle_frame(self, peer, frame):
        return wire.frame(wire.command_of(frame) + 1, frame[15:-1])


class EchoTcp(Echo, FrameTcpServer):
    pass


class EchoUdp(Echo, FrameUdpServer):
    pass


class FrameCutting(unittest.TestCase):
    def test_frames_cut_at_their_length_whatever_the_pieces(self):
        a, b = wire.frame(1401, b"abc"), wire.frame(1402, b"")
        stream = a + b
        for size in (1, 2, 7, len(stream)):
            cutter = FrameCutter()
            got = []
            for i in range(0, len(stream), size):
                got += cutter.feed(stream[i:i + size])
            self.assertEqual(got, [a, b], size)
            self.assertEqual(bytes(cutter.buf), b"")

    def test_bad_frames_are_refused(self):
        good = wire.frame(1, b"x")
        cases = [b"\x01" + good[1:],                      # no start mark
                 b"\x02\x00\x00\x00\x05" + b"\x00" * 20,  # length below the minimum
                 b"\x02\xff\xff\xff\xff",                 # length beyond the limit
                 good[:-1] + b"\x04"]                     # no end mark
        for data in cases:
            with self.assertRaises(ValueError, msg=data[:8]):
                FrameCutter().feed(data)


class Servers(unittest.TestCase):
    def test_tcp_server_answers_each_frame_and_drops_a_broken_stream(self):
        srv = EchoTcp(ports=(0, 0)).start()
        try:
            self.assertEqual(len(set(srv.ports)), 2)
            for port in srv.ports:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    req = wire.frame(1401, b"hello")
                    c.sendall(req[:3])
                    c.sendall(req[3:] + wire.frame(1403))
                    want = wire.frame(1402, b"hello") + wire.frame(1404)
                    got = b""
                    while len(got) < len(want):
                        got += c.recv(100)
                    self.assertEqual(got, want)
            with socket.create_connection(("127.0.0.1", srv.ports[0]), timeout=5) as c:
                c.sendall(b"\x05garbage-garbage-garbage")
                self.assertEqual(c.recv(100), b"")  # closed by the server
        finally:
            srv.stop()

    def test_udp_server_answers_good_datagrams_only(self):
        srv = EchoUdp().start()
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
                c.settimeout(5)
                c.sendto(b"\x02short", ("127.0.0.1", srv.ports[0]))
                c.sendto(wire.frame(8401, b"p"), ("127.0.0.1", srv.ports[0]))
                data, _ = c.recvfrom(1000)
                self.assertEqual(data, wire.frame(8402, b"p"))
                self.assertEqual(len(srv.frames), 1)
        finally:
            srv.stop()


class PlatformApiModes(unittest.TestCase):
    answer = {"storage_log": "/a", "upload_bw": 1.5, "nat": "Symmetric"}

    def get(self, api, timeout=5):
        url = "http://127.0.0.1:%d/api?method=all&cp=velmora" % api.port
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, json.loads(r.read())

    def test_whole_and_split_answers_carry_the_same_object(self):
        for mode in ("whole", "split"):
            api = platform_api.PlatformApi(self.answer, mode=mode).start()
            try:
                self.assertEqual(self.get(api), (200, self.answer), mode)
                self.assertEqual(api.requests, ["GET /api?method=all&cp=velmora HTTP/1.1"])
            finally:
                api.stop()

    def test_error_and_silent_modes(self):
        api = platform_api.PlatformApi(self.answer, mode="error").start()
        try:
            with self.assertRaises(urllib.error.HTTPError) as e:
                self.get(api)
            self.assertEqual(e.exception.code, 500)
        finally:
            api.stop()
        api = platform_api.PlatformApi(self.answer, mode="silent").start()
        try:
            with self.assertRaises(OSError):
                self.get(api, timeout=0.5)
        finally:
            api.stop()

    def test_port_file_names_the_port(self):
        with tempfile.TemporaryDirectory() as d:
            path = platform_api.write_port_file(d, 8123)
            self.assertEqual(path, os.path.join(d, "etc/vire/vire_monitor/rpc_port.json"))
            with open(path) as f:
                self.assertEqual(json.load(f), {"rpc_port": 8123})


if __name__ == "__main__":
    unittest.main()
