"""Stand-in for the endpoint that receives a debug-log upload: an HTTP form post
(multipart/form-data) of one archive (Python 3 standard library).

    s = UploadServer("127.0.0.1", 0).start()
    ... s.uploads -> [Upload(path, query (name -> [values]), parts, headers)]
        each part: Part(name, filename, data)
    s.stop()

Every POST is read whole (Content-Length bytes; a client waiting for "100 Continue" gets
it), recorded and answered with 200 and "Connection: close". A body that is not a
multipart form is recorded with no parts. Runs on its own threads.
"""

import collections
import email.parser
import email.policy
import threading
import urllib.parse

from standin.servers import HttpServer, QuietHandler

Upload = collections.namedtuple("Upload", "path query parts headers")
Part = collections.namedtuple("Part", "name filename data")

MAX_BODY = 64 * 1024 * 1024


def form_parts(content_type, body):
    """The parts of a multipart/form-data body: [Part]; [] when it is not one."""
    if not content_type.lower().startswith("multipart/form-data"):
        return []
    head = ("Content-Type: %s\r\nMIME-Version: 1.0\r\n\r\n" % content_type).encode("latin-1")
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    if not msg.is_multipart():
        return []
    parts = []
    for part in msg.iter_parts():
        disposition = part.get("Content-Disposition", "")
        params = dict(part.get_params(header="content-disposition") or [])
        if not str(disposition).lower().startswith("form-data"):
            continue
        parts.append(Part(params.get("name"), params.get("filename"),
                          part.get_payload(decode=True) or b""))
    return parts


class UploadServer(HttpServer):
    def __init__(self, addr="127.0.0.1", port=0):
        self.uploads = []
        self._lock = threading.Lock()
        server = self

        class Handler(QuietHandler):
            def do_POST(self):
                body = self.body(MAX_BODY)
                split = urllib.parse.urlsplit(self.path)
                upload = Upload(split.path, urllib.parse.parse_qs(split.query),
                                form_parts(self.headers.get("Content-Type", ""), body),
                                dict(self.headers))
                with server._lock:
                    server.uploads.append(upload)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True

        super().__init__(addr, port, Handler)
