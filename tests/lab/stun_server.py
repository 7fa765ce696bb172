"""Stand-in STUN service for lab runs and end-to-end tests (Python 3 standard library only).

One UDP socket. It answers every keep-alive ping (3401) with 3402 carrying the address and
port it saw the ping come from and the ping's own time stamp, records every frame (time,
source, command, decoded fields), can announce a peer to the node (3405, sent to the address
the last ping came from) and can fall silent (record, never answer).

As a program:  stun_server.py [--addr 127.0.0.1] [--port 3478]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402
from standin.recording import Watched, matching  # noqa: E402
from standin.servers import FrameUdpServer, log, run_until_signal  # noqa: E402

wire.load_families()

DEFAULT_PORT = 3478


class Received:
    def __init__(self, when, source, command, result, values):
        self.when = when
        self.source = source  # (ip text, port)
        self.command = command
        self.result = result
        self.values = values

    def __repr__(self):
        return "Received(%s:%d, cmd=%d)" % (self.source[0], self.source[1], self.command)


class StunServer(Watched, FrameUdpServer):
    """The STUN service. Every public operation may be called from any thread."""

    name = "stun"

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT):
        super().__init__(host, (port,))
        # Guarded by _cv:
        self.silent = False
        self.ret_code = 0
        # (peer id, local, nat): announced with the answer to the first ping of a node.
        self.announce_on_first_ping = None
        self._received = []
        self._node = None  # where the last ping came from

    @property
    def port(self):
        return self.ports[0]

    def handle_frame(self, peer, frame):
        d = wire.decode(frame)
        cmd = wire.command_of(frame)
        with self._cv:
            self._received.append(Received(self.arrived(), peer, cmd, d.result, d.values))
            first = cmd == 3401 and self._node is None
            if cmd == 3401:
                self._node = peer
            self._changed()
            if self.silent or cmd != 3401 or d.result != wire.OK:
                return None
            code = self.ret_code
            pending = self.announce_on_first_ping if first else None
        replies = [wire.encode(3402, {"retCode": code, "msg": "ok" if code == 0 else "refused",
                                      "natIp": wire.ipv4(peer[0]), "natPort": peer[1],
                                      "sendTime": d.values["sendTime"]})]
        if pending is not None:
            replies.append(self._announcement(*pending))
            log(self.name, "announcing peer %d to %s:%d" % (pending[0], peer[0], peer[1]))
        return replies

    def node_addr(self):
        with self._cv:
            return self._node

    def announce(self, peer_id, local, nat, to=None):
        """Tells the node (default: where the last ping came from) that peer `peer_id` with
        local and public addresses (ip text, port) wants to reach it."""
        target = to or self.node_addr()
        self.sockets[0].sendto(self._announcement(peer_id, local, nat), target)
        log(self.name, "announced peer %d to %s:%d" % (peer_id, target[0], target[1]))

    @staticmethod
    def _announcement(peer_id, local, nat):
        return wire.encode(3405, {"peerId": peer_id, "localIp": wire.ipv4(local[0]),
                                  "localPort": local[1], "natIp": wire.ipv4(nat[0]),
                                  "natPort": nat[1]})

    def received(self, command=None):
        with self._cv:
            return matching(self._received, command)

    def wait_received(self, count, command=None, timeout=30.0):
        self.wait_for(lambda s: len(s.received(command)) >= count, timeout,
                      "%d datagrams of command %s at %s" % (count, command, self.name))
        return self.received(command)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--addr", default="127.0.0.1")
    p.add_argument("--port", type=int, default=DEFAULT_PORT)
    args = p.parse_args(argv)
    return run_until_signal(StunServer(args.addr, args.port))


if __name__ == "__main__":
    sys.exit(main())
