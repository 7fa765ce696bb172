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

Used as a module by the live download's stream source: build_stream(**options)
returns (bytes, frames).
"""
import argparse
import random
import struct
import sys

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
    return bytes([0x60 | nal_type]) + bytes(rng.randrange(1, 256) for _ in range(size - 1))


def length_prefixed(units):
    return b"".join(struct.pack(">I", len(u)) + u for u in units)


def video_body(frame_type, payload):
    # frame type and codec 7 (AVC), packet type 1 (NAL units), composition time 0
    return bytes([(frame_type << 4) | 7, 1, 0, 0, 0]) + payload


def build_stream(seconds=4, seed=1, header=True, junk=0, gap_at=30, back_at=60,
                 damage_every=0, start_ts=0, inter_first=0):
    rng = random.Random(seed)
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
                     unit(5, rng.randrange(800, 2000), rng)]
            body = video_body(1, length_prefixed(units))
        elif key:
            inner = (b"\0\0\0\x01" + unit(7, 10, rng) + b"\0\0\0\x01" + unit(8, 4, rng)
                     + b"\0\0\x01" + unit(5, rng.randrange(800, 2000), rng))
            body = video_body(1, struct.pack(">I", len(inner)) + inner)
        elif annexb:
            inner = b"\0\0\0\x01" + unit(1, rng.randrange(200, 600), rng)
            body = video_body(2, struct.pack(">I", len(inner)) + inner)
        else:
            body = video_body(2, length_prefixed([unit(1, rng.randrange(100, 700), rng)]))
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


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", required=True)
    p.add_argument("--manifest", required=True)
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
    a = p.parse_args(argv)
    data, frames = build_stream(a.seconds, a.seed, not a.no_header, a.junk, a.gap_at,
                                a.back_at, a.damage_every, a.start_ts, a.inter_first)
    with open(a.out, "wb") as f:
        f.write(data)
    with open(a.manifest, "w") as f:
        for kind, ts in frames:
            f.write("%d %d\n" % (kind, ts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
