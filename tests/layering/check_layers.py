#!/usr/bin/env python3
"""Include-direction check for the library layers.

Every source directory under src/ is one CMake library (a few subdirectories
belong to their parent's library), and a library may include only the headers
of the libraries below it. The table below is the one place that says which
edges exist; this script reads every quoted #include of src/, apps/ and
tests/support/ and fails on an include that crosses a layer the wrong way, on
a directory the table does not know (a new library is added on purpose, with
its edges), and on a quoted include that names no file.

System includes (<...>) are free. Unit tests (name_test.cpp, and the test-only
headers beside them such as name_test_util.h) may in addition use the test
support library ("support/..."). tests/, bench/ and fuzz/ are not checked,
except tests/support, which the unit tests of several libraries share.

    check_layers.py [--root DIR]     exit 0 when clean, 1 with one line per fault
"""

import argparse
import os
import re
import sys

# Directory (relative to the root) -> the library or program its files belong to.
DIRECTORIES = {
    "src/base": "base",
    "src/net": "net",
    "src/net/tls": "net",  # the TLS back ends, compiled into net
    "src/protocol": "protocol",
    "src/protocol/node": "protocol_node",
    "src/core": "core",
    "src/core/node": "core_node",
    "src/stats/store": "stats_store",
    "src/http": "http",
    "src/cache": "cache",
    "src/cache/distribution": "cache",  # the dispatcher client, compiled into cache
    "src/cache/task": "cache",  # the download tasks, compiled into cache
    "src/upload": "upload",
    "src/upload/upnp": "upload",  # UPnP port mapping, compiled into upload
    "src/agent/lib": "agent_lib",
    "src/agent/config": "agent_config",
    "src/agent": "agent",
    "src/stats": "stats",
    "src/fleetprobe/core": "fleetprobe_core",
    "src/fleetprobe/protocol": "fleetprobe_protocol",
    "src/fleetprobe/routerstat": "fleetprobe_routerstat",
    "src/fleetprobe/http": "fleetprobe_http",
    "src/fleetprobe/billing": "fleetprobe_billing",
    "src/fleetprobe/probe": "fleetprobe_probe",
    "apps/seednode": "seednode",
    "apps/fleetprobe": "fleetprobe",
    "tests/support": "test_support",
}

