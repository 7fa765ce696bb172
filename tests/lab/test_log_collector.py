"""The log collector stand-in: records whole requests, answers 200 with Connection: close,
hangs when told to, and refuses what is not a request."""

import socket
import unittest

from log_collector import LogCollector


def post(port, body, headers=None, read_answer=True):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = "POST / HTTP/1.1\r\nHost: logs\r\nContent-Length: %d\r\n" % len(body)
    for k, v in (headers or {}).items():
        head += "%s: %s\r\n" % (k, v)
    s.sendall(head.encode() + b"\r\n" + body)
    if not read_answer:
        return s
    answer = b""
    while True:
        data = s.recv(4096)
        if not data:
            break
        answer += data
    s.close()
    return answer


class LogCollectorTest(unittest.TestCase):
    def setUp(self):
        self.c = LogCollector("127.0.0.1", 0).start()

    def tearDown(self):
        self.c.stop()

    def test_records_headers_and_body_and_closes_after_200(self):
        body = b"00:11,7,10\n" * 3
        answer = post(self.c.port, body, {"access_id": "abc", "X-Seq": "0"})
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"Connection: close", answer)
        self.assertTrue(self.c.wait_for(lambda r: len(r) == 1))
        r = self.c.requests[0]
        self.assertEqual((r.method, r.path), ("POST", "/"))
        self.assertEqual(r.headers["access_id"], "abc")
        self.assertEqual(r.body, body)

    def test_a_hanging_collector_records_but_answers_only_when_released(self):
        self.c.hang = True
        s = post(self.c.port, b"x", read_answer=False)
        self.assertTrue(self.c.wait_for(lambda r: len(r) == 1))
        s.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            s.recv(10)
        self.c.hang = False
        s.settimeout(10)
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 OK"))
        s.close()

    def test_what_is_not_a_request_is_refused_and_counted(self):
        s = socket.create_connection(("127.0.0.1", self.c.port), timeout=10)
        s.sendall(b"garbage\r\n\r\n")
        self.assertEqual(s.recv(10), b"")
        s.close()
        s = socket.create_connection(("127.0.0.1", self.c.port), timeout=10)
        s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(s.recv(10), b"")
        s.close()
        self.assertTrue(self.c.wait_for(lambda r: self.c.refused == 2))
        self.assertEqual(self.c.requests, [])


if __name__ == "__main__":
    unittest.main()
