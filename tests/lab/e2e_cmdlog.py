"""The command thread's debug-log upload end to end: the real tar and curl, an HTTP stand-in.

Run inside tests/lab/netns-run with the lab's hosts file:
    ZEL_CMD_TASK=build/.../cmd_task python3 -m unittest -v e2e_cmdlog[.Class]
Nothing in the node queues a command, so the test queues them itself: cmd_task runs the
node's run log, identity and command thread, and hands every command it reads to
addCmdTask. The upload stand-in (upload_server.py) receives the form posts; the archive
it receives is opened and its members compared with the log directory's files.
"""

import base64
import io
import os
import re
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

import labwait
from e2e_seednode import run_log
from upload_server import UploadServer

CMD_TASK = os.environ.get("ZEL_CMD_TASK", "")
MAC = "02:00:5e:10:20:30"
MAC_TEXT = "02005e102030"

# The log directory: the run logs share the prefix "vos-"; the charge log, the peer-id
# file (the identity writes it) and a name holding the prefix further in do not.
LOG_FILES = {
    "vos-seedNode.txt": b"now 1\nnow 2\n",
    "vos-seedNode.txt.1.bak": b"older\n" * 300,
    "dizu_charging_20261214.log": b"1,2,3\n",
    "old-vos-seedNode.txt": b"not this one\n",
}