# Library -> the libraries its files may include directly, besides its own
# headers. Only direct includes count: a header of net that includes the
# statistics store does not make its includer depend on the store.
ALLOWED = {
    # Threads, logs, pools, text builders, and the statistics ids with the counting
    # interface: everything stands on it, it on nothing.
    "base": [],
    # The socket engine and links count bytes and errors through base's counting
    # interface; the statistics store behind it is registered from above.
    "net": ["base"],
    # The codec core both programs share: frame, field codec, message base, the
    # NAT probe pair and the server-entry fields. Plain data over base's buffers.
    "protocol": ["base"],
    # seednode's message catalogue on the codec core. fleetprobe's catalogue has
    # classes of the same names, so only seednode's own libraries and program
    # may include it (SEEDNODE_CATALOGUE_USERS).
    "protocol_node": ["base", "protocol"],
    # Shared by both programs: protocol thread, configuration, platform lookup,
    # NAT detection. It drives links and messages and counts through base's interface.
    "core": ["base", "net", "protocol"],
    # seednode's own transport manager, identity and server clients.
    "core_node": ["base", "net", "protocol", "protocol_node", "core"],
    # The statistics store: the block behind base's counting interface, and the
    # system load figures. It stands on base alone; the layers above read it.
    "stats_store": ["base"],
    # seednode's HTTP client runs on the engine and the protocol thread.
    "http": ["base", "stats_store", "net", "protocol", "protocol_node", "core", "core_node"],
    # The file cache downloads through the HTTP channel.
    "cache": ["base", "stats_store", "net", "protocol", "protocol_node", "core", "core_node",
              "http"],
    # Peer serving reads what the cache holds.
    "upload": ["base", "stats_store", "net", "protocol", "protocol_node", "core", "core_node",
               "http", "cache"],
    # The local statistics agent's in-house library and its configuration-file
    # reader stand apart: the C++ library and the system calls only.
    "agent_lib": [],
    "agent_config": [],
    # The local statistics agent's client has its own transport.
    "agent": ["base", "agent_lib", "agent_config"],
    # The periodic reports read every part of seednode.
    "stats": ["base", "stats_store", "net", "protocol", "protocol_node", "core", "core_node",
              "http", "cache", "upload", "agent"],
    # fleetprobe's start-up, transport manager and resolver: the shared base,
    # engine, codec and core, never seednode's own parts.
    "fleetprobe_core": ["base", "net", "protocol", "core"],
    # fleetprobe's catalogue: the codec core alone, like seednode's.
    "fleetprobe_protocol": ["base", "protocol"],
    # fleetprobe's HTTP client on the engine; it knows nothing of what it posts.
    "fleetprobe_http": ["base", "net", "fleetprobe_core"],
    # Box statistics, the node report over its own link (codec and catalogue),
    # configuration and identity, the speed test, and the HTTP form of the
    # report posted through fleetprobe's HTTP client.
    "fleetprobe_routerstat": ["base", "net", "protocol", "core", "fleetprobe_core",
                              "fleetprobe_protocol", "fleetprobe_http"],
    # Billing-log upload: its own HTTP-formatted messages over one TCP link.
    "fleetprobe_billing": ["base", "net", "fleetprobe_core"],
    # Probe tasks use libcurl directly, not the engine.
    "fleetprobe_probe": ["base", "fleetprobe_core"],
    # seednode's main wires up every library of seednode.
    "seednode": ["base", "stats_store", "net", "protocol", "protocol_node", "core", "core_node",
                 "http", "cache", "upload", "agent", "stats"],
    # fleetprobe's main: its own libraries and the shared ones, the statistics
    # store among them.
    "fleetprobe": ["base", "stats_store", "net", "protocol", "core", "fleetprobe_core",
                   "fleetprobe_protocol", "fleetprobe_routerstat", "fleetprobe_http",
                   "fleetprobe_billing", "fleetprobe_probe"],
    # Helpers shared by unit tests of several libraries: the shared layers only,
    # core for the protocol-thread harness (test_support_core).
    "test_support": ["base", "stats_store", "net", "protocol", "core"],
}

TEST_SUPPORT = "test_support"
# Each program's message catalogue and who may include it: the two give classes of the
# same names other codes and bodies, so no library may see both, and each is reached only
# from its own program's libraries and the program itself.
CATALOGUES = {
    "protocol_node": {"core_node", "http", "cache", "upload", "stats", "seednode"},
    "fleetprobe_protocol": {"fleetprobe_routerstat", "fleetprobe"},
}
CHECKED_ROOTS = ("src", "apps", "tests/support")
# Directories whose every file-holding subdirectory must be in DIRECTORIES.
KNOWN_ONLY_ROOTS = ("src", "apps")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
# Unit tests and the test-only headers that sit beside them.
TEST_FILE = re.compile(r"(_test\.(cpp|cc)|_test_\w+\.h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def library_of_dir(rel_dir):
    """The library of a directory relative to the root, or None."""
    rel_dir = rel_dir.replace(os.sep, "/")
    if rel_dir.startswith("tests/support/"):
        return TEST_SUPPORT  # however the support library lays out its headers
    return DIRECTORIES.get(rel_dir)


def resolve(root, rel_file, include):
    """Where a quoted include lands, as a path relative to the root, or None.

    The compiler looks beside the including file first, then in the include
    directories: src/ for the libraries, tests/ for the test support headers.
    """
    here = os.path.dirname(rel_file)
    candidates = [os.path.join(here, include), os.path.join("src", include)]
    if include.startswith("support/"):
        candidates.append(os.path.join("tests", include))
        candidates.append(os.path.join("tests", "support", include))
    for cand in candidates:
        cand = os.path.normpath(cand)
        if not cand.startswith(".." + os.sep) and os.path.isfile(os.path.join(root, cand)):
            return cand
    return None


def guess_target(include):
    """The library an include would belong to if it named an existing file."""
    if include.startswith("support/"):
        return TEST_SUPPORT
    return library_of_dir(os.path.dirname(os.path.normpath(os.path.join("src", include))))


def unknown_directories(root):
    faults = []
    for top in KNOWN_ONLY_ROOTS:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "__")))
            rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
            # Build files and notes alone do not make a library.
            files = [f for f in filenames
                     if not f.startswith(".") and f != "CMakeLists.txt" and not f.endswith(".md")]
            if not files or library_of_dir(rel) is not None:
                continue
            faults.append(f"{rel}: directory not in the layer table; add it to DIRECTORIES "
                          f"and its allowed includes to ALLOWED in tests/layering/check_layers.py")
    return faults


