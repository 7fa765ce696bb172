"""seednode's memory and idle cost at rest, next to a program that links the same libraries and
does nothing.

Starts every stand-in of the lab and seednode in the lab's private network, lets the node idle
(30 s by default), then reads its anonymous memory (Anonymous of /proc/<pid>/smaps_rollup) and
its address-space size (VmSize of /proc/<pid>/status); the same for node_memory_idle. Then, over
a further window (10 s by default), the node's idle cost with every thread up: its CPU time
(utime + stime of /proc/<pid>/stat) as a share of one core, and its wake-ups per second (the
context switches, voluntary and not, of all its threads in /proc/<pid>/task/*/status), with the
threads that wake most. Prints both, the differences and the targets (anonymous memory at most
4 MiB, address space at most 64 MiB above the idle program; idle at most 1 % of a core and 60
wake-ups a second). Use a Release build for figures that mean anything:
    build/release/bench/node_memory [--idle-seconds N] [--window-seconds N]
Exit status 0 when every target is met, 1 otherwise.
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
TARGET_IDLE_CPU = 0.01
TARGET_WAKEUPS = 60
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


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def switches(pid):
    """Context switches per thread: {tid: (name, count)}."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        name, count = "?", 0
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif "ctxt_switches" in line:
                        count += int(line.split()[1])
        except OSError:
            continue
        out[tid] = (name, count)
    return out


def idle_cost(pid, seconds):
    """CPU share of one core, wake-ups per second and the busiest threads over `seconds`."""
    hz = os.sysconf("SC_CLK_TCK")
    t0, c0, s0 = time.monotonic(), cpu_ticks(pid), switches(pid)
    time.sleep(seconds)
    t1, c1, s1 = time.monotonic(), cpu_ticks(pid), switches(pid)
    wall = t1 - t0
    per_thread = []
    for tid, (name, count) in s1.items():
        before = s0.get(tid, (name, 0))[1]
        per_thread.append(((count - before) / wall, name))
    per_thread.sort(reverse=True)
    return (c1 - c0) / hz / wall, sum(r for r, _ in per_thread), per_thread


