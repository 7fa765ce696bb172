"""seednode obeying the stand-in dispatcher's orders, with the content stand-in serving the
files, in the lab's private network.

The login stand-in (127.0.0.1) lists the dispatcher's three loopback addresses; an order
queued with the dispatcher is written on the node's next connection (a hello every fifth
second). The content stand-in serves files from a directory on 127.0.0.9. Run inside
tests/lab/netns-run with the lab's hosts file:
    ZEL_SEEDNODE=build/.../seednode python3 -m unittest -v e2e_tasks[.Class]
"""

import base64
import hashlib
import json
import os
import shutil
import tempfile
import threading
import unittest

import content_server
import labwait
import wire
from dispatcher_server import DispatcherServer
from e2e_seednode import MAC, Node, run_log, stop_cleanly, wait_for
from login_server import LoginServer

SEEDNODE = os.environ.get("ZEL_SEEDNODE", "")
TOKEN = "Tk-secret-task-token-not-for-logs"
A, B, C = "127.0.0.1", "127.0.0.2", "127.0.0.3"
CONTENT = "127.0.0.9"
PERIOD = 5  # seconds between hellos: an order waits at most this long


def res_id(n):
    return hashlib.sha1(b"resource %d" % n).hexdigest()


def text(value):
    return value.decode() if isinstance(value, bytes) else value


def cache_path(cache, rid):
    return os.path.join(cache, rid[:2], rid)


class TaskLab(unittest.TestCase):
    def setUp(self):
        self.assertTrue(SEEDNODE and os.path.exists(SEEDNODE), "set ZEL_SEEDNODE")
        self.tmp = tempfile.mkdtemp(prefix="seednode_tasks_")
        self.logs = os.path.join(self.tmp, "logs")
        self.cache = os.path.join(self.tmp, "cache")
        self.root = os.path.join(self.tmp, "content")
        os.makedirs(self.root)
        self.content = content_server.Server((CONTENT, 0), content_server.Handler)
        self.content.root = self.root
        self.content.log_path = os.path.join(self.tmp, "content.log")
        threading.Thread(target=self.content.serve_forever, daemon=True).start()
        self.disp = DispatcherServer((A, B, C))
        self.disp.start()
        self.login = LoginServer(A)
        self.login.configure(token=TOKEN, isp=7, province=31, tracker_list=self.disp.entries())
        self.login.start()
        self.node = None

    def tearDown(self):
        try:
            for text in self.end_node():
                self.assertNotIn(TOKEN, text or "")
        finally:
            self.login.stop()
            self.disp.stop()
            self.content.shutdown()
            self.content.server_close()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def end_node(self):
        """Stops a running node, which must end cleanly; (stdout, stderr)."""
        if self.node is None or self.node.stopped:
            return ("", "")
        if self.node.proc.poll() is not None:
            # A node that ended by itself (a crash, a signal from elsewhere) would
            # otherwise only show as whatever the test waited for in vain.
            rc, _, err = self.node.finish()
            self.fail("the node ended during the test with %r: %s" % (rc, err[-4000:]))
        out, err, _ = stop_cleanly(self, self.node, timeout=20)
        return (out, err)

    def start_node(self, extra=()):
        self.node = Node(["--cache_path=" + self.cache, "--log_path=" + self.logs,
                          "--mac=" + MAC, "--wanIfName=lo"] + list(extra), SEEDNODE)

    def start_and_wait_hello(self, extra=()):
        """Starts the node and waits for its first hello: the tracker's connection goes to
        the same addresses, so an order is pushed only once that one is open."""
        before = len(self.disp.frames(9409))
        self.start_node(extra)
        self.assertTrue(self.disp.wait_for(lambda d: len(d.frames(9409)) > before, 3 * PERIOD),
                        "no hello; frames %r" % self.disp.frames())

    def serve(self, name, data):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def url(self, path):
        return "http://%s:%d/%s" % (CONTENT, self.content.server_address[1], path)

    def file_rec(self, rid, size, path, name="movie.mp4", url=None, sha="ab" * 20):
        return {"deleteFirst": False, "rangeStart": 0, "rangeEnd": size - 1, "fileSize": size,
                "fileSha": sha, "fileName": name, "resId": rid,
                "url": url if url is not None else self.url(path), "altUrl": ""}

    def order_v1(self, files, req_id=3):
        self.disp.push_order(wire.encode(9401, {"reqId": req_id, "files": files}))

    def order_v2(self, task_id, files):
        self.disp.push_order(wire.encode(9413, {"taskId": task_id, "files": files}))

    def updates(self, command):
        """(resId, retCode, msg[, taskId]) of every download update of one kind."""
        out = []
        for f in self.disp.frames(command):
            for rec in f.values.get("files", []):
                row = (text(rec["resId"]), rec["retCode"], text(rec["msg"]))
                out.append(row + (f.values["taskId"],) if command == 9415 else row)
        return out

    def wait_updates(self, command, count, timeout=4 * PERIOD):
        ok = self.disp.wait_for(lambda d: len(self.updates(command)) >= count, timeout,
                                "%d updates of command %d" % (count, command))
        self.assertTrue(ok, "updates %r, frames %r, node exit status %r\n%s" % (
            self.updates(command), self.disp.frames(), self.node and self.node.proc.poll(),
            run_log(self.logs)[-4000:]))
        return self.updates(command)


