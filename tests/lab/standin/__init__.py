"""Stand-in servers for running seednode in a private network (Python 3 standard library).

servers.py      frame-cutting TCP and UDP server bases on the shared frame codec (wire.py)
platform_api.py the device platform's local HTTP API and its port file
__main__.py     starts every stand-in of the lab and runs until stopped:
                python3 tests/lab/standin --install-path DIR [--platform-mode MODE] ...

A new stand-in subclasses a base of servers.py and adds itself to STANDINS in __main__.py.
"""

import os
import sys

# wire.py and the msgs_*.py families live one directory up.
_LAB = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _LAB not in sys.path:
    sys.path.insert(0, _LAB)
