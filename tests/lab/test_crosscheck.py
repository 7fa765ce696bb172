"""The C++ codec and this reference codec agree on every catalogued message.

* Every golden frame (made by the C++ encoders, tests/data/frames) decodes here with result 0
  and re-encodes to the same bytes.
* Frames encoded here from random member values decode in C++ (golden_frames reencode) and
  come back byte for byte.
* Both sides know the same set of commands.

Run by ctest, which sets ZEL_GOLDEN_TOOL and ZEL_GOLDEN_DIR.
"""

import os
import random
import subprocess
import tempfile
import unittest

import wire

wire.load_families()

TOOL = os.environ.get("ZEL_GOLDEN_TOOL")
GOLDEN = os.environ.get("ZEL_GOLDEN_DIR",
                        os.path.join(os.path.dirname(__file__), "..", "data", "frames"))
RANDOM_FRAMES_PER_CLASS = 40


def golden_files():
    return sorted(f for f in os.listdir(GOLDEN) if f.endswith(".bin"))


class GoldenFrames(unittest.TestCase):
    def test_every_golden_frame_decodes_and_reencodes_here(self):
        files = golden_files()
        self.assertTrue(files)
        for name in files:
            with self.subTest(name):
                with open(os.path.join(GOLDEN, name), "rb") as fh:
                    frame = fh.read()
                cmd = int(name.split("_")[0])
                self.assertIn(cmd, wire.LAYOUTS, "no Python layout for %d" % cmd)
                self.assertEqual(name.split("_")[1], wire.LAYOUTS[cmd].name)
                d = wire.decode(frame)
                self.assertEqual(d.result, 0)
                self.assertEqual(wire.encode(cmd, d.values, seq=d.seq), frame)


@unittest.skipUnless(TOOL, "ZEL_GOLDEN_TOOL not set (run through ctest)")
class CppAgainstPython(unittest.TestCase):
    def test_same_commands_on_both_sides(self):
        out = subprocess.run([TOOL, "list"], check=True, capture_output=True, text=True).stdout
        cpp = {int(line.split()[0]): line.split()[1] for line in out.splitlines()}
        py = {c: lay.name for c, lay in wire.LAYOUTS.items()}
        self.assertEqual(cpp, py)

    def test_cpp_decodes_and_reencodes_python_frames(self):
        rng = random.Random(1234)
        with tempfile.TemporaryDirectory() as tmp:
            src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
            os.mkdir(src)
            os.mkdir(dst)
            frames = {}
            for cmd, lay in sorted(wire.LAYOUTS.items()):
                for i in range(RANDOM_FRAMES_PER_CLASS):
                    values = lay.sample(rng)
                    f = wire.encode(cmd, values, seq=rng.randrange(1 << 32))
                    self.assertEqual(f.skipped, 0)
                    name = "%d_%s_%d.bin" % (cmd, lay.name, i)
                    frames[name] = f
                    with open(os.path.join(src, name), "wb") as fh:
                        fh.write(f)
            res = subprocess.run([TOOL, "reencode", src, dst], capture_output=True, text=True)
            self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
            for name, f in sorted(frames.items()):
                with self.subTest(name):
                    with open(os.path.join(dst, name), "rb") as fh:
                        self.assertEqual(fh.read().hex(), f.hex())


if __name__ == "__main__":
    unittest.main()
