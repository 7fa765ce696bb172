"""Starts every stand-in of the lab and runs until SIGINT or SIGTERM.

  python3 tests/lab/standin --install-path DIR [--platform-mode whole|split|silent|error]
                            [--platform-port N] [--answer JSON] [--no-port-file]
                            [--collector-port N] [--collector-hang]
                            [--tracker-addr A] [--tracker-port N]
                            [--agent-mode ack|none|some|close|garbage|huge]
                            [--content-root DIR] [--content-addr A] [--content-port N]
                            [--logserver-addr A] [--logserver-store DIR]
                            [--stat-addr A]
                            [--ready-file PATH]

Meant to run inside tests/lab/netns-run, where the fixed ports and the server names of the
hosts file are private to the lab. --ready-file is written once every stand-in listens.
"""

import argparse
import json
import os
import signal
import sys
import threading

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    __package__ = "standin"

from standin import platform_api  # noqa: E402
from standin.servers import log  # noqa: E402


def make_platform(args):
    answer = json.loads(args.answer) if args.answer else {}
    api = platform_api.PlatformApi(answer=answer, mode=args.platform_mode,
                                   port=args.platform_port)
    api.start()
    if args.install_path and not args.no_port_file:
        path = platform_api.write_port_file(args.install_path, api.port)
        log("platform", "port file %s" % path)
    return api


def make_agent(args):
    from agent_server import AgentServer
    return AgentServer(mode=args.agent_mode).start()


def make_login(args):
    from login_server import LoginServer, server_entry
    srv = LoginServer(args.login_addr)
    # The node registers with the lab's tracker stand-in.
    srv.configure(tracker_list=[server_entry(args.tracker_addr, [args.tracker_port])])
    return srv.start()


def make_nat(args):
    from nat_server import NatServer
    return NatServer().start()


def make_tracker(args):
    from tracker_server import TrackerServer
    return TrackerServer(args.tracker_addr, (args.tracker_port,)).start()


def make_collector(args):
    from log_collector import LogCollector
    collector = LogCollector("127.0.0.1", args.collector_port).start()
    collector.hang = args.collector_hang
    return collector


def make_peer(args):
    from peer_standin import PeerStandin
    return PeerStandin(args.peer_addr, args.peer_port).start()


def make_stun(args, peer=None):
    from stun_server import StunServer
    srv = StunServer(args.stun_addr, args.stun_port)
    if peer is not None:
        # The node learns of the lab's peer with its first STUN answer and punches it.
        srv.configure(announce_on_first_ping=(peer.peer_id, peer.addr, peer.addr))
    return srv.start()


def make_dispatcher(args):
    from dispatcher_server import DispatcherServer
    return DispatcherServer(args.dispatcher_addr or ("127.0.0.1", "127.0.0.2", "127.0.0.3"),
                            args.dispatcher_port, verbose=True).start()


def make_stat(args):
    from stat_server import StatServer
    return StatServer(args.stat_addr).start()


def make_content(args):
    from standin.content import ContentStandin
    root = args.content_root or os.path.join(os.getcwd(), "lab-content")
    return ContentStandin(root, args.content_addr, args.content_port).start()


def make_logserver(args):
    from log_server import LogServer
    srv = LogServer([args.logserver_addr])
    if args.logserver_store:
        os.makedirs(args.logserver_store, exist_ok=True)
        srv.store = args.logserver_store
    return srv.start()


# Every stand-in of the lab: (name, factory taking the parsed arguments). A new stand-in
# adds its row here.
STANDINS = [
    ("platform", make_platform),
    ("login", make_login),
    ("collector", make_collector),
    ("nat", make_nat),
    ("tracker", make_tracker),
    ("peer", make_peer),
    ("stun", make_stun),
    ("dispatcher", make_dispatcher),
    ("agent", make_agent),
    ("content", make_content),
    ("logserver", make_logserver),
    ("stat", make_stat),
]


def main(argv=None):
    p = argparse.ArgumentParser(prog="standin", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--install-path", help="platform installation path for the port file")
    p.add_argument("--platform-mode", default="whole", choices=platform_api.MODES)
    p.add_argument("--platform-port", type=int, default=platform_api.DEFAULT_PORT)
    p.add_argument("--answer", help="JSON object the platform API answers with")
    p.add_argument("--no-port-file", action="store_true")
    p.add_argument("--login-addr", default="127.0.0.1", help="address of the login service")
    p.add_argument("--collector-port", type=int, default=8885, help="the log collector's port")
    p.add_argument("--collector-hang", action="store_true", help="the log collector never answers")
    p.add_argument("--tracker-addr", default="127.0.0.1", help="address of the tracker")
    p.add_argument("--tracker-port", type=int, default=14763, help="port of the tracker")
    p.add_argument("--stun-addr", default="127.0.0.1", help="address of the STUN service")
    p.add_argument("--stun-port", type=int, default=3478)
    p.add_argument("--peer-addr", default="127.0.0.1", help="address of the lab's peer node")
    p.add_argument("--peer-port", type=int, default=0)
    p.add_argument("--dispatcher-addr", action="append",
                   help="an address of the dispatcher (repeat; default 127.0.0.1-3)")
    p.add_argument("--dispatcher-port", type=int, default=0,
                   help="the dispatcher's port on each address (0: a free one each)")
    p.add_argument("--agent-mode", default="ack",
                   help="the statistics agent's behaviour (agent_server.MODES)")
    p.add_argument("--content-root", help="directory of the content server's file")
    p.add_argument("--content-addr", default="127.0.0.9", help="address of the content server")
    p.add_argument("--content-port", type=int, default=8090)
    p.add_argument("--logserver-addr", default="127.0.0.12",
                   help="address of fleetprobe's log server (port 11700)")
    p.add_argument("--logserver-store", help="directory mirroring the charge-log bytes it holds")
    p.add_argument("--stat-addr", default="127.0.0.11",
                   help="address of fleetprobe's statistics server (ports 11700, 21700, 31700)")
    p.add_argument("--ready-file")
    args = p.parse_args(argv)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    running = []
    try:
        for name, factory in STANDINS:
            if name == "stun":
                peers = [r for (n, _), r in zip(STANDINS, running) if n == "peer"]
                running.append(factory(args, peers[0] if peers else None))
            else:
                running.append(factory(args))
        started = dict(zip((n for n, _ in STANDINS), running))
        if "tracker" in started and "dispatcher" in started:
            # The dispatcher is reached at the addresses of the tracker list: the
            # tracker stand-in hands it the frames of its family.
            started["tracker"].dispatcher = started["dispatcher"]
        if "content" in started and "dispatcher" in started:
            # The lab's one download order goes out through the dispatcher.
            started["content"].dispatcher = started["dispatcher"]
        if args.ready_file:
            with open(args.ready_file, "w") as f:
                f.write("ready\n")
        log("lab", "stand-ins ready: %s" % ", ".join(n for n, _ in STANDINS))
        while not stop.wait(0.5):
            pass
    finally:
        for s in reversed(running):
            s.stop()
        log("lab", "stand-ins stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
