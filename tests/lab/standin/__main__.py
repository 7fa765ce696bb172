"""Starts every stand-in of the lab and runs until SIGINT or SIGTERM.

  python3 tests/lab/standin --install-path DIR [--platform-mode whole|split|silent|error]
                            [--platform-port N] [--answer JSON] [--no-port-file]
                            [--agent-mode ack|none|some|close|garbage|huge] [--ready-file PATH]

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
    from login_server import LoginServer
    return LoginServer(args.login_addr).start()


# Every stand-in of the lab: (name, factory taking the parsed arguments). A new stand-in
# adds its row here.
STANDINS = [
    ("platform", make_platform),
    ("login", make_login),
    ("agent", make_agent),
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
    p.add_argument("--agent-mode", default="ack",
                   help="the statistics agent's behaviour (agent_server.MODES)")
    p.add_argument("--ready-file")
    args = p.parse_args(argv)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    running = []
    try:
        for name, factory in STANDINS:
            running.append(factory(args))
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
