#!/usr/bin/env bash
# The lab: builds the programs (Release; a line at each tenth of the build's steps), then
# runs seednode in a private network with every stand-in server (tests/lab/standin), all
# fixed server names mapped to loopback, and shows the main job's road one line per step
# (tests/lab/road.py): redrawn in place on a terminal, plain lines otherwise. Stops once
# the road is complete, when a step fails, after --seconds N, or on Ctrl-C; then sums the
# run up.
#
#   scripts/lab.sh [--seconds N] [--mac AA:BB:CC:DD:EE:FF] [--platform-mode whole|split|silent|error]
#                  [--verbose] [--keep] [--logs DIR] [--seednode PROGRAM]
#                  [--program seednode|fleetprobe|both] [--no-speed-wait]
#
# --verbose  streams the node's output, its run log and the stand-ins' output instead
# --keep     keeps the work folder (cache, platform install path, content) and names it
# --logs DIR where the run log, the node's and the stand-ins' output go (a new or empty
#            folder; default build/lab-logs, emptied at each run)
# --seednode runs this program (built already, say a cross build's qemu wrapper) instead
#            of building; the hosts file is $BUILD_DIR/lab-hosts (default build/release)
# --program  fleetprobe runs fleetprobe instead of seednode beside the same stand-ins;
#            its road: its node report received by the statistics stand-in, the reply
#            acknowledged, the NAT type; then the probe tasks: three more fleetprobes
#            with --enable_boce=1 fetch a DNS, an HTTP and a ping task from the task
#            server stand-in and post their runs (the clock starts 400 s on, past the
#            first report's and the first fetch's 300 s).
#            both runs the two, fleetprobe watching seednode's log directory for charge
#            logs beside seednode's road
#            With fleetprobe (both modes) the lab's speed-test service runs too (nginx and
#            an upload sink held to 100 Mbit/s): the statistics stand-in asks for the
#            upload speed, the next report starts the test and the one after carries its
#            figures. Reports are 300 s apart, so once the road is done the lab waits up
#            to 11 minutes for that report (not with --seconds, whose limit holds), telling
#            how long it has waited (in place on a terminal, a line a minute otherwise),
#            then shows every report's speed figures beside what the sink measured.
# --no-speed-wait  ends a run with fleetprobe once the road is done, without waiting for
#            the report with the speed-test result (about 20 s once built, not 10 min)
#
# ZEL_AGENT_MODE=none|some|close|garbage|huge makes the statistics agent misbehave.
# Needs root (private network namespace). Exit status: 0 when every step of the road
# was done and seednode stopped cleanly; seednode's status when the road was done but
# the node did not stop cleanly; 1 otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/own-child.sh"
seconds=0
mac=00:11:22:33:44:55
mode=whole
inside=0
verbose=0
keep=0
work=
logdir=
seednode_prog=
program=seednode
speed_wait=1
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --mac) mac=$2; shift 2 ;;
    --platform-mode) mode=$2; shift 2 ;;
    --verbose) verbose=1; shift ;;
    --keep) keep=1; shift ;;
    --logs) logdir=$2; shift 2 ;;
    --seednode) seednode_prog=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --inside) inside=1; work=$2; shift 2 ;;
    --no-speed-wait) speed_wait=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "lab.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
build=${BUILD_DIR:-$top/build/release}

case $program in
seednode|fleetprobe|both) ;;
*) echo "lab.sh: --program is seednode, fleetprobe or both" >&2; exit 2 ;;
esac

# The Release build of the programs with its output in the logs folder. The packages
# come first with their own output and their own time (a first install takes minutes and
# tells how far it is); the build then tells how far it is by ninja's [N/M] steps: a line
# at each tenth of them (one line redrawn in place at every step on a terminal), and its
# last error lines when it fails.
build_programs() {
    local out=$logdir/build.txt start=$SECONDS rc=0
    "$top/scripts/deps.sh"
    echo "lab: packages ready in $((SECONDS - start)) s (scripts/deps.sh)"
    start=$SECONDS
    echo "lab: building the programs (Release, $build; its output: $out)"
    "$top/scripts/build.sh" 2>&1 | build_progress "$out" || rc=$?
    if [ "$rc" != 0 ]; then
        echo "lab: the build failed (its output: $out); its last error lines:" >&2
        { grep -E 'error|FAILED:' "$out" || tail -n 15 "$out"; } | tail -n 15 |
            sed 's/^/    | /' >&2
        exit 2
    fi
    echo "lab: built the programs in $((SECONDS - start)) s (Release, $build; its output: $out)"
}