class Orders(TaskLab):
    """What the node answers without a download: refusals, failures, deletions."""

    def test_admission_and_failure_answers(self):
        missing, other = res_id(1), res_id(2)
        # One task at a time: the second file of the order is refused; the first fails
        # on the content server's 404.
        self.start_and_wait_hello()
        self.order_v1([self.file_rec(missing, 1000, "nothing-here.bin"),
                       self.file_rec(other, 1000, "also-missing.bin")])
        ups = self.wait_updates(9403, 2)
        self.assertIn((other, 2, "download task greater than 1"), ups)
        self.assertIn((missing, 2, "download failed errcode:-20054"), ups)
        self.assertFalse(os.path.exists(cache_path(self.cache, missing)))

    def test_a_cut_body_and_a_wrong_start_fail_and_leave_no_file(self):
        data = os.urandom(400000)
        self.serve("cut.bin", data)
        cut, shifted = res_id(4), res_id(5)
        self.start_and_wait_hello()
        # The server closes after 200000 of the 400000 bytes.
        self.order_v1([self.file_rec(cut, len(data), "cut.bin?close_after=200000")])
        self.assertEqual(self.wait_updates(9403, 1),
                         [(cut, 2, "download failed errcode:-20054")])
        # A range that does not start at the resource's first byte.
        rec = self.file_rec(shifted, len(data), "cut.bin")
        rec["rangeStart"] = 1000
        self.order_v1([rec])
        self.assertEqual(self.wait_updates(9403, 2)[1],
                         (shifted, 2, "download failed errcode:-20057"))
        for rid in (cut, shifted):
            self.assertFalse(os.path.exists(cache_path(self.cache, rid)), rid)

    def test_delete_order_is_answered_in_order(self):
        ids = [res_id(10), res_id(11), res_id(12)]
        self.start_and_wait_hello()
        self.disp.push_order(wire.encode(9405, {"resIds": ids}))
        self.assertTrue(self.disp.wait_for(lambda d: d.frames(9406), 3 * PERIOD),
                        "no delete answer; frames %r" % self.disp.frames())
        results = self.disp.frames(9406)[0].values["results"]
        self.assertEqual([(text(r["resId"]), r["result"]) for r in results], [(i, 0) for i in ids])
        # An id that cannot name a file is answered as a file that is not there.
        bad = ["../../etc/passwd", res_id(13)[:39], "g" * 40]
        self.disp.push_order(wire.encode(9405, {"resIds": bad}))
        self.assertTrue(self.disp.wait_for(lambda d: len(d.frames(9406)) >= 2, 3 * PERIOD),
                        "no second delete answer; frames %r" % self.disp.frames())
        results = self.disp.frames(9406)[1].values["results"]
        self.assertEqual([(text(r["resId"]), r["result"]) for r in results], [(i, 0) for i in bad])

    def test_an_order_beyond_the_storage_limit_fails_and_the_cache_stays(self):
        # A limit of 1 MiB, three cached files of 200000 bytes.
        self.start_and_wait_hello(["--storage_size_limit=1"])
        cached = [res_id(40 + i) for i in range(3)]
        for i, rid in enumerate(cached):
            data = os.urandom(200000)
            self.serve("small%d.bin" % i, data)
            self.order_v1([self.file_rec(rid, len(data), "small%d.bin" % i)])
            ups = self.wait_updates(9403, i + 1)
            self.assertEqual(ups[i], (rid, 1, "download success"), ups)
        for rid in cached:
            self.assertTrue(os.path.exists(cache_path(self.cache, rid)), rid)
        big = res_id(50)
        data = os.urandom(3 * 1048576)
        self.serve("big.bin", data)
        self.order_v1([self.file_rec(big, len(data), "big.bin")])
        ups = self.wait_updates(9403, 4)
        self.assertEqual(ups[3], (big, 2, "download failed errcode:-20054"))
        self.assertFalse(os.path.exists(cache_path(self.cache, big)))
        with open(self.content.log_path) as f:
            self.assertNotIn("big.bin", f.read())
        # Nothing was evicted for it, then or at the next minute's check.
        for rid in cached:
            self.assertTrue(os.path.exists(cache_path(self.cache, rid)), rid)
        self.assertNotIn("freeSpace to delFile", run_log(self.logs))


