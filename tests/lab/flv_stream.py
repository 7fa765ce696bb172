#!/usr/bin/env python3
"""Makes an HTTP-FLV live stream for the live playback test, with the frames a
correct reader must report.

The stream: FLV file header, a script tag, the AVC sequence header, then 25 fps
video tags (key frames of SEI, SPS, PPS and IDR units, inter frames of one
non-IDR unit; some with Annex-B start codes inside their first unit) between
AAC audio tags. Timestamps step by 40 ms, with a gap and a step back on demand;
damaged tags (a NAL length beyond the body) and a junk prefix (a stream picked
up mid-way) on demand.

The manifest lists, one per line, "kind timestamp" of every video frame a
reader reports: key frames 0, others 1; nothing before the first key frame
and nothing for a damaged tag.

  flv_stream.py --out stream.flv --manifest frames.txt [--seconds 4] [--seed 1]
                [--no-header] [--junk 0] [--gap-at 30] [--back-at 60]
                [--damage-every 0] [--start-ts 0] [--inter-first 0]
                [--video-kbps N]

Without --video-kbps the video is small (about 80 kbit/s: tags of a few hundred
bytes, the hardest case per byte for a reader); with it, inter frames average
the given rate at 25 fps (from half to one and a half times the mean) and key
frame slices are four times the mean, as a live encoder's output looks.

Used as a module: build_stream(**options) returns (bytes, frames).

As an HTTP-FLV source (--serve) it streams the generated stream in real time,
paced by the tags' timestamps, with the faults a live server shows. Each
request picks its own behaviour in the query of GET /live.flv:

  seconds=N       stream length (default 20)           speed=F   pace factor (0: no pacing)
  framing=chunked|sized|eof                            (default chunked)
  html=STATUS     an HTML page with that status instead of the stream
  silent_after=N  N bytes of stream, then nothing on an open connection
  close_after=N   N bytes of stream, then the connection closes
  silent=1        reads the request and never answers
  midstream=1     the FLV header, script and sequence header, then the stream
                  from a later tag, timestamps from 1,000,000 ms, inter frames
                  before the first key frame
  redirect=URL    a 302 to URL (any other path also redirects when asked so)

  flv_stream.py --serve --port-file F [--log requests.jsonl]

It writes its port to the port file once it listens; with --log, one JSON line per
request (path, Host header, bytes sent, whether the client went away).
"""
import argparse
import http.server
import json
import os
import random
import socketserver
import struct
import sys
import threading
import time
import urllib.parse

FPS_MS = 40
AUDIO_MS = 23


def tag(kind, ts, body):
    """One FLV tag with its trailing size: type, 24-bit size, 24-bit timestamp and
    its extension byte, stream id 0."""
    head = struct.pack(">B", kind) + struct.pack(">I", len(body))[1:]
    head += struct.pack(">I", ts & 0xFFFFFF)[1:] + struct.pack(">B", (ts >> 24) & 0xFF)
    head += b"\0\0\0"
    return head + body + struct.pack(">I", len(body) + 11)


def unit(nal_type, size, rng):
    """A NAL unit of the given type and total size (header byte included)."""
    if size > 4096:
        # Large units: the same kind of bytes (never 0, so no start code inside), made faster.
        return bytes([0x60 | nal_type]) + rng.randbytes(size - 1).replace(b"\0", b"\1")
    return bytes([0x60 | nal_type]) + bytes(rng.randrange(1, 256) for _ in range(size - 1))


def length_prefixed(units):
    return b"".join(struct.pack(">I", len(u)) + u for u in units)


def video_body(frame_type, payload):
    # frame type and codec 7 (AVC), packet type 1 (NAL units), composition time 0
    return bytes([(frame_type << 4) | 7, 1, 0, 0, 0]) + payload


