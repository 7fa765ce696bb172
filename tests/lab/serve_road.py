"""The end of the lab's road: a peer fetches a range of a cached file from the node.

    serve_road.py put --cache DIR            puts the road's file into the cache directory
                                             (before the node starts; the cache's format:
                                             124-byte little-endian header, then the data)
    serve_road.py fetch --pid P --mac M      punches the node's UDP sockets until its peer
                  [--source F --cache DIR]   socket answers, asks for a range, acknowledges with
                                             gaps, takes the resends and compares the range
                                             with the source; exit 0 when byte-identical. With
                                             --source, the file is the one the node downloads
                                             itself (resource id: the SHA-1 of F): the fetch
                                             waits until its cache file holds F whole
"""

import argparse
import hashlib
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import labwait  # noqa: E402
import wire  # noqa: E402
from peer_standin import PeerStandin  # noqa: E402

RES_ID = "fedcba9876543210fedcba9876543210fedcba98"
PEER_ID = 0x0D0D0D0D0D04
SIZE = 200 * 1024 + 77
START, END = 3000, 3000 + 30 * 1024 + 500  # 31 packets, the last of 501 bytes
LOST = {2, 9, 30}


def source_bytes(size=SIZE):
    return bytes((i * 151 + (i >> 9) * 3 + 11) & 0xFF for i in range(size))


def put(cache_root, res_id=RES_ID, data=None):
    data = source_bytes() if data is None else data
    head = (b"DIZU" + struct.pack("<IIQ", 1, 124, len(data)) + res_id.encode() + b"a" * 40
            + struct.pack("<QQII", 0, 0, 0, 0))
    assert len(head) == 124
    d = os.path.join(cache_root, res_id[:2])
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, res_id), "wb") as f:
        f.write(head + data)


def node_id_of(mac):
    octets = [int(x, 16) for x in mac.split(":")]
    return sum(b << (8 * i) for i, b in enumerate(octets))


def udp_ports_of(pid):
    """The loopback-reachable UDP ports the process has bound (its socket inodes matched
    against /proc/net/udp)."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    with open("/proc/%d/net/udp" % pid) as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[9] in inodes:
                ports.append(int(cols[1].split(":")[1], 16))
    return ports


def find_node(peer, pid, node_id, timeout):
    """Punches every UDP port of the node's process until one answers: the node's peer
    socket. Returns its address or None. timeout is stretched for the build (labwait)."""
    end = time.monotonic() + labwait.scaled(timeout)
    while time.monotonic() < end:
        try:
            ports = udp_ports_of(pid)
        except OSError:
            ports = []
        for port in ports:
            peer.punch(("127.0.0.1", port), node_id)
        answers = peer.wait_received(1, 4402, timeout=1)
        if answers and answers[0][4].get("isPermit") == 1:
            return answers[0][1]
    return None


def wait_cached(cache_root, res_id, data, timeout):
    """Waits until the cache file of res_id holds data whole after its header."""
    path = os.path.join(cache_root, res_id[:2], res_id)

    def whole():
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            return False
        return len(body) >= len(data) and body[len(body) - len(data):] == data

    return bool(labwait.wait_for(whole, timeout, "cache file %s holding the source whole"
                                 % res_id))


def ack_pieces(count, got):
    """The pieces of an acknowledgement of a range of count packets: one 32-packet bitmap
    each, a bit set for every packet index in got."""
    pieces = []
    for base in range(0, count, 32):
        width = min(32, count - base)
        pieces.append({"startPktSeq": base, "maxPktId": width - 1,
                       "bitmap": sum(1 << k for k in range(width) if base + k in got)})
    return pieces


def fetch(pid, node_id, timeout=30, res_id=RES_ID, source=None):
    """Returns (ok, text)."""
    source = source_bytes() if source is None else source
    peer = PeerStandin("127.0.0.1", 0, PEER_ID).start()
    try:
        node = find_node(peer, pid, node_id, timeout)
        if node is None:
            return False, "no UDP socket of the node admitted the punch"
        peer.send(node, 4409, {"srcPeerId": PEER_ID, "m_requestId": 1, "m_taskId": 1,
                               "m_resId": res_id, "m_ranges": {START: END},
                               "m_valueList": [], "m_filename": "road.mp4"})
        rsp = peer.wait_received(1, 4410, timeout=5)
        if not rsp or rsp[0][4]["result"] != 0:
            return False, "range refused: %r" % (rsp[0][4] if rsp else None)
        count = (END - START) // 1024 + 1

        def data_packets(flags):
            return [r[4] for r in peer.received(4407)
                    if r[3] == wire.OK and r[4]["m_flags"] == flags]

        if not peer.wait_for(lambda p: len(data_packets(0)) >= count, 10, "the range's packets"):
            return False, "only %d of %d packets came" % (len(data_packets(0)), count)
        got = {}
        for p in data_packets(0):
            i = (p["offset"] - START) // 1024
            if i not in LOST:
                got[i] = p["data"]
        pieces = ack_pieces(count, got)
        peer.send(node, 4408, {"peerId": PEER_ID, "taskId": 1, "requestId": 1,
                               "fileName": res_id, "m_pieceInfo": pieces})
        if not peer.wait_for(lambda p: len(data_packets(1)) >= len(LOST), 5, "the resends"):
            return False, "the resends did not come"
        for p in data_packets(1):
            got[(p["offset"] - START) // 1024] = p["data"]
        whole = b"".join(got.get(i, b"") for i in range(count))
        if whole != source[START:END + 1]:
            return False, "the reassembled range differs from the source"
        return True, "range [%d, %d] (%d packets, %d resent) byte-identical" % (
            START, END, count, len(LOST))
    finally:
        peer.stop()


def main(argv=None):
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    p = sub.add_parser("put")
    p.add_argument("--cache", required=True)
    f = sub.add_parser("fetch")
    f.add_argument("--pid", type=int, required=True)
    f.add_argument("--mac", required=True)
    f.add_argument("--timeout", type=float, default=30)
    f.add_argument("--source", help="the file the node downloads itself")
    f.add_argument("--cache", help="the node's cache directory (with --source)")
    a = ap.parse_args(argv)
    if a.what == "put":
        put(a.cache)
        return 0
    if a.source:
        with open(a.source, "rb") as f:
            data = f.read()
        res_id = hashlib.sha1(data).hexdigest()
        if not wait_cached(a.cache, res_id, data, a.timeout):
            print("peer road: the download %s did not reach the cache whole" % res_id)
            return 1
        ok, text = fetch(a.pid, node_id_of(a.mac), a.timeout, res_id, data)
        text = "downloaded file %s: %s" % (res_id, text)
    else:
        ok, text = fetch(a.pid, node_id_of(a.mac), a.timeout)
    print("peer road: " + text)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