# Copies the build's output on stdin to LOG and tells how far the build is from ninja's
# "[N/M] ..." lines: on a terminal one line redrawn at every step, otherwise a line at
# each tenth of the steps (and the last). A build with nothing to do has no such line and
# prints none. M can change when ninja reruns CMake first: the tenths follow the new M.
build_progress() {  # LOG
    local log=$1 line n m told=0 total=0 shown=0
    : >"$log"
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$log"
        [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] || continue
        n=${BASH_REMATCH[1]} m=${BASH_REMATCH[2]}
        if [ "$n" -eq 0 ] || [ "$m" -eq 0 ]; then continue; fi
        [ "$m" = "$total" ] || { total=$m; told=0; }
        if [ -t 1 ]; then
            printf '\rlab: building: step %d of %d (%d %%)\033[K' "$n" "$m" $((n * 100 / m))
            shown=1
        elif [ $((n * 10 / m)) -gt "$told" ]; then
            told=$((n * 10 / m))
            echo "lab: building: step $n of $m ($((n * 100 / m)) %)"
        fi
    done
    [ "$shown" = 0 ] || echo
    return 0
}

if [ "$inside" = 0 ]; then
    if [ -z "$logdir" ]; then
        # The default folder is lab.sh's own: the last run's files go.
        logdir=$top/build/lab-logs
        rm -rf "$logdir"
    elif [ -e "$logdir" ] && [ -n "$(ls -A "$logdir")" ]; then
        echo "lab.sh: --logs $logdir is not empty" >&2
        exit 2
    fi
    mkdir -p "$logdir"
    logdir=$(readlink -f "$logdir")
    if [ -z "$seednode_prog" ]; then
        build_programs
        seednode_prog=$build/apps/seednode
    fi
    seednode_prog=$(readlink -f "$seednode_prog")
    [ -x "$seednode_prog" ] || { echo "lab.sh: no program $seednode_prog" >&2; exit 2; }
    if [ "$program" != seednode ] && [ ! -x "$build/apps/fleetprobe" ]; then
        echo "lab.sh: no program $build/apps/fleetprobe" >&2
        exit 2
    fi
    [ -f "$build/lab-hosts" ] || { echo "lab.sh: no hosts file $build/lab-hosts" >&2; exit 2; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/seednode-lab.XXXXXX")
    if [ "$program" != fleetprobe ]; then
        echo "lab: run log          $logdir/vos-seedNode.txt"
        echo "lab: seednode output  $logdir/seednode.txt"
        echo "lab: stand-ins output $logdir/standins.txt (the lab's peer: $logdir/peer.txt)"
    else
        echo "lab: stand-ins output $logdir/standins.txt"
    fi
    if [ "$program" != seednode ]; then
        echo "lab: fleetprobe run log $logdir/fleetprobe/vos-fleetProbe.txt"
        echo "lab: fleetprobe output  $logdir/fleetprobe.txt"
    fi
    # fleetprobe's first probe-task fetch and its first report wait for its clock to
    # pass 300 s, its speed test for 600 s.
    mono=()
    [ "$program" != seednode ] && mono=(--monotonic 400)
    set +e
    "$top/tests/lab/netns-run" "${mono[@]}" "$build/lab-hosts" -- \
        "$0" --inside "$work" --seconds "$seconds" --mac "$mac" --platform-mode "$mode" \
        --logs "$logdir" --seednode "$seednode_prog" --program "$program" \
        $([ "$verbose" = 1 ] && echo --verbose) $([ "$speed_wait" = 0 ] && echo --no-speed-wait)
    status=$?
    set -e
    if [ "$keep" = 1 ]; then
        echo "lab: work folder kept: $work"
    else
        rm -rf "$work"
    fi
    exit $status
fi

# ---- inside the private network ----
# Run-log lines on stdin in the order of their stamps (unpadded milliseconds read right).
by_time() {
    PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/lab/road.py" --by-time
}
install=$work/install
answer=$(printf '{"storage_log":"%s","wan":"lo","nat":"FullCone","upload_bw":10,"download_bw":100,"storage_limit":90}' "$logdir")
pids=()
cleanup() {
    trap - INT TERM EXIT
    for n in "${node:-}" "${probe:-}"; do
        if [ -n "$n" ] && signal_own_child INT "$n"; then
            wait "$n" 2>/dev/null || true
        fi
    done
    for p in "${pids[@]}"; do
        signal_own_child TERM "$p" || true
        wait "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap : INT TERM  # road.py sees the signal too and ends; what follows stops the rest

PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/lab/standin" --install-path "$install" \
    --platform-mode "$mode" --answer "$answer" --ready-file "$work/ready" \
    --agent-mode "${ZEL_AGENT_MODE:-ack}" \
    --content-root "$work/content" --logserver-store "$work/logserver" \
    >"$logdir/standins.txt" 2>&1 &
pids+=($!)
# Python starts slowly on a loaded machine: a generous bound.
for _ in $(seq 600); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "lab: stand-ins did not start (see $logdir/standins.txt)" >&2; exit 1; }

# ---- fleetprobe (--program fleetprobe|both) ----
# It asks the same platform stand-in; its run log and id file live in its own
# directory, and it watches seednode's log directory for charge logs. Its speed test
# runs against the lab's speed-test service, on the address of the service's two
# host names in the hosts file.
probe=
if [ "$program" != seednode ]; then
    echo "lab: speed-test service output $logdir/speedtest.txt"
    PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/lab/speedtest_service.py" \
        --dir "$work/speedtest" --rate-mbit 100 >"$logdir/speedtest.txt" 2>&1 &
    pids+=($!)
    for _ in $(seq 600); do
        grep -q 'speedtest service ready' "$logdir/speedtest.txt" 2>/dev/null && break
        sleep 0.1
    done

    probe_dir=$logdir/fleetprobe
    mkdir -p "$probe_dir"
    "$build/apps/fleetprobe" --install_path="$install" --directory="$probe_dir" \
        --billing_log_dir="$logdir" --debug_level=1 >"$logdir/fleetprobe.txt" 2>&1 &
    probe=$!
fi
# The charge logs in the watched folder against the bytes the log server holds of them.
charge_summary() {
    local f held size
    for f in "$logdir"/dizu_charging_*.log; do
        [ -f "$f" ] || continue
        size=$(stat -c %s "$f")
        held=$work/logserver/$(basename "$f")
        if [ -f "$held" ] && cmp -s -n "$(stat -c %s "$held")" "$held" "$f"; then
            echo "lab: charge log $(basename "$f"): $size bytes, $(stat -c %s "$held") at the log server, the same bytes"
        elif [ -f "$held" ]; then
            echo "lab: charge log $(basename "$f"): $size bytes, the log server's copy differs"
        else
            echo "lab: charge log $(basename "$f"): $size bytes, none at the log server yet"
        fi
    done
}
# True once the log server holds every charge log in the watched folder, byte for byte.
charge_uploaded() {
    local f held found=0
    for f in "$logdir"/dizu_charging_*.log; do
        [ -f "$f" ] || continue
        found=1
        held=$work/logserver/$(basename "$f")
        [ -f "$held" ] && [ "$(stat -c %s "$held")" = "$(stat -c %s "$f")" ] &&
            cmp -s "$held" "$f" || return 1
    done
    [ "$found" = 1 ]
}
# The speed test's road: a report whose figures carry a result. Reports are 300 s apart
# (the first asks for the test, the second starts it, the third carries it): wait for it
# while fleetprobe runs, at most 11 minutes, telling how long so far; Ctrl-C ends the wait.
speed_bound=660
speed_result() {
    grep -q '\[stat\] report seq.*upload_speed [1-9]' "$logdir/standins.txt" 2>/dev/null
}
wait_speed_result() {
    [ -n "$probe" ] || return 0
    speed_result && return 0
    if [ "$speed_wait" = 0 ]; then
        echo "lab: --no-speed-wait given: not waiting for a report with a speed-test result"
        return 0
    fi
    if [ "$seconds" != 0 ]; then
        echo "lab: --seconds given: not waiting for a report with a speed-test result"
        return 0
    fi
    echo "lab: waiting up to $((speed_bound / 60)) min for a node report with a speed-test" \
         "result (reports are 300 s apart, the third carries it; Ctrl-C ends the wait," \
         "--no-speed-wait skips it)"
    local stop=0 start=$SECONDS waited=0 told=0 shown=-1 reports
    trap 'stop=1' INT TERM
    while ! speed_result && [ "$stop" = 0 ] && signal_own_child 0 "$probe" &&
          [ "$waited" -lt "$speed_bound" ]; do
        sleep 0.5
        waited=$((SECONDS - start))
        # fleetprobe's own reports (the probers sent one each too).
        reports=$(grep -c 'RouterInfo myId' "$probe_dir/vos-fleetProbe.txt" 2>/dev/null || true)
        if [ -t 1 ]; then
            [ "$waited" = "$shown" ] && continue
            shown=$waited
            printf '\rlab: waited %d:%02d of up to %d:%02d; fleetprobe reports sent: %s of 3\033[K' \
                $((waited / 60)) $((waited % 60)) $((speed_bound / 60)) $((speed_bound % 60)) \
                "${reports:-0}"
        elif [ $((waited / 60)) -gt "$told" ]; then
            told=$((waited / 60))
            echo "lab: waited $told min of up to $((speed_bound / 60));" \
                 "fleetprobe reports sent: ${reports:-0} of 3"
        fi
    done
    [ -t 1 ] && printf '\r\033[K'
    if speed_result; then
        echo "lab: the report with the speed-test result came after $((SECONDS - start)) s of waiting"
    elif [ "$stop" = 1 ]; then
        echo "lab: the wait was ended after $((SECONDS - start)) s"
    elif ! signal_own_child 0 "$probe"; then
        echo "lab: fleetprobe ended during the wait"
    else
        echo "lab: no report with a speed-test result within $((speed_bound / 60)) min"
    fi
    trap : INT TERM
}
# Which fleetprobe of the lab a MAC is: the probers have theirs from the command line
# (02:00:00:00:00:0N); the main fleetprobe (speed test, charge logs) takes its WAN
# interface's, and the platform stand-in names lo, which has none.
sender_name() {  # MAC
    case ${1,,} in
    02:00:00:00:00:0[1-9]) echo "prober ${1: -1} (mac $1)" ;;
    "(none)") echo "the main fleetprobe (no mac: its WAN interface is lo)" ;;
    *) echo "the main fleetprobe (mac $1)" ;;
    esac
}
# Every report's speed figures, with the fleetprobe that sent it, and what the sink saw.
speed_summary() {
    local line
    grep -h '\[stat\] report seq.*upload_speed' "$logdir/standins.txt" 2>/dev/null |
    while IFS= read -r line; do
        [[ $line =~ report\ seq\ ([0-9]+)\ .*\ from\ mac\ ([^,]*),\ upload_speed\ ([-0-9]+)\ upload_NIC_speed\ ([-0-9]+) ]] ||
            continue
        echo "lab: report seq ${BASH_REMATCH[1]} from $(sender_name "${BASH_REMATCH[2]}"):" \
             "upload_speed ${BASH_REMATCH[3]} kbit/s, upload_NIC_speed ${BASH_REMATCH[4]} kbit/s"
    done || true
    grep -h '^sink:' "$logdir/speedtest.txt" 2>/dev/null | sed 's/^sink:/lab: speed-test sink measured:/' || true
    if speed_result; then
        echo "lab: a report carried the speed-test result"
    else
        echo "lab: no report carried a speed-test result"
    fi
}
stop_probe() {
    [ -n "$probe" ] || return 0
    signal_own_child INT "$probe" && echo "lab: stopping fleetprobe"
    set +e
    wait "$probe"
    probe_status=$?
    set -e
    probe=
    echo "lab: fleetprobe exit status $probe_status"
    charge_summary
}
if [ "$program" = fleetprobe ]; then
    # The probe tasks' road: the task server stand-in hands each of three probing
    # fleetprobes (told apart by their MAC) one task; each fetches about 2 s after its
    # start and posts its run. Targets: names of the hosts file, the content stand-in,
    # the task server itself, loopback addresses.
    echo "lab: task server output $logdir/tasks.txt (record $logdir/tasks.jsonl)"
    dns_task='{"mac":"02:00:00:00:00:01","type":"dns","task_id":1,"try_num":1,"data":[{"domain":"localhost","boce_id":1},{"domain":"task.fleetprobe.invalid","boce_id":2},{"domain":"nothing.invalid","boce_id":3}]}'
    http_task='{"mac":"02:00:00:00:00:02","type":"http","task_id":2,"try_num":1,"data":[{"url":"http://127.0.0.9:8090/lab.bin","boce_id":1},{"url":"http://127.0.0.9:8090/missing","boce_id":2},{"url":"http://task.fleetprobe.invalid/","boce_id":3}]}'
    ping_task='{"mac":"02:00:00:00:00:03","type":"ping","task_id":3,"try_num":1,"data":[{"host":"127.0.0.1","boce_id":1},{"host":"127.0.0.9","boce_id":2},{"host":"task.fleetprobe.invalid","boce_id":3}]}'
    PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/lab/task_server.py" --port 80 \
        --log "$logdir/tasks.jsonl" --ready-file "$work/tasks-ready" \
        --queue "$dns_task" --queue "$http_task" --queue "$ping_task" >"$logdir/tasks.txt" 2>&1 &
    pids+=($!)
    for _ in $(seq 600); do [ -f "$work/tasks-ready" ] && break; sleep 0.1; done
    # No seednode writes a charge log here: the lab appends a line every 5 s itself, for
    # the charge-log upload to the log server stand-in.
    ( n=0; while :; do
        n=$((n + 1))
        printf '%s lab charge line %d sent 1000 received 2000\n' "$(date '+%F %T')" "$n" \
            >>"$logdir/dizu_charging_$(date +%Y%m%d).log"
        sleep 5
      done ) &
    pids+=($!)
    since=$(date +%s.%N)
    probers=()
    for n in 1 2 3; do
        mkdir -p "$logdir/prober$n"
        "$build/apps/fleetprobe" --directory="$logdir/prober$n" --mac="02:00:00:00:00:0$n" \
            --enable_boce=1 --debug_level=1 >"$logdir/prober$n.txt" 2>&1 &
        probers+=($!)
    done
    view=()
    if [ "$verbose" = 1 ]; then
        view=(--quiet)
        tail -s 0.2 -n +1 -F "$logdir/fleetprobe.txt" 2>/dev/null > >(sed -u 's/^/[fleetprobe] /') &
        pids+=($!)
        tail -s 0.2 -n +1 -F "$probe_dir/vos-fleetProbe.txt" 2>/dev/null > >(sed -u 's/^/[probe log] /') &
        pids+=($!)
        tail -s 0.2 -n +1 -F "$logdir/tasks.txt" 2>/dev/null > >(sed -u 's/^/[stand-in] /') &
        pids+=($!)
        tail -s 0.2 -n +1 -F "$logdir/standins.txt" 2>/dev/null > >(sed -u 's/^/[stand-in] /') &
        pids+=($!)
    fi
    set +e
    PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/lab/road.py" --program fleetprobe \
        --logs "$logdir" --pid "$probe" --seconds "$seconds" --since "$since" "${view[@]}"
    road=$?
    set -e
    for p in "${probers[@]}"; do
        signal_own_child INT "$p" || true
        wait "$p" 2>/dev/null || true
    done
    [ "$road" = 0 ] && wait_speed_result
    stop_probe
    # The node report: the first report's figures and what the statistics stand-in saw.
    grep -h 'RouterInfo myId' "$probe_dir/vos-fleetProbe.txt" 2>/dev/null | head -n 1 |
        sed 's/^.*RouterInfo myId [0-9]* /lab: first report: /' || true
    grep -h '\[stat\] \(report\|acknowledgement\) seq' "$logdir/standins.txt" 2>/dev/null |
        sed 's/^/lab: /' || true
    speed_summary
    if [ "$road" != 0 ]; then
        echo "lab: the road did not complete"
        exit 1
    fi
    echo "lab: the road is complete"
    exit "$probe_status"