class DiskOrders(TaskLab):
    """The orders carried out by the disk-write thread: deferred deletion and the
    inventory in batches of at most 150."""

    def test_deferred_delete_and_an_inventory_of_301_files(self):
        ids = [res_id(100 + i) for i in range(301)]
        for rid in ids:
            os.makedirs(os.path.dirname(cache_path(self.cache, rid)), exist_ok=True)
            with open(cache_path(self.cache, rid), "wb") as f:
                f.write(b"x" * 10)
        self.start_and_wait_hello()
        self.disp.push_order(wire.encode(9425, {}))
        ok = self.disp.wait_for(lambda d: len(d.frames(9426)) >= 3, 4 * PERIOD,
                                "three inventory reports")
        self.assertTrue(ok, "reports %r" % self.disp.frames(9426))
        reports = self.disp.frames(9426)
        self.assertEqual(sorted(len(r.values["files"]) for r in reports), [1, 150, 150])
        listed = sorted(text(f["resId"]) for r in reports for f in r.values["files"])
        self.assertEqual(listed, sorted(ids))
        gone = ids[:2] + [res_id(999)]
        self.disp.push_order(wire.encode(9417, {"taskId": 4242, "resIds": gone}))
        ok = self.disp.wait_for(lambda d: d.frames(9423), 4 * PERIOD, "a deletion report")
        self.assertTrue(ok, "no delete update; frames %r" % self.disp.frames())
        upd = self.disp.frames(9423)[0].values
        self.assertEqual(upd["taskId"], 4242)
        self.assertEqual([(text(r["resId"]), r["result"]) for r in upd["results"]],
                         [(rid, 0) for rid in gone])
        for rid in gone[:2]:
            self.assertFalse(os.path.exists(cache_path(self.cache, rid)))


class Restart(TaskLab):
    """A kill -9 in the middle of a download, a restart and the same order: the file
    ends byte-identical to the source or the order fails, never a complete file with
    other bytes."""

    def test_kill_mid_download_then_the_same_order(self):
        data = os.urandom(2 * 1024 * 1024)
        rid = res_id(30)
        self.serve("big.bin", data)
        self.start_and_wait_hello()
        # Slow enough that the kill lands mid-body.
        self.order_v1([self.file_rec(rid, len(data), "big.bin?throttle=16384")])
        self.assertTrue(wait_for(lambda: os.path.exists(cache_path(self.cache, rid)), 20),
                        "no partial file")
        self.node.proc.kill()
        self.node.proc.wait(timeout=labwait.scaled(10))
        self.node = None
        partial = os.path.getsize(cache_path(self.cache, rid))
        self.assertLess(partial, len(data))
        # Other bytes are served under the same name now; the leftover must not survive.
        data = os.urandom(len(data))
        self.serve("big.bin", data)
        self.start_and_wait_hello()
        self.order_v1([self.file_rec(rid, len(data), "big.bin")], req_id=4)
        ups = self.wait_updates(9403, 1)
        self.assertEqual(ups[-1][0], rid)
        if ups[-1][1] == 1:
            with open(cache_path(self.cache, rid), "rb") as f:
                self.assertEqual(f.read()[-len(data):], data)
        else:
            self.assertFalse(os.path.exists(cache_path(self.cache, rid)))