def build_stream(seconds=4, seed=1, header=True, junk=0, gap_at=30, back_at=60,
                 damage_every=0, start_ts=0, inter_first=0, video_kbps=0):
    rng = random.Random(seed)
    mean = video_kbps * 1000 // 8 // 25

    def slice_size(low, high, scale=1):
        if not mean:
            return rng.randrange(low, high)
        return rng.randrange(mean * scale // 2, mean * scale * 3 // 2)

    out = bytearray()
    frames = []
    if junk:
        out += bytes(rng.randrange(0, 256) for _ in range(junk))
    if header:
        out += b"FLV\x01\x05\x00\x00\x00\x09" + b"\0\0\0\0"
    out += tag(18, 0, b"\x02\x00\x0aonMetaData\x08\x00\x00\x00\x00\x00\x00\x09")
    # AVC sequence header: configuration version 1, profile, level, 4-byte lengths.
    out += tag(9, 0, bytes([0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1]))
    key_seen = False
    ts = start_ts
    audio_ts = start_ts
    count = seconds * 25
    for i in range(count):
        if i and i == gap_at:
            ts += 600  # a gap in the stream
        elif i and i == back_at:
            ts -= 80  # a step back
        key = i % 25 == 0 and i >= inter_first
        annexb = i % 25 == 12 or (key and i % 50 == 25)
        if key and not annexb:
            units = [unit(6, 12, rng), unit(7, 10, rng), unit(8, 4, rng),
                     unit(5, slice_size(800, 2000, 4), rng)]
            body = video_body(1, length_prefixed(units))
        elif key:
            inner = (b"\0\0\0\x01" + unit(7, 10, rng) + b"\0\0\0\x01" + unit(8, 4, rng)
                     + b"\0\0\x01" + unit(5, slice_size(800, 2000, 4), rng))
            body = video_body(1, struct.pack(">I", len(inner)) + inner)
        elif annexb:
            inner = b"\0\0\0\x01" + unit(1, slice_size(200, 600), rng)
            body = video_body(2, struct.pack(">I", len(inner)) + inner)
        else:
            body = video_body(2, length_prefixed([unit(1, slice_size(100, 700), rng)]))
        damaged = damage_every and not key and i % damage_every == damage_every - 1
        if damaged:
            body = body[:5] + struct.pack(">I", len(body) * 4) + body[9:]
        while audio_ts <= ts:
            out += tag(8, audio_ts & 0xFFFFFFFF,
                       bytes([0xAF, 1]) + bytes(rng.randrange(0, 256) for _ in range(180)))
            audio_ts += AUDIO_MS
        out += tag(9, ts & 0xFFFFFFFF, body)
        if key:
            key_seen = True
        if key_seen and not damaged:
            frames.append((0 if key else 1, ts & 0xFFFFFFFF))
        ts += FPS_MS
    return bytes(out), frames


def tag_pieces(data, header=True):
    """Cuts a stream made by build_stream into (bytes, timestamp) pieces: the file
    header (timestamp of the first tag), then one per tag with its trailing size."""
    pieces = []
    at = 13 if header else 0
    if header:
        pieces.append([data[:13], None])
    while at + 11 <= len(data):
        size = struct.unpack(">I", b"\0" + data[at + 1:at + 4])[0]
        ts = struct.unpack(">I", b"\0" + data[at + 4:at + 7])[0] | (data[at + 7] << 24)
        end = at + 11 + size + 4
        pieces.append([data[at:end], ts])
        at = end
    if header and len(pieces) > 1:
        pieces[0][1] = pieces[1][1]
    return pieces


MID_START_TS = 1000000


def stream_pieces(query):
    seconds = int(query.get("seconds", "20"))
    if query.get("midstream") == "1":
        data, _ = build_stream(seconds, header=False, start_ts=MID_START_TS, inter_first=7)
        pieces = tag_pieces(data, header=False)
        # As a live server does when a viewer joins: the header, the script and
        # the sequence header, then the stream where it stands (from its tenth
        # tag), inter frames before the first key frame.
        ts = pieces[9][1]
        head = [[b"FLV\x01\x05\x00\x00\x00\x09\0\0\0\0", ts], [pieces[0][0], ts], [pieces[1][0], ts]]
        return head + pieces[9:]
    data, _ = build_stream(seconds)
    return tag_pieces(data)


class Source(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self, sent, gone):
        if not self.log_path:
            return
        line = json.dumps({"path": self.path, "host": self.headers.get("Host", ""),
                           "sent": sent, "gone": gone})
        with self.log_lock, open(self.log_path, "a") as f:
            f.write(line + "\n")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if "redirect" in q:
            self.send_response(302)
            self.send_header("Location", q["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.record(0, False)
            return
        if q.get("silent") == "1":
            self.hold()
            self.record(0, True)
            return
        if "html" in q:
            body = b"<html><head><title>Not here</title></head><body>no stream</body></html>\n"
            self.send_response(int(q["html"]))
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.record(len(body), False)
            return
        pieces = stream_pieces(q)
        framing = q.get("framing", "chunked")
        self.send_response(200)
        self.send_header("Content-Type", "video/x-flv")
        if framing == "sized":
            self.send_header("Content-Length", str(sum(len(b) for b, _ in pieces)))
        elif framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        limit = None
        for key in ("silent_after", "close_after"):
            if key in q:
                limit = int(q[key])
        speed = float(q.get("speed", "1"))
        sent, gone = 0, False
        start = time.monotonic()
        ts0 = pieces[0][1] if pieces else 0
        try:
            for data, ts in pieces:
                if speed > 0:
                    due = start + (ts - ts0) / 1000.0 / speed
                    delay = due - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                if limit is not None and sent + len(data) >= limit:
                    data = data[:limit - sent]
                self.send_piece(data, framing)
                sent += len(data)
                if limit is not None and sent >= limit:
                    break
            if limit is not None and "silent_after" in q:
                gone = self.hold()
            elif limit is None and framing == "chunked":
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            gone = True
        self.close_connection = True
        self.record(sent, gone)

    def send_piece(self, data, framing):
        if not data:
            return
        if framing == "chunked":
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        else:
            self.wfile.write(data)
        self.wfile.flush()

    def hold(self):
        """Keeps the connection open, sending nothing, until the client goes away
        (or ten minutes pass). True when the client went away."""
        self.connection.settimeout(600)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            return False
        return True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port, port_file, log_path):
    Source.log_path = log_path
    server = Server(("127.0.0.1", port), Source)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, port_file)
    server.serve_forever()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--serve", action="store_true")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--log")
    p.add_argument("--out")
    p.add_argument("--manifest")
    p.add_argument("--seconds", type=int, default=4)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--no-header", action="store_true")
    p.add_argument("--junk", type=int, default=0)
    p.add_argument("--gap-at", type=int, default=30)
    p.add_argument("--back-at", type=int, default=60)
    p.add_argument("--damage-every", type=int, default=0)
    p.add_argument("--start-ts", type=int, default=0)
    p.add_argument("--inter-first", type=int, default=0,
                   help="frames before the first key frame")
    p.add_argument("--video-kbps", type=int, default=0,
                   help="mean video rate of a live encoder's size (0: small tags)")
    a = p.parse_args(argv)
    if a.serve:
        if not a.port_file:
            p.error("--serve needs --port-file")
        serve(a.port, a.port_file, a.log)
        return 0
    if not a.out or not a.manifest:
        p.error("--out and --manifest are needed")
    data, frames = build_stream(a.seconds, a.seed, not a.no_header, a.junk, a.gap_at,
                                a.back_at, a.damage_every, a.start_ts, a.inter_first,
                                a.video_kbps)
    with open(a.out, "wb") as f:
        f.write(data)
    with open(a.manifest, "w") as f:
        for kind, ts in frames:
            f.write("%d %d\n" % (kind, ts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