def wait_file(path, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return False


def idle_figures(path, procs):
    """The figures of the program that links the same libraries and does nothing."""
    idle = subprocess.Popen([path], stdout=subprocess.PIPE, text=True)
    procs.append(idle)
    idle.stdout.readline()  # up and idle
    b = figures(idle.pid)
    idle.send_signal(signal.SIGINT)
    idle.wait(10)
    return b


def end_all(procs, work):
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
    shutil.rmtree(work, ignore_errors=True)


def print_memory(name, n, b):
    """Prints the program's figures beside the idle program's; True within the targets."""
    d_anon = n["anon_kb"] - b["anon_kb"]
    d_vm = n["vm_kb"] - b["vm_kb"]
    print("%-22s %12s %12s %8s" % ("", "anonymous", "addr space", "threads"))
    print("%-22s %9d kB %9d kB %8d" % (name, n["anon_kb"], n["vm_kb"], n["threads"]))
    print("%-22s %9d kB %9d kB %8d" % ("idle program", b["anon_kb"], b["vm_kb"], b["threads"]))
    print("%-22s %9d kB %9d kB" % ("difference", d_anon, d_vm))
    print("%-22s %9d kB %9d kB" % ("target (at most)", TARGET_ANON_KB, TARGET_VM_KB))
    print("anonymous memory %s, address space %s" % (
        "within target" if d_anon <= TARGET_ANON_KB else "OVER TARGET",
        "within target" if d_vm <= TARGET_VM_KB else "OVER TARGET"))
    return d_anon <= TARGET_ANON_KB and d_vm <= TARGET_VM_KB


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seednode", required=True)
    p.add_argument("--idle", required=True, help="the node_memory_idle program")
    p.add_argument("--lab", required=True, help="tests/lab of the source tree")
    p.add_argument("--idle-seconds", type=float, default=30)
    p.add_argument("--window-seconds", type=float, default=10)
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
        cpu, wakeups, per_thread = idle_cost(node.pid, args.window_seconds)
        node.send_signal(signal.SIGINT)
        node.wait(30)

        b = idle_figures(args.idle, procs)
    finally:
        end_all(procs, work)

    ok = print_memory("seednode", n, b)
    print("idle, every thread up: %.2f %% of a core (target at most %.0f %%), %.0f wake-ups/s "
          "(target at most %d)" % (cpu * 100, TARGET_IDLE_CPU * 100, wakeups, TARGET_WAKEUPS))
    print("  wake-ups/s by thread: " + ", ".join(
        "%s %.0f" % (name, rate) for rate, name in per_thread if rate >= 0.5))
    idle_ok = cpu <= TARGET_IDLE_CPU and wakeups <= TARGET_WAKEUPS
    print("idle cost %s" % ("within target" if idle_ok else "OVER TARGET"))
    return 0 if ok and idle_ok else 1



# ---- fleetprobe at rest (--fleetprobe) ----
# fleetprobe with every subsystem on (platform lookup, node report to the statistics stand-in,
# charge-log upload to the log server stand-in, probe tasks from the task server stand-in),
# run in the lab's private network with its clock moved past the first task fetch, against
# node_memory_fleetprobe_idle, which links the same libraries and does nothing. Same targets.
#     build/release/bench/node_memory_fleetprobe [--idle-seconds N]

FP_MAC = "02:00:00:00:00:01"


def largest_anonymous(pid, count=8):
    """The largest anonymous mappings (resident kB, size kB, name): where the memory is."""
    out, cur = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                cur = [0, (hi - lo) // 1024, head[5] if len(head) > 5 else "[anon]"]
                out.append(cur)
            elif head[0] == "Anonymous:" and cur is not None:
                cur[0] = int(head[1])
    out.sort(reverse=True)
    return out[:count]


def fleetprobe_main(argv):
    p = argparse.ArgumentParser(description="fleetprobe's memory at rest")
    p.add_argument("--fleetprobe", required=True)
    p.add_argument("--fleetprobe-idle", required=True, help="node_memory_fleetprobe_idle")
    p.add_argument("--lab", required=True, help="tests/lab of the source tree")
    p.add_argument("--idle-seconds", type=float, default=30)
    args = p.parse_args(argv)

    work = tempfile.mkdtemp(prefix="node_memory_fp_")
    procs = []
    try:
        install = os.path.join(work, "install")
        box = os.path.join(work, "box")
        charge = os.path.join(work, "charge")
        for d in (install, box, charge):
            os.makedirs(d)
        answer = ('{"storage_log":"%s","wan":"lo","nat":"FullCone","upload_bw":10,'
                  '"download_bw":100,"storage_limit":90}' % charge)
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        ready = os.path.join(work, "ready")
        procs.append(subprocess.Popen(
            [sys.executable, os.path.join(args.lab, "standin"), "--install-path", install,
             "--answer", answer, "--ready-file", ready,
             "--logserver-store", os.path.join(work, "logserver")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env))
        tasks_ready = os.path.join(work, "tasks-ready")
        procs.append(subprocess.Popen(
            [sys.executable, os.path.join(args.lab, "task_server.py"), "--port", "80",
             "--ready-file", tasks_ready],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env))
        if not wait_file(ready, 30) or not wait_file(tasks_ready, 30):
            print("node_memory: the stand-ins did not start")
            return 1
        with open(os.path.join(charge, "dizu_charging_%s.log" % time.strftime("%Y%m%d")),
                  "w") as f:
            f.write("%s lab charge line 1 sent 1000 received 2000\n"
                    % time.strftime("%Y-%m-%d %H:%M:%S"))
        probe = subprocess.Popen(
            [args.fleetprobe, "--install_path=" + install, "--directory=" + box,
             "--billing_log_dir=" + charge, "--mac=" + FP_MAC, "--enable_boce=1",
             "--debug_level=1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(probe)
        time.sleep(args.idle_seconds)  # the measurement is of a probe at rest
        if probe.poll() is not None:
            print("node_memory: fleetprobe ended early with status %d" % probe.returncode)
            return 1
        n = figures(probe.pid)
        held = largest_anonymous(probe.pid)
        names = sorted(name for name, _ in switches(probe.pid).values())
        probe.send_signal(signal.SIGINT)
        probe.wait(30)

        b = idle_figures(args.fleetprobe_idle, procs)
    finally:
        end_all(procs, work)

    ok = print_memory("fleetprobe", n, b)
    print("fleetprobe's threads: " + ", ".join(names))
    print("largest anonymous mappings of fleetprobe (resident kB / size kB): " + ", ".join(
        "%d/%d %s" % (rss, size, name) for rss, size, name in held))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(fleetprobe_main(sys.argv[2:]) if sys.argv[1:2] == ["--fleetprobe-mode"] else main())