def source_files(root):
    for top in CHECKED_ROOTS:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "__")))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def allowed_for(library, is_test):
    allowed = list(ALLOWED[library])
    if is_test and TEST_SUPPORT not in allowed and library != TEST_SUPPORT:
        allowed.append(TEST_SUPPORT)
    return allowed


def check_file(root, rel_file):
    """Faults of one file's includes; also returns how many were checked."""
    library = library_of_dir(os.path.dirname(rel_file))
    if library is None:
        return [], 0  # reported once for its directory
    is_test = bool(TEST_FILE.search(os.path.basename(rel_file)))
    allowed = allowed_for(library, is_test)
    who = f"{library}'s tests" if is_test else library
    faults = []
    checked = 0
    shown = rel_file.replace(os.sep, "/")
    with open(os.path.join(root, rel_file), encoding="utf-8", errors="replace") as f:
        for lineno, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            checked += 1
            include = m.group(1)
            target_path = resolve(root, rel_file, include)
            if target_path is None:
                target = guess_target(include)
                faults.append(f"{shown}:{lineno}: {library} includes {include}, which is no "
                              f"file beside it, under src/ or under tests/support")
                if target is None:
                    continue
            else:
                target = library_of_dir(os.path.dirname(target_path))
                if target is None:
                    continue  # its directory is reported as unknown
            if target == library or target in allowed:
                continue
            faults.append(f"{shown}:{lineno}: {library} must not include {include} "
                          f"({target}); {who} may include: "
                          f"{', '.join(allowed) if allowed else 'nothing but its own headers'}")
    return faults, checked


def check(root):
    """Every fault of the tree at root, as lines, and the number of includes read."""
    faults = unknown_directories(root)
    total = 0
    for rel_file in source_files(root):
        file_faults, checked = check_file(root, rel_file)
        faults.extend(file_faults)
        total += checked
    return faults, total


def table_faults():
    """Mistakes in the table itself: edges to unknown libraries, cycles."""
    faults = []
    known = set(ALLOWED)
    for directory, library in DIRECTORIES.items():
        if library not in known:
            faults.append(f"DIRECTORIES: {directory} names {library}, which has no ALLOWED row")
    for library, targets in ALLOWED.items():
        for t in targets:
            if t not in known:
                faults.append(f"ALLOWED: {library} may include {t}, which has no row")
            if t == library:
                faults.append(f"ALLOWED: {library} lists itself")
    for library, targets in ALLOWED.items():
        reached = [c for c in CATALOGUES if c in targets]
        if len(reached) > 1:
            faults.append(f"ALLOWED: {library} may include both message catalogues "
                          f"({', '.join(reached)})")
        for catalogue in reached:
            if library not in CATALOGUES[catalogue]:
                faults.append(f"ALLOWED: {library} may include {catalogue}, a program's own "
                              f"message catalogue; only "
                              f"{', '.join(sorted(CATALOGUES[catalogue]))} may")
    # Depth-first search for a cycle.
    state = {}

    def visit(lib, path):
        if state.get(lib) == "done":
            return
        if state.get(lib) == "open":
            faults.append("ALLOWED: cycle " + " -> ".join(path + [lib]))
            return
        state[lib] = "open"
        for t in ALLOWED.get(lib, []):
            visit(t, path + [lib])
        state[lib] = "done"

    for lib in ALLOWED:
        visit(lib, [])
    return faults


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--root", default=default_root, help="the source tree (default: this one)")
    args = parser.parse_args(argv)
    faults = table_faults()
    if not faults:
        tree_faults, total = check(args.root)
        faults.extend(tree_faults)
    else:
        total = 0
    for fault in faults:
        print(fault)
    print(f"layering: {total} includes checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
