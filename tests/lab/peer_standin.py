"""Stand-in peer node for lab runs and end-to-end tests (Python 3 standard library only).

One UDP socket playing another node of the network. It records every frame it receives
(time, source, command, decoded fields) and, unless told otherwise, answers like a node:

    4401 punch request -> 4402 with the configured permit (punch_permit; None: no answer)
    4403 ping          -> 4404 echoing the stamp, with the sent and received counts
                          computed from the pinger's count like a node does
                          (answer_pings False: no answer; answer_delay > 0: the
                          answer leaves that many seconds later; reported_loss, a
                          fraction, replaces the received count by the sent count less
                          that share (rounded up), as a peer on a lossy link would report)

and it can start things itself: punch the node (4401), ping it with a chosen sent count
(4403), send a leave notice (4412) or subscription traffic (4409, 4411, 4408).
It also keeps the size of every datagram it received (received_bytes), to compare with what
the node counts as sent.

As a program:  peer_standin.py [--addr 127.0.0.1] [--port 0] [--peer-id N]
"""

import argparse
import math
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402
from standin.recording import Watched, matching  # noqa: E402
from standin.servers import FrameUdpServer, log, run_until_signal  # noqa: E402

wire.load_families()

DEFAULT_PEER_ID = 0x7E57000000000001
# A served peer takes bursts of data packets: room for a few thousand of them.
RECEIVE_BUFFER = 8 * 1024 * 1024


class PeerStandin(Watched, FrameUdpServer):
    """A peer node. Every public operation may be called from any thread."""

    name = "peer"

    def __init__(self, host="127.0.0.1", port=0, peer_id=DEFAULT_PEER_ID):
        super().__init__(host, (port,))
        self.peer_id = peer_id
        # Guarded by _cv:
        self.punch_permit = 1
        self.answer_pings = True
        self.answer_delay = 0.0
        self.reported_loss = None
        self._received = []
        self._sizes = []  # (time, datagram size) of every frame that came
        self._timers = []
        self._peer_sent = 0  # the pinger's count at its last ping
        self._recv_since = 0  # messages received since then (punch messages aside)

    @property
    def port(self):
        return self.ports[0]

    @property
    def addr(self):
        return (self.host, self.port)

    def start(self):
        super().start()
        for s in self.sockets:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        return self

    def stop(self):
        with self._cv:
            timers, self._timers = self._timers, []
        for t in timers:
            t.cancel()
        super().stop()

    def handle_frame(self, src, frame):
        d = wire.decode(frame)
        cmd = wire.command_of(frame)
        with self._cv:
            now = time.monotonic()
            self._sizes.append((now, len(frame)))
            self._received.append((now, src, cmd, d.result, d.values))
            self._changed()
            if d.result != wire.OK:
                return None
            if cmd in (4401, 4403, 4412):
                log(self.name, "%s from %s:%d" % (
                    {4401: "punch request", 4403: "ping", 4412: "leave notice"}[cmd],
                    src[0], src[1]))
            if cmd == 4401 and self.punch_permit is not None:
                return wire.encode(4402, {"peerId": self.peer_id,
                                          "dstPeerId": d.values["peerId"],
                                          "isPermit": self.punch_permit})
            # Like a viewer: every message of the node counts, data packets too (the
            # node's count covers everything it sent but punch messages).
            if cmd not in (4401, 4402):
                self._recv_since += 1
            if cmd == 4403 and self.answer_pings:
                v = d.values["sentTotal"]
                sent = recv = 0
                if v != 0 and v > self._peer_sent:
                    sent, recv = v - self._peer_sent, self._recv_since
                self._peer_sent, self._recv_since = v, 0
                if self.reported_loss is not None:
                    recv = sent - int(math.ceil(sent * self.reported_loss))
                answer = wire.encode(4404, {"peerId": self.peer_id,
                                            "sendTime": d.values["sendTime"],
                                            "sent": sent, "recv": recv})
                if self.answer_delay <= 0:
                    return answer
                t = threading.Timer(self.answer_delay, self._send_late, (answer, src))
                t.daemon = True
                self._timers = [x for x in self._timers if x.is_alive()] + [t]
                t.start()
        return None

    def _send_late(self, frame, to):
        try:
            self.sockets[0].sendto(frame, to)
        except OSError:
            pass  # stopped meanwhile

    # ---- messages of its own ----
    def send(self, to, command, values, sock=None):
        (sock or self.sockets[0]).sendto(wire.encode(command, values), to)

    def punch(self, to, dst_peer_id, local=None):
        local = local or self.addr
        self.send(to, 4401, {"peerId": self.peer_id, "localIp": wire.ipv4(local[0]),
                             "localPort": local[1], "natIp": wire.ipv4(self.host),
                             "natPort": self.port, "dstPeerId": dst_peer_id})

    def ping(self, to, sent_total, stamp=1234):
        self.send(to, 4403, {"peerId": self.peer_id, "sendTime": stamp,
                             "sentTotal": sent_total})

    def leave(self, to, reason=0):
        self.send(to, 4412, {"peerId": self.peer_id, "reason": reason})

    def range_request(self, to, request_id=1):
        self.send(to, 4409, {"srcPeerId": self.peer_id, "m_requestId": request_id,
                             "m_taskId": 1, "m_resId": "res", "m_ranges": {0: 1023},
                             "m_valueList": [], "m_filename": "f"})

    # ---- what came ----
    def received(self, command=None):
        with self._cv:
            return matching(self._received, command, key=lambda r: r[2])

    def wait_received(self, count, command=None, timeout=30.0):
        self.wait_for(lambda s: len(s.received(command)) >= count, timeout)
        return self.received(command)

    def received_bytes(self, before=None):
        """(datagrams, bytes) received, all or those received before monotonic time
        `before`; sizes are whole datagrams, frame head and tail included."""
        with self._cv:
            sizes = [n for t, n in self._sizes if before is None or t < before]
        return len(sizes), sum(sizes)


def forger_socket(host="127.0.0.1"):
    """A plain UDP socket at another port, to send frames that claim someone else's id."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    s.settimeout(0.2)
    return s


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--addr", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--peer-id", type=lambda t: int(t, 0), default=DEFAULT_PEER_ID)
    args = p.parse_args(argv)
    return run_until_signal(PeerStandin(args.addr, args.port, args.peer_id))


if __name__ == "__main__":
    sys.exit(main())
