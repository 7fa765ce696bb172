"""The task server stand-in (task_server.py) on a free loopback port: queued answers by
MAC, the result record, and the lenient Base64 reading the box itself does."""

import base64
import json
import os
import shutil
import tempfile
import unittest
import urllib.error
import urllib.request

from task_server import TaskServer, b64decode_lenient


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def post(port, path, text):
    req = urllib.request.Request("http://127.0.0.1:%d/%s" % (port, path),
                                 data=base64.b64encode(text.encode()), method="POST")
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(req, timeout=10) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


class TaskServerTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="task_server_")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.log = os.path.join(folder, "log")
        self.srv = TaskServer("127.0.0.1", 0, log_path=self.log).start()

    def tearDown(self):
        self.srv.stop()

    def test_answers_in_turn_and_by_mac(self):
        self.srv.queue({"mac": "bb", "type": "ping", "task_id": 2, "data": []})
        self.srv.queue({"type": "dns", "task_id": 1, "data": []})
        self.srv.queue({"mode": "status", "status": 500})
        self.srv.queue({"mode": "redirect", "location": "https://127.0.0.1:1/task/task_get"})
        self.srv.queue({"mode": "raw", "body": "%%garbage"})
        status, body, _ = post(self.srv.port, "task/task_get", "1101aa")
        self.assertEqual((status, json.loads(base64.b64decode(body))["task_id"]), (200, 1))
        status, body, _ = post(self.srv.port, "task/task_get", "1101bb")
        self.assertEqual(json.loads(base64.b64decode(body))["type"], "ping")
        self.assertEqual(post(self.srv.port, "task/task_get", "1101aa")[0], 500)
        status, _, headers = post(self.srv.port, "task/task_get", "1101aa")
        self.assertEqual((status, headers["Location"]), (302, "https://127.0.0.1:1/task/task_get"))
        self.assertEqual(post(self.srv.port, "task/task_get", "1101aa")[:2], (200, b"%%garbage"))
        # Nothing queued: no task.
        self.assertEqual(post(self.srv.port, "task/task_get", "1101aa")[:2], (200, b""))
        self.assertEqual(self.srv.requests[0], ("/task/task_get", "1101aa"))

    def test_results_are_decoded_and_recorded(self):
        result = '{ "data": [ ], "task_id": 4, "type": "dns", "mac": "aa" }'
        self.assertEqual(post(self.srv.port, "proxylog/proxylog", result)[:2], (200, b"ok"))
        text, parsed, _ = self.srv.results[0]
        self.assertEqual((text, parsed["task_id"]), (result, 4))
        with open(self.log) as f:
            self.assertEqual(json.loads(f.readline())["result"], result)

    def test_lenient_decoding_stops_at_the_first_foreign_byte(self):
        for text, want in ((b"Zg==", b"f"), (b"Zm9vYg", b"foob"), (b"Zm9vY", b"foo"),
                           (b"Zm9v\nYmFy", b"foo"), (b"", b"")):
            self.assertEqual(b64decode_lenient(text), want, text)


if __name__ == "__main__":
    unittest.main()