fi

since=$(date +%s.%N)
"$seednode_prog" --install_path="$install" --cache_path="$work/cache" \
    --log_path="$work/cmdline-logs" --mac="$mac" --wanIfName=lo >"$logdir/seednode.txt" 2>&1 &
node=$!

# The end of the road: once the file the dispatcher ordered is in the cache, a peer
# fetches a range of it, acknowledges with gaps, takes the resends and compares the range
# with the content server's file.
PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/lab/serve_road.py" fetch --timeout 180 \
    --pid "$node" --mac "$mac" --source "$work/content/lab.bin" --cache "$work/cache" \
    >"$logdir/peer.txt" 2>&1 &
pids+=($!)

view=()
if [ "$verbose" = 1 ]; then
    view=(--quiet)
    # Today's stream: everything as it grows. The followers' own pids are what the
    # clean-up stops: a tail that follows forever ends only when killed.
    tail -s 0.2 -n +1 -F "$logdir/seednode.txt" 2>/dev/null > >(sed -u 's/^/[seednode] /') &
    pids+=($!)
    tail -s 0.2 -n +1 -F "$logdir/standins.txt" 2>/dev/null > >(sed -u 's/^/[stand-in] /') &
    pids+=($!)
    tail -s 0.2 -n +1 -F "$logdir/peer.txt" 2>/dev/null > >(sed -u 's/^/lab: /') &
    pids+=($!)
    tail -s 0.2 -n +1 -F "$logdir/vos-seedNode.txt" 2>/dev/null > >(sed -u 's/^/[run log] /') &
    pids+=($!)
