#!/usr/bin/env bash
# The lab: builds the programs (Release), then runs seednode in a private
# network with every stand-in server that exists so far (tests/lab/standin),
# all fixed server names mapped to loopback. Shows the node's output and its
# run log as they grow; stops everything cleanly on Ctrl-C or after --seconds.
#
#   scripts/lab.sh [--seconds N] [--mac AA:BB:CC:DD:EE:FF] [--platform-mode whole|split|silent|error]
#                  [--program seednode|fleetprobe|both]
#
# --program fleetprobe runs fleetprobe instead of seednode beside the same stand-ins;
# both runs the two, fleetprobe watching seednode's log directory for charge logs.
# ZEL_AGENT_MODE=none|some|close|garbage|huge makes the statistics agent misbehave.
# Needs root (private network namespace). Exits with seednode's status.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=0
mac=00:11:22:33:44:55
mode=whole
program=seednode
inside=0
work=
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --mac) mac=$2; shift 2 ;;
    --platform-mode) mode=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --inside) inside=1; work=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "lab.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
build=${BUILD_DIR:-$top/build/release}

if [ "$inside" = 0 ]; then
    "$top/scripts/build.sh"
    work=$(mktemp -d /tmp/seednode-lab.XXXXXX)
    echo "lab: working directory $work"
    set +e
    "$top/tests/lab/netns-run" "$build/lab-hosts" -- \
        "$0" --inside "$work" --seconds "$seconds" --mac "$mac" --platform-mode "$mode" \
        --program "$program"
    status=$?
    set -e
    echo "lab: $program exit status $status; files kept in $work"
    exit $status
fi

# ---- inside the private network ----
install=$work/install
logs=$work/logs
answer=$(printf '{"storage_log":"%s","wan":"lo","nat":"FullCone","upload_bw":10,"download_bw":100,"storage_limit":90}' "$logs")
pids=()
cleanup() {
    trap - INT TERM EXIT
    if [ -n "${probe:-}" ] && kill -0 "$probe" 2>/dev/null; then
        kill -INT "$probe" 2>/dev/null || true
        wait "$probe" 2>/dev/null || true
    fi
    if [ -n "${node:-}" ] && kill -0 "$node" 2>/dev/null; then
        kill -INT "$node" 2>/dev/null || true
        wait "$node" 2>/dev/null || true
    fi
    for p in "${pids[@]}"; do
        kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT
stop=0
trap 'stop=1' INT TERM

PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/lab/standin" --install-path "$install" \
    --platform-mode "$mode" --answer "$answer" --ready-file "$work/ready" \
    --agent-mode "${ZEL_AGENT_MODE:-ack}" \
    --content-root "$work/content" \
    > >(sed -u 's/^/[stand-in] /') 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "lab: stand-ins did not start" >&2; exit 1; }

# ---- fleetprobe (--program fleetprobe|both) ----
# It asks the same platform stand-in; its run log and id file live in its own
# directory, and it watches seednode's log directory for charge logs.
case $program in
seednode) ;;
fleetprobe|both)
    probe_dir=$work/fleetprobe
    mkdir -p "$probe_dir" "$logs"
    "$build/apps/fleetprobe" --install_path="$install" --directory="$probe_dir" \
        --billing_log_dir="$logs" --debug_level=1 \
        > >(sed -u 's/^/[fleetprobe] /') 2>&1 &
    probe=$!
    tail -s 0.2 -n +1 -F "$probe_dir/vos-fleetProbe.txt" 2>/dev/null > >(sed -u 's/^/[probe log] /') &
    pids+=($!)
    if [ "$program" = fleetprobe ]; then
        start=$SECONDS
        while [ "$stop" = 0 ] && kill -0 "$probe" 2>/dev/null &&
            { [ "$seconds" -eq 0 ] || [ $((SECONDS - start)) -lt "$seconds" ]; }; do
            sleep 0.2
        done
        kill -INT "$probe" 2>/dev/null && echo "lab: stopping fleetprobe"
        set +e
        wait "$probe"
        status=$?
        set -e
        probe=
        sleep 0.6  # let the last run-log lines show
        exit $status
    fi
    ;;
*) echo "lab: --program is seednode, fleetprobe or both" >&2; exit 2 ;;
esac

"$build/apps/seednode" --install_path="$install" --cache_path="$work/cache" \
    --log_path="$work/cmdline-logs" --mac="$mac" --wanIfName=lo \
    > >(sed -u 's/^/[seednode] /') 2>&1 &
node=$!
mkdir -p "$logs"
# The followers' own pids are what the clean-up stops: a tail that follows forever ends
# only when killed, and what reads from it then ends on its own.
tail -s 0.2 -n +1 -F "$logs/vos-seedNode.txt" 2>/dev/null > >(sed -u 's/^/[run log] /') &
pids+=($!)
# The NAT type and the tracker session, picked out of the run log.
tail -s 0.2 -n +1 -F "$logs/vos-seedNode.txt" 2>/dev/null > >(
    grep --line-buffered -E 'NatTypeDetect|\[tracker\].*(login success|TrackerLoginReq|trackerPingRsp|onConfigCtrlReq|PeerExitReq|reopen)' |
    sed -u 's/^/[nat+tracker] /') &
pids+=($!)

# The end of the road: once the file the dispatcher ordered is in the cache, a peer
# fetches a range of it, acknowledges with gaps, takes the resends and compares the range
# with the content server's file.
PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/lab/serve_road.py" fetch \
    --pid "$node" --mac "$mac" --source "$work/content/lab.bin" --cache "$work/cache" \
    2>&1 | sed -u 's/^/lab: /' &
pids+=($!)

start=$SECONDS
while [ "$stop" = 0 ] && kill -0 "$node" 2>/dev/null; do
    if [ "$seconds" -gt 0 ] && [ $((SECONDS - start)) -ge "$seconds" ]; then
        break
    fi
    sleep 0.2
done
if kill -0 "$node" 2>/dev/null; then
    echo "lab: stopping seednode"
    kill -INT "$node"
fi
set +e
wait "$node"
status=$?
set -e
node=
if [ -n "${probe:-}" ]; then
    kill -INT "$probe" 2>/dev/null && echo "lab: stopping fleetprobe"
    set +e
    wait "$probe"
    probe_status=$?
    set -e
    [ "$status" -ne 0 ] || status=$probe_status
    probe=
fi
sleep 0.6  # let the last run-log lines show
nat=$(grep -ho 'NatTypeDetect: [0-9]*, [A-Z_]*' "$logs/vos-seedNode.txt" 2>/dev/null | tail -n 1)
beats=$(grep -c 'recv trackerPingRsp' "$logs/vos-seedNode.txt" 2>/dev/null || true)
echo "lab: NAT type ${nat:-not detected}; tracker heartbeats answered: ${beats:-0}"
# The STUN session and the lab's peer: the stand-ins log what they saw (pings answered,
# the peer announced, punched and pinged); the run log's last counts sum it up.
if [ -f "$logs/vos-seedNode.txt" ]; then
    grep -E 'stunStatus|CmdMsgStatInfo|nodeMgr punching' "$logs/vos-seedNode.txt" | tail -n 3 |
        sed 's/^/lab: /' || true
fi
# The download the dispatcher stand-in ordered: the success report and the cache file,
# whose data (after its header) must be the content server's file byte for byte.
if [ -f "$logs/vos-seedNode.txt" ]; then
    grep -E '\[task\].*(add Download Task|download success|download error)' \
        "$logs/vos-seedNode.txt" | sed 's/^/lab: /' || true
fi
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
exit $status
