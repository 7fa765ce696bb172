"""The stand-in agent's package cutting and its statistics-record decoder."""

import socket
import struct
import unittest

from agent_server import AgentServer, PackageCutter, ack, decode_stat_records, head


def text(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b


class Cutting(unittest.TestCase):
    def test_packages_cut_by_their_head_whatever_the_pieces(self):
        stream = ack(1) + head(4, 2, 3) + b"xyz" + ack(3)
        for size in (1, 3, 10, len(stream)):
            cutter = PackageCutter()
            got = []
            for i in range(0, len(stream), size):
                got += cutter.feed(stream[i:i + size])
            self.assertEqual(got, [(0, 1, b""), (4, 2, b"xyz"), (0, 3, b"")], size)

    def test_wrong_magic_and_huge_lengths_are_refused(self):
        for bad in (b"B" + ack(1)[1:], head(0, 1, 0x80000000)):
            with self.assertRaises(ValueError):
                PackageCutter().feed(bad)


class Records(unittest.TestCase):
    def test_decodes_a_self_statistics_record(self):
        dims = "agent_ip=10.0.0.2|version=v4.3.8"
        body = struct.pack(">III", 0, 1000, 20) + b"data_attr=stat_data#"
        body += struct.pack(">II", 0, 0) + text("73_43_agent_stat") + text("") * 3 + text(dims)
        body += struct.pack(">I", 1) + struct.pack(">ii", -7, 1) + struct.pack("<q", 2)
        body += struct.pack(">I", 1) + text("call_commit") + struct.pack(">II", 1, 1)
        body += struct.pack("<q", 5)
        rec, = decode_stat_records(body)
        self.assertEqual(rec["time"], 1000)
        self.assertEqual(rec["key"]["mark"], "73_43_agent_stat")
        self.assertEqual(rec["key"]["dimensions"], dims)
        self.assertEqual(rec["errors"], [(-7, 1, 2)])
        self.assertEqual(rec["values"], [("call_commit", 1, 1, 5)])
        with self.assertRaises(ValueError):
            decode_stat_records(body[:-1])


class Serving(unittest.TestCase):
    def test_acknowledges_each_package_and_records_it(self):
        srv = AgentServer(port=0).start()
        try:
            port = srv.sock.getsockname()[1]
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(head(4, 7, 2) + b"ab" + head(1, 8, 0))
                got = b""
                while len(got) < 20:
                    got += c.recv(64)
            self.assertEqual(got, ack(7) + ack(8))
            self.assertEqual([(p[2], p[3], p[4]) for p in srv.received()],
                             [(4, 7, b"ab"), (1, 8, b"")])
        finally:
            srv.stop()


if __name__ == "__main__":
    unittest.main()