fi
set +e
PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/lab/road.py" --logs "$logdir" --pid "$node" \
    --source "$work/content/lab.bin" --cache "$work/cache" --seconds "$seconds" \
    --since "$since" "${view[@]}"
road=$?
status=0
if signal_own_child INT "$node"; then
    echo "lab: stopping seednode"
fi
wait "$node"
status=$?
set -e
node=
if [ -n "$probe" ] && [ "$road" = 0 ]; then
    # seednode's last charge line may be seconds old: fleetprobe uploads a file's new
    # lines on its next cycles (every 2 s), so give it up to 30 s to reach the log server.
    echo "lab: waiting for fleetprobe to upload seednode's charge log"
    for _ in $(seq 300); do charge_uploaded && break; sleep 0.1; done
    wait_speed_result
fi
stop_probe
if [ -n "${probe_status:-}" ] && [ "$status" = 0 ]; then
    status=$probe_status
fi

run=$logdir/vos-seedNode.txt
nat=$(grep -ho 'NatTypeDetect: [0-9]*, [A-Z_]*' "$run" 2>/dev/null | tail -n 1 || true)
beats=$(grep -c 'recv trackerPingRsp' "$run" 2>/dev/null || true)
echo "lab: NAT type ${nat:-not detected}; tracker heartbeats answered: ${beats:-0}"
# The STUN session and the lab's peer: the run log's last counts sum it up.
# The download the dispatcher stand-in ordered: its start and its success report. The
# quotes come in the order of their stamps.
if [ -f "$run" ]; then
    { grep -E 'stunStatus|CmdMsgStatInfo|nodeMgr punching' "$run" | tail -n 3
      grep -E '\[task\].*(add Download Task|download success|download error)' "$run"
    } | by_time | sed 's/^/lab: /' || true
fi
# The cache file, whose data (after its header) must be the content server's file byte
# for byte.
src="$work/content/lab.bin"
if [ -f "$src" ]; then
    rid=$(sha1sum "$src" | cut -c1-40)
    cached="$work/cache/${rid:0:2}/$rid"
    if [ -f "$cached" ] && tail -c "$(stat -c %s "$src")" "$cached" | cmp -s - "$src"; then
        echo "lab: cache file $rid is byte-identical to the content server's lab.bin"
    else
        echo "lab: cache file $rid missing or different from the content server's lab.bin"
    fi
fi
grep -h '^peer road:' "$logdir/peer.txt" 2>/dev/null | sed 's/^/lab: /' || true
[ "$program" = both ] && speed_summary
echo "lab: seednode exit status $status"
if [ "$road" != 0 ]; then
    echo "lab: the road did not complete"
    exit 1
fi
echo "lab: the road is complete"
exit $status
