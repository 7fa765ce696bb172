"""The DNS stand-in on an ephemeral loopback port: A records in the table's order, an
empty answer for other types, NXDOMAIN for unknown names, nothing for silent names and
for queries it cannot parse."""

import socket
import struct
import unittest

from dns_server import DnsServer


def query(qid, name, qtype=1):
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack("!HH", qtype, 1)


def parse_answer(packet):
    qid, flags, _, ancount = struct.unpack("!HHHH", packet[:8])
    pos = 12
    while packet[pos]:
        pos += packet[pos] + 1
    pos += 5
    ips = []
    for _ in range(ancount):
        rtype, _, _, rdlen = struct.unpack("!HHIH", packet[pos + 2:pos + 12])
        if rtype == 1:
            ips.append(socket.inet_ntoa(packet[pos + 12:pos + 12 + rdlen]))
        pos += 12 + rdlen
    return qid, flags & 0xF, ips


class DnsStandin(unittest.TestCase):
    def setUp(self):
        self.srv = DnsServer("127.0.0.1", 0, {"Two.Lab.Test": ["10.0.0.2", "10.0.0.1"]},
                             silent=["quiet.lab.test"]).start()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(10)

    def tearDown(self):
        self.sock.close()
        self.srv.stop()

    def ask(self, packet):
        self.sock.sendto(packet, self.srv.addr)

    def answer(self):
        return parse_answer(self.sock.recvfrom(4096)[0])

    def test_answers_by_the_table(self):
        cases = [
            (query(1, "two.lab.test"), (1, 0, ["10.0.0.2", "10.0.0.1"])),
            (query(2, "two.lab.test", qtype=28), (2, 0, [])),
            (query(3, "gone.lab.test"), (3, 3, [])),
        ]
        for packet, expected in cases:
            with self.subTest(expected=expected):
                self.ask(packet)
                self.assertEqual(self.answer(), expected)

    def test_silent_names_and_bad_queries_get_nothing(self):
        # Loopback keeps the order: the first answer to come is the last query's.
        self.ask(query(7, "quiet.lab.test"))
        self.ask(b"\x00\x01\x02")
        self.ask(query(8, "two.lab.test")[:-3])
        self.ask(query(9, "gone.lab.test"))
        self.assertEqual(self.answer(), (9, 3, []))
        self.assertEqual(self.srv.asked(), [("quiet.lab.test", 1), ("gone.lab.test", 1)])


if __name__ == "__main__":
    unittest.main()