class Download(TaskLab):
    """The whole road: order, range GET, blocks to the disk-write thread, the success
    report and the file in the cache, byte for byte the source."""

    def test_both_order_kinds_land_byte_identical(self):
        data1 = os.urandom(300000)
        data2 = os.urandom(262144)
        r1, r2 = res_id(20), res_id(21)
        self.serve("one.bin", data1)
        self.serve("two.bin", data2)
        self.start_and_wait_hello()
        self.order_v1([self.file_rec(r1, len(data1), "one.bin")])
        self.assertEqual(self.wait_updates(9403, 1), [(r1, 1, "download success")])
        self.order_v2(77, [self.file_rec(r2, len(data2), "two.bin")])
        self.assertEqual(self.wait_updates(9415, 1), [(r2, 1, "download success", 77)])
        for rid, data in ((r1, data1), (r2, data2)):
            with open(cache_path(self.cache, rid), "rb") as f:
                on_disk = f.read()
            self.assertEqual(on_disk[-len(data):], data, rid)

    def test_credentials_in_the_url_go_to_the_host_after_the_at(self):
        # "user:password@" becomes a Basic Authorization line; a host and port spelled in
        # the user information (here a closed port) are neither connected to nor named.
        port = self.content.server_address[1]
        data1, data2 = os.urandom(70000), os.urandom(5000)
        r1, r2 = res_id(23), res_id(24)
        self.serve("cred.bin", data1)
        self.serve("other.bin", data2)
        self.start_and_wait_hello()
        self.order_v2(0x0102030405, [self.file_rec(
            r1, len(data1), "", url="http://reader:Pw-not-for-logs@%s:%d/cred.bin" % (CONTENT, port))])
        self.assertEqual(self.wait_updates(9415, 1),
                         [(r1, 1, "download success", 0x0102030405)])
        self.order_v1([self.file_rec(
            r2, len(data2), "", url="http://127.0.0.1:1@%s:%d/other.bin" % (CONTENT, port))])
        self.assertEqual(self.wait_updates(9403, 1), [(r2, 1, "download success")])
        for rid, data in ((r1, data1), (r2, data2)):
            with open(cache_path(self.cache, rid), "rb") as f:
                self.assertEqual(f.read()[-len(data):], data, rid)
        with open(self.content.log_path) as f:
            heads = {json.loads(line)["line"].split(" ")[1]: json.loads(line)["headers"]
                     for line in f}
        host = "Host: %s:%d" % (CONTENT, port)
        self.assertIn(host, heads["/cred.bin"])
        self.assertIn("Authorization: Basic " +
                      base64.b64encode(b"reader:Pw-not-for-logs").decode(), heads["/cred.bin"])
        self.assertIn(host, heads["/other.bin"])
        self.assertIn("Authorization: Basic " + base64.b64encode(b"127.0.0.1:1").decode(),
                      heads["/other.bin"])
        self.assertNotIn("Pw-not-for-logs", run_log(self.logs))

    def test_a_long_paced_body_on_a_kept_connection_lands_whole(self):
        # 8 MiB in writes of 256 KiB every 10 ms, and the connection kept open after
        # the body: the node reads such a body in gathered pieces, and its last bytes
        # must still end the download at once rather than wait for more.
        data = os.urandom(8 << 20)
        rid = res_id(22)
        self.serve("long.bin", data)
        self.start_and_wait_hello()
        self.order_v1([self.file_rec(rid, len(data), "long.bin?throttle=262144&keepalive=1")])
        self.assertEqual(self.wait_updates(9403, 1), [(rid, 1, "download success")])
        with open(cache_path(self.cache, rid), "rb") as f:
            self.assertEqual(f.read()[-len(data):], data)


if __name__ == "__main__":
    unittest.main()
