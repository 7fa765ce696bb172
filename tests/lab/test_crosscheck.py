"""The C++ codec and this reference codec agree on every catalogued message.

* Every golden frame (made by the C++ encoders, tests/data/frames) decodes here with result 0
  and re-encodes to the same bytes.
* Frames encoded here from random member values decode in C++ (golden_frames reencode) and
  come back byte for byte.
* Both sides know the same set of commands.

Run by ctest, which sets ZEL_GOLDEN_TOOL and ZEL_GOLDEN_DIR.
"""

import os
import unittest

import crosscheck
import wire

wire.load_families()

TOOL = os.environ.get("ZEL_GOLDEN_TOOL")
GOLDEN = os.environ.get("ZEL_GOLDEN_DIR",
                        os.path.join(os.path.dirname(__file__), "..", "data", "frames"))


class GoldenFrames(crosscheck.GoldenChecks, unittest.TestCase):
    codec = wire
    golden = GOLDEN


@unittest.skipUnless(TOOL, "ZEL_GOLDEN_TOOL not set (run through ctest)")
class CppAgainstPython(crosscheck.CppChecks, unittest.TestCase):
    codec = wire
    tool = TOOL
    seed = 1234


if __name__ == "__main__":
    unittest.main()