class DebugLogUpload(unittest.TestCase):
    def setUp(self):
        self.assertTrue(CMD_TASK and os.path.exists(CMD_TASK), "set ZEL_CMD_TASK")
        self.tmp = tempfile.mkdtemp(prefix="cmdlog_lab_")
        self.logs = os.path.join(self.tmp, "logs")
        self.work = os.path.join(self.tmp, "work")  # the program's working directory
        self.runlog = os.path.join(self.tmp, "runlog")
        for d in (self.logs, self.work, self.runlog):
            os.mkdir(d)
        for name, data in LOG_FILES.items():
            with open(os.path.join(self.logs, name), "wb") as f:
                f.write(data)
        # What a "../" prefix would reach from the log directory.
        with open(os.path.join(self.tmp, "secret.txt"), "wb") as f:
            f.write(b"not for upload\n")
        self.server = UploadServer("127.0.0.1", 0).start()
        self.url = "http://127.0.0.1:%d/debuglog/up" % self.server.port
        self.proc = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def log(self):
        return run_log(self.runlog)

    def run_commands(self, commands, uploads, refused):
        """Queues the commands in one go and waits until the stand-in has `uploads` posts and
        the run log `refused` refusals; then ends cmd_task (the command thread stops after
        what it runs) and returns its standard output."""
        out_path = os.path.join(self.tmp, "stdout")
        err_path = os.path.join(self.tmp, "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            self.proc = subprocess.Popen([CMD_TASK, self.runlog, self.logs, MAC],
                                         cwd=self.work, stdin=subprocess.PIPE, stdout=out,
                                         stderr=err)
        self.proc.stdin.write(b"".join(c.encode() + b"\0" for c in commands))
        self.proc.stdin.flush()
        labwait.expect(lambda: (len(self.server.uploads) >= uploads
                                and self.log().count("dropped\n") >= refused)
                       or self.proc.poll() is not None,
                       60, "%d uploads and %d refusals" % (uploads, refused),
                       lambda: self.log()[-4000:])
        self.proc.stdin.close()
        rc = self.proc.wait(labwait.scaled(30))
        with open(out_path, "rb") as f:
            out = f.read()
        with open(err_path, "rb") as f:
            err = f.read()
        self.assertEqual(rc, 0, err)
        self.assertNotIn(b"Sanitizer", err)
        # What came, and no more: nothing of a refused command ran later.
        self.assertEqual(len(self.server.uploads), uploads, self.log()[-4000:])
        self.assertEqual(self.log().count("dropped\n"), refused, self.log()[-4000:])
        return out.decode(errors="replace")

    def members(self, data):
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}

    def check_upload(self, upload, archive_prefix, t0, t1):
        """The upload's archive name from the query, checked against the form's file name
        and the naming rule (prefix, MAC without colons, wall-clock seconds); its part."""
        self.assertEqual(upload.path, "/debuglog/up")
        self.assertEqual(list(upload.query), ["filename"])
        name = upload.query["filename"][0]
        m = re.fullmatch(re.escape(archive_prefix) + "_" + MAC_TEXT + r"_(\d+)\.tar\.gz", name)
        self.assertTrue(m, name)
        self.assertTrue(int(t0) <= int(m.group(1)) <= int(t1) + 1, (name, t0, t1))
        self.assertEqual([(p.name, p.filename) for p in upload.parts], [("filename", name)])
        return name, upload.parts[0].data

    def test_the_matching_log_files_are_packed_uploaded_and_removed(self):
        t0 = time.time()
        out = self.run_commands(["1|%s|vos-|box" % self.url], uploads=1, refused=0)
        t1 = time.time()
        name, data = self.check_upload(self.server.uploads[0], "box", t0, t1)
        # Exactly the files whose names begin with the prefix, whole, under their paths
        # (tar drops the leading "/").
        base = self.logs.lstrip("/")
        want = {base + "/" + n: d for n, d in LOG_FILES.items() if n.startswith("vos-")}
        self.assertEqual(self.members(data), want)
        # tar's listing went to the program's standard output.
        for n in want:
            self.assertIn(n, out)
        # The two commands as they ran, in order; then the archive was removed.
        log = self.log()
        tar_line = "reportDebugLog tar zcvf ./%s %s/vos-seedNode.txt %s/vos-seedNode.txt.1.bak" % (
            name, self.logs, self.logs)
        curl_line = "reportDebugLog curl -g -F 'filename=@\"%s\"' '%s?filename=%s'" % (
            name, self.url, name)
        self.assertIn(tar_line, log)
        self.assertIn(curl_line, log)
        self.assertLess(log.index(tar_line), log.index(curl_line))
        self.assertEqual(os.listdir(self.work), [])

    def test_credentials_in_the_url_reach_the_server_but_not_the_run_log(self):
        url = self.url.replace("http://", "http://uploader:s3cret-pw@")
        t0 = time.time()
        self.run_commands(["1|%s|vos-|box" % url], uploads=1, refused=0)
        t1 = time.time()
        upload = self.server.uploads[0]
        self.check_upload(upload, "box", t0, t1)
        auth = {k.lower(): v for k, v in upload.headers.items()}.get("authorization", "")
        self.assertEqual(auth, "Basic " + base64.b64encode(b"uploader:s3cret-pw").decode())
        log = self.log()
        self.assertIn("reportDebugLog curl", log)
        self.assertNotIn("s3cret-pw", log)

    def test_brackets_and_braces_in_the_url_are_no_pattern(self):
        # curl would read them as a pattern: a hundred uploads, or one to each host.
        self.run_commands(["1|%s[1-100]{a,b}|vos-|box" % self.url], uploads=1, refused=0)
        self.assertEqual(self.server.uploads[0].path, "/debuglog/up[1-100]{a,b}")

    def test_hostile_fields_run_no_shell(self):
        mark = os.path.join(self.tmp, "mark")
        refused = [
            # A shell would run what follows ";", "$(...)" and backquotes; each of these
            # also needs a "/" or a blank where none may be.
            "1|%s|vos-;touch %s1|box" % (self.url, mark),
            "1|%s|vos-|box$(touch %s2)" % (self.url, mark),
            "1|%s|vos-|`touch %s3`" % (self.url, mark),
            "1|%s?a=1;touch %s4|vos-|box" % (self.url, mark),
            # Out of the log directory, out of the working directory.
            "1|%s|../secret|box" % self.url,
            "1|%s|vos-|../box" % self.url,
            # A URL that is an option or another scheme.
            "1|-K%s/x|vos-|box" % self.tmp,
            "1|file://%s/secret.txt|vos-|box" % self.tmp,
            # Fields that are not there.
            "1|%s|vos-" % self.url,
        ]
        # Shell words without a "/": taken as they are, as names; no shell sees them.
        literal = [
            "1|%s|vos-|box;touch mark6" % self.url,
            "1|%s|vos-$(touch mark7)`touch mark8`|box2" % self.url,
        ]
        t0 = time.time()
        self.run_commands(refused + literal, uploads=2, refused=len(refused))
        t1 = time.time()
        ups = self.server.uploads
        base = self.logs.lstrip("/")
        # The ";" and the blank stay in the archive's name, in the query (escaped) and in
        # the form's file name (quoted for curl); the archive holds the matching logs.
        name, data = self.check_upload(ups[0], "box;touch mark6", t0, t1)
        self.assertEqual(sorted(self.members(data)),
                         [base + "/vos-seedNode.txt", base + "/vos-seedNode.txt.1.bak"])
        # A prefix that matches nothing reaches tar as the pattern a shell leaves
        # unmatched: tar finds no such file and packs nothing; the upload still runs.
        name2, data2 = self.check_upload(ups[1], "box2", t0, t1)
        self.assertEqual(self.members(data2), {})
        pattern = "%s/vos-$(touch mark7)`touch mark8`*" % self.logs
        self.assertIn("reportDebugLog tar zcvf ./%s '%s'" % (name2, pattern), self.log())
        # Nothing a shell would have made, and the archives are gone.
        for d in (self.tmp, self.logs, self.work):
            self.assertEqual([n for n in os.listdir(d) if "mark" in n], [], d)
        self.assertEqual(os.listdir(self.work), [])
        self.assertEqual(self.log().count("reportDebugLog tar"), 2)
        self.assertEqual(self.log().count("reportDebugLog curl"), 2)

    def test_prefixes_that_read_as_options_or_hidden_names_stay_names(self):
        # Log files whose names are tar options, picked by prefixes that start with "-";
        # archive prefixes that are an option, hidden, empty. tar gets the files under the
        # log directory's path and the archive as "./NAME", curl the archive inside
        # filename=@"NAME": each is a name, none an option, none leaves its directory.
        extra = {
            "--checkpoint=1": b"one\n",
            "--checkpoint-action=exec=touch mark1": b"two\n",
            "-vos-dump.txt": b"three\n",
        }
        for name, data in extra.items():
            with open(os.path.join(self.logs, name), "wb") as f:
                f.write(data)
        commands = [
            "1|%s|--checkpoint|--to-command=touch mark2" % self.url,
            "1|%s|-vos|.box" % self.url,
            "1|%s|-vos|" % self.url,
        ]
        t0 = time.time()
        self.run_commands(commands, uploads=3, refused=0)
        t1 = time.time()
        base = self.logs.lstrip("/")
        checkpoints = {base + "/" + n: extra[n] for n in extra if n.startswith("--checkpoint")}
        dump = {base + "/-vos-dump.txt": extra["-vos-dump.txt"]}
        want = [("--to-command=touch mark2", checkpoints), (".box", dump), ("", dump)]
        log = self.log()
        for upload, (prefix, members) in zip(self.server.uploads, want):
            name, data = self.check_upload(upload, prefix, t0, t1)
            self.assertEqual(self.members(data), members, name)
            self.assertIn("reportDebugLog tar zcvf %s" % shlex.quote("./" + name), log)
        # Nothing ran but tar and curl, once for each command: no option's command made
        # its mark, and the archives (the hidden one too) are gone.
        made = [n for _, _, names in os.walk(self.tmp) for n in names if n.startswith("mark")]
        self.assertEqual(made, [])
        self.assertEqual(os.listdir(self.work), [])
        self.assertEqual(log.count("reportDebugLog tar"), 3)
        self.assertEqual(log.count("reportDebugLog curl"), 3)


if __name__ == "__main__":
    unittest.main()
