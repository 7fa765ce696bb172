"""seednode's memory at rest, next to a program that links the same libraries and does nothing.

Starts every stand-in of the lab and seednode in the lab's private network, lets the node idle
(30 s by default), then reads its anonymous memory (Anonymous of /proc/<pid>/smaps_rollup) and
its address-space size (VmSize of /proc/<pid>/status); the same for node_memory_idle. Prints
both, the differences and the targets (anonymous memory at most 4 MiB, address space at most
64 MiB above the idle program). Use a Release build for figures that mean anything:
    build/release/bench/node_memory [--idle-seconds N]
Exit status 0 when both targets are met, 1 otherwise.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TARGET_ANON_KB = 4 * 1024
TARGET_VM_KB = 64 * 1024
MAC = "00:11:22:33:44:55"


def figures(pid):
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Anonymous:"):
                out["anon_kb"] = int(line.split()[1])
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                out["vm_kb"] = int(line.split()[1])
            elif line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
    return out


def wait_file(path, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return False


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seednode", required=True)
    p.add_argument("--idle", required=True, help="the node_memory_idle program")
    p.add_argument("--lab", required=True, help="tests/lab of the source tree")
    p.add_argument("--idle-seconds", type=float, default=30)
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="node_memory_")
    procs = []
    try:
        install = os.path.join(work, "install")
        logs = os.path.join(work, "logs")
        os.makedirs(install)
        answer = ('{"storage_log":"%s","wan":"lo","nat":"FullCone","upload_bw":10,'
                  '"download_bw":100,"storage_limit":90}' % logs)
        ready = os.path.join(work, "ready")
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        standin = subprocess.Popen(
            [sys.executable, os.path.join(args.lab, "standin"), "--install-path", install,
             "--answer", answer, "--ready-file", ready],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        procs.append(standin)
        if not wait_file(ready, 10):
            print("node_memory: the stand-ins did not start")
            return 1
        node = subprocess.Popen(
            [args.seednode, "--install_path=" + install, "--cache_path=" + os.path.join(work, "c"),
             "--log_path=" + os.path.join(work, "l"), "--mac=" + MAC, "--wanIfName=lo"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(node)
        time.sleep(args.idle_seconds)  # the measurement is of a node at rest
        if node.poll() is not None:
            print("node_memory: seednode ended early with status %d" % node.returncode)
            return 1
        n = figures(node.pid)
        node.send_signal(signal.SIGINT)
        node.wait(30)

        idle = subprocess.Popen([args.idle], stdout=subprocess.PIPE, text=True)
        procs.append(idle)
        idle.stdout.readline()  # up and idle
        b = figures(idle.pid)
        idle.send_signal(signal.SIGINT)
        idle.wait(10)
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        shutil.rmtree(work, ignore_errors=True)

    d_anon = n["anon_kb"] - b["anon_kb"]
    d_vm = n["vm_kb"] - b["vm_kb"]
    print("%-22s %12s %12s %8s" % ("", "anonymous", "addr space", "threads"))
    print("%-22s %9d kB %9d kB %8d" % ("seednode", n["anon_kb"], n["vm_kb"], n["threads"]))
    print("%-22s %9d kB %9d kB %8d" % ("idle program", b["anon_kb"], b["vm_kb"], b["threads"]))
    print("%-22s %9d kB %9d kB" % ("difference", d_anon, d_vm))
    print("%-22s %9d kB %9d kB" % ("target (at most)", TARGET_ANON_KB, TARGET_VM_KB))
    ok = d_anon <= TARGET_ANON_KB and d_vm <= TARGET_VM_KB
    print("anonymous memory %s, address space %s" % (
        "within target" if d_anon <= TARGET_ANON_KB else "OVER TARGET",
        "within target" if d_vm <= TARGET_VM_KB else "OVER TARGET"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
