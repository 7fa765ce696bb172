"""Tests of the include-direction check on small trees made in a temporary directory."""

import os
import tempfile
import unittest

import check_layers

# seednode's own parts; fleetprobe's libraries must never reach them.
SEEDNODE_OWN = {"protocol_node", "core_node", "http", "cache", "upload", "agent", "stats"}


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


# Headers that the includes of the cases land on.
HEADERS = {
    "src/base/utils.h": "#pragma once\n",
    "src/stats/store/stats_mgr.h": "#pragma once\n",
    "src/stats/report.h": "#pragma once\n",
    "src/net/link_base.h": "#pragma once\n",
    "src/core/trans_thread.h": "#pragma once\n",
    "src/core/node/trans_mgr.h": "#pragma once\n",
    "src/protocol/base_msg.h": "#pragma once\n",
    "src/protocol/node/login_msgs.h": '#include "protocol/base_msg.h"\n',
    "src/fleetprobe/core/trans_mgr.h": "#pragma once\n",
    "tests/support/loopback.h": "#pragma once\n",
    "tests/support/support/nested.h": '#include "base/utils.h"\n',
    "apps/seednode/node_slots.h": "#pragma once\n",
}


class CheckLayersTest(unittest.TestCase):
    def check(self, files):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {**HEADERS, **files})
            faults, _ = check_layers.check(root)
            return faults

    def test_edges(self):
        # (name, file, its text, the faults expected; "" for none)
        cases = [
            ("an allowed edge passes", "src/net/link_base.cpp",
             '#include "net/link_base.h"\n#include "base/utils.h"\n', []),
            ("a wrong edge names file, line, include, both libraries and the allowed list",
             "src/net/link_base.cpp",
             '#include "net/link_base.h"\n\n#include "core/trans_thread.h"\n',
             ["src/net/link_base.cpp:3: net must not include core/trans_thread.h (core); "
              "net may include: base"]),
            ("the lowest layer may include only itself", "src/base/utils.cpp",
             '#include "net/link_base.h"\n',
             ["src/base/utils.cpp:1: base must not include net/link_base.h (net); "
              "base may include: nothing but its own headers"]),
            ("system includes are free", "src/base/utils.cpp",
             "#include <core/trans_thread.h>\n#include <vector>\n", []),
            ("the longest directory decides: core/node is not core", "src/core/trans_thread.cpp",
             '#include "core/node/trans_mgr.h"\n',
             ["src/core/trans_thread.cpp:1: core must not include core/node/trans_mgr.h "
              "(core_node); core may include: base, net, protocol"]),
            ("the engine counts through base: the statistics store and the reports sit above",
             "src/net/link_base.cpp",
             '#include "stats/store/stats_mgr.h"\n#include "stats/report.h"\n',
             ["src/net/link_base.cpp:1: net must not include stats/store/stats_mgr.h "
              "(stats_store); net may include: base",
              "src/net/link_base.cpp:2: net must not include stats/report.h (stats); "
              "net may include: base"]),
            ("a unit test may include the test support", "src/net/link_base_test.cpp",
             '#include "support/loopback.h"\n#include "base/utils.h"\n', []),
            ("a test-only header beside the tests may too", "src/net/net_test_support.h",
             '#include "support/loopback.h"\n', []),
            ("library code may not", "src/net/link_base.cpp",
             '#include "support/loopback.h"\n',
             ["src/net/link_base.cpp:1: net must not include support/loopback.h (test_support); "
              "net may include: base"]),
            ("a test may not reach past its library's layers", "src/net/link_base_test.cpp",
             '#include "core/trans_thread.h"\n',
             ["src/net/link_base_test.cpp:1: net must not include core/trans_thread.h (core); "
              "net's tests may include: base, test_support"]),
            ("the test support stays on the shared layers", "tests/support/loopback.cpp",
             '#include "support/loopback.h"\n#include "core/node/trans_mgr.h"\n',
             ["tests/support/loopback.cpp:2: test_support must not include "
              "core/node/trans_mgr.h (core_node); test_support may include: "
              "base, stats_store, net, protocol, core"]),
            ("fleetprobe never reaches seednode's own parts", "src/fleetprobe/core/main.cpp",
             '#include "core/trans_thread.h"\n#include "core/node/trans_mgr.h"\n',
             ["src/fleetprobe/core/main.cpp:2: fleetprobe_core must not include "
              "core/node/trans_mgr.h (core_node); fleetprobe_core may include: "
              "base, net, protocol, core"]),
            ("the shared core never sees seednode's catalogue", "src/core/nat_mgr.cpp",
             '#include "protocol/base_msg.h"\n#include "protocol/node/login_msgs.h"\n',
             ["src/core/nat_mgr.cpp:2: core must not include protocol/node/login_msgs.h "
              "(protocol_node); core may include: base, net, protocol"]),
            ("nor does the tests' shared support", "tests/support/messages.h",
             '#include "protocol/node/login_msgs.h"\n',
             ["tests/support/messages.h:1: test_support must not include "
              "protocol/node/login_msgs.h (protocol_node); test_support may include: "
              "base, stats_store, net, protocol, core"]),
            ("seednode's own libraries use its catalogue", "src/upload/node_mgr.cpp",
             '#include "protocol/node/login_msgs.h"\n#include "core/node/trans_mgr.h"\n', []),
            ("fleetprobe's catalogue stands on the codec core alone",
             "src/fleetprobe/protocol/node_report.cpp",
             '#include "protocol/base_msg.h"\n#include "fleetprobe/core/trans_mgr.h"\n',
             ["src/fleetprobe/protocol/node_report.cpp:2: fleetprobe_protocol must not include "
              "fleetprobe/core/trans_mgr.h (fleetprobe_core); fleetprobe_protocol may include: "
              "base, protocol"]),
            ("fleetprobe never reaches seednode's catalogue", "src/fleetprobe/core/nat.cpp",
             '#include "protocol/node/login_msgs.h"\n',
             ["src/fleetprobe/core/nat.cpp:1: fleetprobe_core must not include "
              "protocol/node/login_msgs.h (protocol_node); fleetprobe_core may include: "
              "base, net, protocol, core"]),
            ("an include beside the file resolves there", "apps/seednode/main.cpp",
             '#include "node_slots.h"\n#include "core/node/trans_mgr.h"\n', []),
            ("an include that names no file is a fault", "src/net/link_base.cpp",
             '#include "base/utlis.h"\n',
             ["src/net/link_base.cpp:1: net includes base/utlis.h, which is no file beside it, "
              "under src/ or under tests/support"]),
            ("support headers may sit in a directory of their own", "src/net/link_base_test.cpp",
             '#include "support/nested.h"\n', []),
            ("a commented-out include does not count", "src/base/utils.cpp",
             '// #include "core/trans_thread.h"\n', []),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.check({path: text}), expected)

    def test_directories(self):
        cases = [
            ("a library directory the table does not know fails", "src/widgets/widget.cpp",
             ["src/widgets: directory not in the layer table; add it to DIRECTORIES and its "
              "allowed includes to ALLOWED in tests/layering/check_layers.py"]),
            ("so does a new program", "apps/probe2/main.cpp",
             ["apps/probe2: directory not in the layer table; add it to DIRECTORIES and its "
              "allowed includes to ALLOWED in tests/layering/check_layers.py"]),
            ("a subdirectory that the table gives to its parent passes", "src/net/tls/tls.cpp",
             []),
            ("a directory holding only directories passes", "src/fleetprobe/probe/task.cpp", []),
            ("tests outside tests/support are not checked", "tests/links/lab.cpp", []),
            ("a source file straight under src/ belongs to no library", "src/stray.cpp",
             ["src: directory not in the layer table; add it to DIRECTORIES and its "
              "allowed includes to ALLOWED in tests/layering/check_layers.py"]),
            ("a directory with only a build file is no library yet", "src/widgets/CMakeLists.txt",
             []),
        ]
        for name, path, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.check({path: '#include "base/utils.h"\n'}), expected)

    def test_the_table_is_consistent(self):
        self.assertEqual(check_layers.table_faults(), [])

    def test_the_table_check_finds_a_cycle_and_an_unknown_library(self):
        saved = dict(check_layers.ALLOWED)
        try:
            check_layers.ALLOWED["base"] = ["agent"]
            check_layers.ALLOWED["agent"] = ["base", "widgets"]
            faults = check_layers.table_faults()
        finally:
            check_layers.ALLOWED.clear()
            check_layers.ALLOWED.update(saved)
        self.assertIn("ALLOWED: agent may include widgets, which has no row", faults)
        self.assertTrue(any(f.startswith("ALLOWED: cycle ") for f in faults), faults)

    def test_the_table_check_keeps_each_catalogue_to_its_program(self):
        cases = [
            ("a shared library may not include a catalogue", "core",
             ["base", "net", "protocol", "protocol_node"],
             ["ALLOWED: core may include protocol_node, a program's own message catalogue; "
              "only cache, core_node, http, seednode, stats, upload may"]),
            ("nor may the other program's libraries", "fleetprobe_core",
             ["base", "protocol", "protocol_node"],
             ["ALLOWED: fleetprobe_core may include protocol_node, a program's own message "
              "catalogue; only cache, core_node, http, seednode, stats, upload may"]),
            ("no library sees both", "seednode",
             ["base", "protocol", "protocol_node", "fleetprobe_protocol"],
             ["ALLOWED: seednode may include both message catalogues "
              "(protocol_node, fleetprobe_protocol)",
              "ALLOWED: seednode may include fleetprobe_protocol, a program's own message "
              "catalogue; only fleetprobe, fleetprobe_routerstat may"]),
        ]
        for name, library, row, expected in cases:
            with self.subTest(name):
                saved = check_layers.ALLOWED[library]
                try:
                    check_layers.ALLOWED[library] = row
                    faults = check_layers.table_faults()
                finally:
                    check_layers.ALLOWED[library] = saved
                self.assertEqual(faults, expected)

    def test_the_two_programs_own_parts_never_meet(self):
        for library, targets in check_layers.ALLOWED.items():
            if library.startswith("fleetprobe"):
                with self.subTest(library):
                    self.assertEqual(SEEDNODE_OWN & set(targets), set())
        for library in SEEDNODE_OWN | {"seednode"}:
            with self.subTest(library):
                self.assertEqual([t for t in check_layers.ALLOWED[library]
                                  if t.startswith("fleetprobe")], [])

    def test_main_exits_non_zero_on_a_fault_and_prints_it(self):
        import contextlib
        import io
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {**HEADERS, "src/base/utils.cpp": '#include "net/link_base.h"\n'})
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = check_layers.main(["--root", root])
        self.assertEqual(rc, 1)
        self.assertIn("src/base/utils.cpp:1: base must not include net/link_base.h", out.getvalue())
        self.assertIn("1 faults", out.getvalue())


if __name__ == "__main__":
    unittest.main()
