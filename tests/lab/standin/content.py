"""The lab's content server and the one download order of the lab run: serves a generated
file over HTTP and, once the node has said hello to the dispatcher stand-in, has the
dispatcher order it (DownloadFileReq)."""

import hashlib
import os
import threading

import content_server
import wire
from standin.servers import log

FILE_NAME = "lab.bin"
FILE_SIZE = 300000


class ContentStandin:
    def __init__(self, root, addr, port):
        self.root = root
        self.addr = addr
        self.port = port
        self.dispatcher = None  # set by the lab once both run
        self.server = None
        self._stop = threading.Event()

    def start(self):
        os.makedirs(self.root, exist_ok=True)
        data = bytes((i * 131 + (i >> 13)) & 0xFF for i in range(FILE_SIZE))
        with open(os.path.join(self.root, FILE_NAME), "wb") as f:
            f.write(data)
        self.res_id = hashlib.sha1(data).hexdigest()
        self.server = content_server.Server((self.addr, self.port), content_server.Handler)
        self.server.root = self.root
        self.server.log_path = os.path.join(self.root, "requests.log")
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        threading.Thread(target=self._order, daemon=True).start()
        log("content", "serving %s (%d bytes, resId %s) on http://%s:%d/" % (
            FILE_NAME, FILE_SIZE, self.res_id, self.addr, self.server.server_address[1]))
        return self

    def _order(self):
        # The tracker's connection reaches the same addresses: the order waits for a hello.
        while not self._stop.wait(0.2):
            if self.dispatcher is not None and self.dispatcher.frames(9409):
                break
        if self._stop.is_set():
            return
        url = "http://%s:%d/%s" % (self.addr, self.server.server_address[1], FILE_NAME)
        order = wire.encode(9401, {"reqId": 1, "files": [{
            "deleteFirst": False, "rangeStart": 0, "rangeEnd": FILE_SIZE - 1,
            "fileSize": FILE_SIZE, "fileSha": self.res_id, "fileName": FILE_NAME,
            "resId": self.res_id, "url": url, "altUrl": ""}]})
        # In the lab the tracker stand-in carries the dispatcher's frames on its own
        # connections, so the order goes out just before the answer to the next hello.
        pending = [order]
        disp = self.dispatcher
        inner = disp.dispatch_frame

        def with_order(host, conn_no, frame, port=0):
            replies = inner(host, conn_no, frame, port)
            if pending and wire.command_of(frame) == 9409:
                replies = [pending.pop()] + list(replies)
                log("content", "download order for %s sent" % self.res_id)
            return replies

        disp.dispatch_frame = with_order
        log("content", "download order for %s waits for the next hello" % self.res_id)

    def stop(self):
        self._stop.set()
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
