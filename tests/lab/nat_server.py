"""Stand-in NAT detection service for lab runs and end-to-end tests (standard library only).

It listens on UDP on two addresses (127.0.0.1 and 127.0.0.2 by default, the two addresses
the lab's hosts file gives the service's name), each on all six NAT ports, and answers the
probe steps of 8401 with 8402, carrying the address and port it saw the probe come from:

    step 1  answered from the address that received it
    step 2  answered from the second address (the probe asks the second server to answer)
    step 3  answered from the address that received it (the second)
    step 4  answered from the address that received it

Each step follows a policy:

    answer     answer as above
    ignore     record, never answer
    alter      answer with the mapped port changed (a symmetric NAT)
    twice      answer, and answer the same step again a moment later (a late duplicate)

A policy may also be set for one source port only: it then applies to the probes sent from
that port and overrides the policy of the step, so one node's two detectors (one on a port
mapped on a gateway) can be shown two different kinds of NAT.

Every probe is recorded (time, receiving address and port, step, decoded fields, sender)
with the time its answer left, and logged once handled with both times, so that a test can
tell a detection that concluded wrongly from one that was answered too late to conclude
otherwise. Policies can be changed while the service runs.

As a program:  nat_server.py [--addr 127.0.0.1 --addr 127.0.0.2] [--policy 2=ignore ...]
                             [--port-policy 7000:2=answer ...] [--ready-file PATH]
--ready-file is written once every socket listens.
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402
from standin.recording import Watched  # noqa: E402
from standin.servers import FrameUdpServer, log, run_until_signal  # noqa: E402

wire.load_families()

NAT_PORTS = (10851, 20851, 30851, 40851, 50851, 60851)
POLICIES = ("answer", "ignore", "alter", "twice")
LATE_S = 0.25  # the delay of the duplicate of "twice"
DEFAULT_ADDRS = ("127.0.0.1", "127.0.0.2")


class Probe:
    def __init__(self, when, server, port, step, values, sender):
        self.when = when
        self.server = server  # the receiving address
        self.port = port  # the receiving port
        self.step = step
        self.values = values
        self.sender = sender  # (address, port)
        self.answered = None  # when the answer left (monotonic), once it did

    def __repr__(self):
        return "Probe(step=%d, server=%s:%d, from=%s:%d)" % (
            (self.step, self.server, self.port) + tuple(self.sender))


class _Endpoint(FrameUdpServer):
    """One address and port of the service; frames go to the owning service."""

    def __init__(self, service, host, port):
        super().__init__(host, (port,))
        self.service = service
        self.name = "nat"

    def handle_frame(self, peer, frame):
        return self.service._on_probe(self, peer, frame)


class NatServer(Watched):
    """The NAT detection service on two addresses. Every public operation may be called from
    any thread."""

    name = "nat"

    def __init__(self, addrs=DEFAULT_ADDRS, ports=NAT_PORTS):
        super().__init__()
        self.addrs = tuple(addrs)
        self._endpoints = [_Endpoint(self, a, p) for a in addrs for p in ports]
        # Guarded by _cv:
        self.policy = {1: "answer", 2: "answer", 3: "answer", 4: "answer"}
        self.port_policy = {}  # source port -> {step: policy}, over self.policy
        self._probes = []

    def start(self):
        for e in self._endpoints:
            e.start()
        return self

    def stop(self):
        for e in self._endpoints:
            e.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set_policy(self, step, policy, source_port=None):
        """The policy of a step; with source_port, for the probes from that port only."""
        if policy not in POLICIES:
            raise ValueError(policy)
        with self._cv:
            if source_port is None:
                self.policy[step] = policy
            else:
                self.port_policy.setdefault(source_port, {})[step] = policy

    def _policy_of(self, step, source_port):
        """Caller holds _cv."""
        own = self.port_policy.get(source_port, {})
        return own.get(step, self.policy.get(step, "ignore"))

    def probes(self, step=None):
        with self._cv:
            return [p for p in self._probes if step is None or p.step == step]

    def _on_probe(self, endpoint, peer, frame):
        dec = wire.decode(frame, 8401)
        if dec.result != wire.OK:
            log(self.name, "undecodable probe from %s:%d dropped" % peer)
            return None
        step = dec.values["m_cmd"]
        port = endpoint.ports[0]
        probe = Probe(endpoint.arrived(), endpoint.host, port, step, dec.values, peer)
        with self._cv:
            self._probes.append(probe)
            policy = self._policy_of(step, peer[1])
            self._changed()
        if policy != "ignore":
            self._answer(endpoint, probe, policy)
        # Logged once handled, with the arrival (the node's send, on loopback) and the
        # answer's departure, both on time.monotonic()'s scale.
        log(self.name, "step %d from %s:%d on %s: %s, arrived %.6f%s" % (
            step, peer[0], peer[1], endpoint.host, policy, probe.when,
            "" if probe.answered is None else ", answered %.6f" % probe.answered))
        return None

    def _answer(self, endpoint, probe, policy):
        """Sends the answer itself, so that its time is taken once it has left."""
        peer = probe.sender
        mapped_port = (peer[1] % 65535) + 1 if policy == "alter" else peer[1]
        answer = wire.encode(8402, {"m_cmd": probe.step, "natIp": wire.ipv4(peer[0]),
                                    "natPort": mapped_port})
        if policy == "twice":
            late = threading.Timer(LATE_S, self._send_late, (endpoint, answer, peer))
            late.daemon = True
            late.start()
        sender = endpoint
        if probe.step == 2 and len(self.addrs) > 1:
            # The second server answers from its own address, on the port probed.
            for other in self._endpoints:
                if (other.host == self.addrs[1] and other.ports[0] == probe.port
                        and other.sockets):
                    sender = other
                    break
        try:
            sender.sockets[0].sendto(answer, peer)
        except OSError as e:
            log(self.name, "answer to %s:%d failed: %s" % (peer[0], peer[1], e))
            return
        with self._cv:
            probe.answered = time.monotonic()
            self._changed()

    def _send_late(self, endpoint, answer, peer):
        try:
            endpoint.sockets[0].sendto(answer, peer)
        except OSError:
            pass


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--addr", action="append", default=None)
    ap.add_argument("--policy", action="append", default=[], help="step=answer|ignore|alter")
    ap.add_argument("--port-policy", action="append", default=[],
                    help="sourceport:step=answer|ignore|alter, for probes from that port")
    ap.add_argument("--ready-file")
    args = ap.parse_args(argv)
    srv = NatServer(tuple(args.addr) if args.addr else DEFAULT_ADDRS)
    for p in args.policy:
        step, _, what = p.partition("=")
        srv.set_policy(int(step), what)
    for p in args.port_policy:
        port, _, rest = p.partition(":")
        step, _, what = rest.partition("=")
        srv.set_policy(int(step), what, source_port=int(port))

    def ready():
        if args.ready_file:
            with open(args.ready_file, "w") as f:
                f.write("ready\n")

    return run_until_signal(srv, ready=ready)


if __name__ == "__main__":
    sys.exit(main())
