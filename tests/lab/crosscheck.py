"""The checks that a program's C++ catalogue and its Python reference codec agree, shared
by seednode's (wire.py) and fleetprobe's (fleetprobe_wire.py) cross-checks.

A test class mixes one in with unittest.TestCase and names its codec (a module with
LAYOUTS, encode and decode), its golden frames folder, its golden tool and a seed:

* GoldenChecks: every golden frame (made by the C++ encoders) decodes here with result 0
  and re-encodes to the same bytes.
* CppChecks: both sides know the same set of commands, and frames encoded here from random
  member values decode in C++ (the golden tool's reencode) and come back byte for byte.
"""

import os
import random
import subprocess
import tempfile

RANDOM_FRAMES_PER_CLASS = 40


class GoldenChecks:
    codec = None
    golden = None

    def golden_files(self):
        return sorted(f for f in os.listdir(self.golden) if f.endswith(".bin"))

    def read_golden(self, name):
        with open(os.path.join(self.golden, name), "rb") as fh:
            return fh.read()

    def test_every_golden_frame_decodes_and_reencodes_here(self):
        files = self.golden_files()
        self.assertTrue(files)
        for name in files:
            with self.subTest(name):
                frame = self.read_golden(name)
                cmd = int(name.split("_")[0])
                self.assertIn(cmd, self.codec.LAYOUTS, "no Python layout for %d" % cmd)
                self.assertEqual(name.split("_")[1], self.codec.LAYOUTS[cmd].name)
                d = self.codec.decode(frame)
                self.assertEqual(d.result, 0)
                self.assertEqual(self.codec.encode(cmd, d.values, seq=d.seq), frame)


class CppChecks:
    codec = None
    tool = None
    seed = 0

    def test_same_commands_on_both_sides(self):
        out = subprocess.run([self.tool, "list"], check=True, capture_output=True,
                             text=True).stdout
        cpp = {int(line.split()[0]): line.split()[1] for line in out.splitlines()}
        py = {c: lay.name for c, lay in self.codec.LAYOUTS.items()}
        self.assertEqual(cpp, py)

    def test_cpp_decodes_and_reencodes_python_frames(self):
        rng = random.Random(self.seed)
        with tempfile.TemporaryDirectory() as tmp:
            src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
            os.mkdir(src)
            os.mkdir(dst)
            frames = {}
            for cmd, lay in sorted(self.codec.LAYOUTS.items()):
                for i in range(RANDOM_FRAMES_PER_CLASS):
                    values = lay.sample(rng)
                    f = self.codec.encode(cmd, values, seq=rng.randrange(1 << 32))
                    self.assertEqual(f.skipped, 0)
                    name = "%d_%s_%d.bin" % (cmd, lay.name, i)
                    frames[name] = f
                    with open(os.path.join(src, name), "wb") as fh:
                        fh.write(f)
            res = subprocess.run([self.tool, "reencode", src, dst], capture_output=True,
                                 text=True)
            self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
            for name, f in sorted(frames.items()):
                with self.subTest(name):
                    with open(os.path.join(dst, name), "rb") as fh:
                        self.assertEqual(fh.read().hex(), f.hex())
