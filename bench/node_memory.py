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
wake-ups a second). Then the node busy: 256 peers served from cached files larger than the
block cache (see busy_phase), its peak anonymous memory against the idle program's (target at
most 16 MiB above), with the largest anonymous mappings at the peak. Use a Release build for
figures that mean anything:
    build/release/bench/node_memory [--idle-seconds N] [--window-seconds N] [--busy-seconds N]
Exit status 0 when every target is met, 1 otherwise.
"""

import argparse
import os
import selectors
import shutil
import signal
import socket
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


def start_standin(lab, install, answer, ready, env, extra=()):
    """The lab's stand-ins (platform API, login, tracker, STUN, ...) until end_all."""
    return subprocess.Popen(
        [sys.executable, os.path.join(lab, "standin"), "--install-path", install,
         "--answer", answer, "--ready-file", ready] + list(extra),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def ended(proc, name, while_):
    """True, with a line saying so, when the measured program is no longer running."""
    if proc.poll() is None:
        return False
    print("node_memory: %s ended %s with status %d" % (name, while_, proc.returncode))
    return True


def stop_then_idle(proc, idle_path, procs):
    """Stops the measured program, then measures the idle program."""
    proc.send_signal(signal.SIGINT)
    proc.wait(30)
    return idle_figures(idle_path, procs)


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
    p.add_argument("--busy-seconds", type=float, default=30)
    args = p.parse_args()
    sys.path.insert(0, args.lab)
    import serve_road  # noqa: E402  (the lab's modules: wire, peer stand-in, cache files)
    import wire  # noqa: E402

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
        procs.append(start_standin(args.lab, install, answer, ready, env))
        if not wait_file(ready, 10):
            print("node_memory: the stand-ins did not start")
            return 1
        cache = os.path.join(work, "c")
        put_busy_files(cache, serve_road.put)
        node = subprocess.Popen(
            [args.seednode, "--install_path=" + install, "--cache_path=" + cache,
             "--log_path=" + os.path.join(work, "l"), "--mac=" + MAC, "--wanIfName=lo"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(node)
        time.sleep(args.idle_seconds)  # the measurement is of a node at rest
        if ended(node, "seednode", "early"):
            return 1
        n = figures(node.pid)
        cpu, wakeups, per_thread = idle_cost(node.pid, args.window_seconds)
        finder = serve_road.PeerStandin("127.0.0.1", 0, FIRST_BUSY_PEER - 1).start()
        try:
            address = serve_road.find_node(finder, node.pid, serve_road.node_id_of(MAC), 30)
        finally:
            finder.stop()
        if address is None:
            print("node_memory: no UDP socket of the node admitted a punch")
            return 1
        busy = busy_phase(node.pid, address, serve_road.node_id_of(MAC), args.busy_seconds, wire)
        if ended(node, "seednode", "while busy"):
            return 1
        b = stop_then_idle(node, args.idle, procs)
    finally:
        end_all(procs, work)

    ok = print_memory("seednode", n, b)
    idle_ok = print_idle_cost("seednode", cpu, wakeups, per_thread)
    busy_ok = print_busy(busy, b, args.busy_seconds)
    return 0 if ok and idle_ok and busy_ok else 1


def print_idle_cost(name, cpu, wakeups, per_thread):
    """Prints the program's idle cost by thread; True within the targets."""
    print("%s idle, every thread up: %.2f %% of a core (target at most %.0f %%), %.0f wake-ups/s "
          "(target at most %d)" % (name, cpu * 100, TARGET_IDLE_CPU * 100, wakeups,
                                   TARGET_WAKEUPS))
    print("  wake-ups/s by thread: " + ", ".join(
        "%s %.0f" % (thread, rate) for rate, thread in per_thread if rate >= 0.5))
    idle_ok = cpu <= TARGET_IDLE_CPU and wakeups <= TARGET_WAKEUPS
    print("idle cost %s" % ("within target" if idle_ok else "OVER TARGET"))
    return idle_ok


def print_busy(busy, b, seconds):
    """Prints the busy phase's figures beside the idle program's; True within the target."""
    peak, end, held, served, packets, whole = busy
    d_peak = peak["anon_kb"] - b["anon_kb"]
    print("busy: %d peers asking for %d cached files of %d KiB over %.0f s: %d of them served, "
          "%d data packets (%.0f/s), %d files whole" % (
              BUSY_PEERS, BUSY_FILES, BUSY_FILE_SIZE // 1024, seconds, served, packets,
              packets / seconds, whole))
    print("%-22s %9d kB (peak; %d kB at the end), %d threads" % (
        "seednode busy", peak["anon_kb"], end["anon_kb"], peak["threads"]))
    print("%-22s %9d kB" % ("idle program", b["anon_kb"]))
    print("%-22s %9d kB (target at most %d kB): %s" % (
        "busy difference", d_peak, TARGET_BUSY_ANON_KB,
        "within target" if d_peak <= TARGET_BUSY_ANON_KB else "OVER TARGET"))
    print("largest anonymous mappings at the peak (resident kB / size kB): " + ", ".join(
        "%d/%d %s" % (rss, size, name) for rss, size, name in held))
    return d_peak <= TARGET_BUSY_ANON_KB



# ---- seednode busy (after the rest and idle windows) ----
# 256 peers, each a UDP socket of its own in this process, punch the node and ask it for whole
# cached files (more files than the block cache holds), acknowledge every 100 ms like players
# (their moments spread over the period), answer its pings and ask for the next file when one
# is whole; a refused request is asked again a second later. The node's anonymous memory is
# sampled every second; its peak is compared with the idle program's.

BUSY_PEERS = 256
BUSY_FILES = 24
BUSY_FILE_SIZE = 1024 * 1024  # 24 MiB of cached files: six times the block cache's 4 MiB
TARGET_BUSY_ANON_KB = 16 * 1024
FIRST_BUSY_PEER = 0x0E0E00000000


def busy_res_id(i):
    return "%040x" % (0xb0b0 << 140 | i)


def put_busy_files(cache_root, put):
    for i in range(BUSY_FILES):
        put(cache_root, busy_res_id(i), bytes((i * 7 + k) & 0xFF for k in range(256)) *
            (BUSY_FILE_SIZE // 256))


class BusyPeer:
    PACKET = 1024

    def __init__(self, index, node, node_id, wire):
        self.wire = wire
        self.node = node
        self.node_id = node_id
        self.peer_id = FIRST_BUSY_PEER + index
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.setblocking(False)
        self.punched = False
        self.request = 0
        self.file = index % BUSY_FILES
        self.asked_at = None  # when the current request went out, None before the first
        self.accepted = False
        self.got = set()
        self.touched = set()  # acknowledgement windows with news since the last acknowledgement
        self.packets = 0
        self.whole = 0
        self.served = False
        self.ping_sent = 0
        self.recv_since = 0

    def send(self, command, values):
        try:
            self.sock.sendto(self.wire.encode(command, values), self.node)
        except OSError:
            pass

    def punch(self):
        port = self.sock.getsockname()[1]
        self.send(4401, {"peerId": self.peer_id, "localIp": self.wire.ipv4("127.0.0.1"),
                         "localPort": port, "natIp": self.wire.ipv4("127.0.0.1"),
                         "natPort": port, "dstPeerId": self.node_id})

    def ask(self, now):
        self.request += 1
        self.asked_at = now
        self.accepted = False
        self.got = set()
        self.touched = set()
        self.send(4409, {"srcPeerId": self.peer_id, "m_requestId": self.request, "m_taskId": 1,
                         "m_resId": busy_res_id(self.file),
                         "m_ranges": {0: BUSY_FILE_SIZE - 1}, "m_valueList": [],
                         "m_filename": "busy.mp4"})

    def acknowledge(self):
        if not self.touched:
            return
        pieces = []
        for w in sorted(self.touched):
            base = w * 32
            pieces.append({"startPktSeq": base, "maxPktId": 31,
                           "bitmap": sum(1 << k for k in range(32) if base + k in self.got)})
        self.touched = set()
        for at in range(0, len(pieces), 32):
            self.send(4408, {"peerId": self.peer_id, "taskId": 1, "requestId": self.request,
                             "fileName": busy_res_id(self.file),
                             "m_pieceInfo": pieces[at:at + 32]})

    def take(self, frame, now):
        w = self.wire
        cmd = w.command_of(frame)
        if cmd != 4401 and cmd != 4402:
            self.recv_since += 1
        if cmd == 4402:
            self.punched = True
            return
        d = w.decode(frame)
        if d.result != w.OK:
            return
        v = d.values
        if cmd == 4407 and v["requestId"] == self.request:
            i = v["offset"] // self.PACKET
            self.packets += 1
            self.served = True
            if i not in self.got:
                self.got.add(i)
                self.touched.add(i // 32)
        elif cmd == 4410 and v["requestId"] == self.request:
            if v["result"] == 0:
                self.accepted = True
            else:
                self.asked_at = now - 1.0  # asked again in a second
        elif cmd == 4403:
            sent = recv = 0
            if v["sentTotal"] > self.ping_sent:
                sent, recv = v["sentTotal"] - self.ping_sent, self.recv_since
            self.ping_sent, self.recv_since = v["sentTotal"], 0
            self.send(4404, {"peerId": self.peer_id, "sendTime": v["sendTime"],
                             "sent": sent, "recv": recv})

    def tick(self, now):
        if not self.punched:
            return
        if self.asked_at is None:
            self.ask(now)
        elif len(self.got) * self.PACKET >= BUSY_FILE_SIZE:
            self.acknowledge()
            self.whole += 1
            self.file = (self.file + 1) % BUSY_FILES
            self.ask(now)
        elif not self.accepted and now - self.asked_at >= 2.0:
            self.ask(now)
        else:
            self.acknowledge()


def busy_phase(pid, node, node_id, seconds, wire):
    """Serves BUSY_PEERS peers for `seconds`; (peak figures, figures at the end, largest
    anonymous mappings at the peak, peers that got data, packets, whole files)."""
    peers = [BusyPeer(i, node, node_id, wire) for i in range(BUSY_PEERS)]
    sel = selectors.DefaultSelector()
    for p in peers:
        sel.register(p.sock, selectors.EVENT_READ, p)
    start = time.monotonic()
    next_punch = start
    next_sample = start + 1
    next_tick = [start + 0.1 * (i / BUSY_PEERS) for i in range(BUSY_PEERS)]
    peak, held = None, []
    try:
        while True:
            now = time.monotonic()
            if now - start >= seconds:
                break
            if now >= next_punch:
                for p in peers:
                    if not p.punched:
                        p.punch()
                next_punch = now + 0.5
            for i, p in enumerate(peers):
                if now >= next_tick[i]:
                    p.tick(now)
                    next_tick[i] += 0.1
            if now >= next_sample:
                f = figures(pid)
                if peak is None or f["anon_kb"] > peak["anon_kb"]:
                    peak, held = f, largest_anonymous(pid)
                next_sample += 1
            for key, _ in sel.select(0.005):
                p = key.data
                for _ in range(64):
                    try:
                        frame = p.sock.recv(4096)
                    except BlockingIOError:
                        break
                    p.take(frame, now)
        end = figures(pid)
        if peak is None or end["anon_kb"] > peak["anon_kb"]:
            peak, held = end, largest_anonymous(pid)
    finally:
        for p in peers:
            p.sock.close()
        sel.close()
    return (peak, end, held, sum(p.served for p in peers), sum(p.packets for p in peers),
            sum(p.whole for p in peers))


# ---- fleetprobe at rest (--fleetprobe) ----
# fleetprobe with every subsystem on (platform lookup, node report to the statistics stand-in,
# charge-log upload to the log server stand-in, probe tasks from the task server stand-in),
# run in the lab's private network with its clock moved past the first task fetch, against
# node_memory_fleetprobe_idle, which links the same libraries and does nothing; then, over a
# further window, its idle cost with every thread up (CPU share and wake-ups per second by
# thread, as the node's). Same targets.
#     build/release/bench/node_memory_fleetprobe [--idle-seconds N] [--window-seconds N]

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
    p = argparse.ArgumentParser(description="fleetprobe's memory and idle cost at rest")
    p.add_argument("--fleetprobe", required=True)
    p.add_argument("--fleetprobe-idle", required=True, help="node_memory_fleetprobe_idle")
    p.add_argument("--lab", required=True, help="tests/lab of the source tree")
    p.add_argument("--idle-seconds", type=float, default=30)
    p.add_argument("--window-seconds", type=float, default=10)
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
        procs.append(start_standin(args.lab, install, answer, ready, env,
                                   ["--logserver-store", os.path.join(work, "logserver")]))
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
        if ended(probe, "fleetprobe", "early"):
            return 1
        n = figures(probe.pid)
        held = largest_anonymous(probe.pid)
        names = sorted(name for name, _ in switches(probe.pid).values())
        cpu, wakeups, per_thread = idle_cost(probe.pid, args.window_seconds)
        if ended(probe, "fleetprobe", "while idle"):
            return 1
        b = stop_then_idle(probe, args.fleetprobe_idle, procs)
    finally:
        end_all(procs, work)

    ok = print_memory("fleetprobe", n, b)
    print("fleetprobe's threads: " + ", ".join(names))
    print("largest anonymous mappings of fleetprobe (resident kB / size kB): " + ", ".join(
        "%d/%d %s" % (rss, size, name) for rss, size, name in held))
    idle_ok = print_idle_cost("fleetprobe", cpu, wakeups, per_thread)
    return 0 if ok and idle_ok else 1


if __name__ == "__main__":
    sys.exit(fleetprobe_main(sys.argv[2:]) if sys.argv[1:2] == ["--fleetprobe-mode"] else main())
